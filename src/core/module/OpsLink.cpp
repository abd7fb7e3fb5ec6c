// Opening a link: the one sequence the dialog's Connect, the Module and the CLI run.
#include "module/Ops.h"
#include "protocol/Envelope.h"

namespace ops {

int OpenLink(CCommunication& comm, int nMode, const std::string& strPort, int nBaudIndex, uint8_t byDeviceId,
             bool bSecure, Opened* pOpened)
{
    Opened& o = *pOpened;
    o = Opened();
    int nResult = comm.Connect(nMode, strPort, nBaudIndex, 0, byDeviceId);
    if (nResult) return nResult;
    o.stage = OpenStage::Test;
    const unsigned long long nBefore = comm.m_nBytesIn;
    nResult = comm.TestConnection();
    o.nTestBytes = comm.m_nBytesIn - nBefore;
    if (nResult) return nResult;
    o.stage = OpenStage::Envelope;
    if (bSecure && !RunKeyExchange(comm, o.strEnvelopeError)) return 0;
    o.stage = OpenStage::Done;
    return 0;
}

int FingerLed(CCommunication& comm, bool bOn) { return comm.LedControl(bOn ? 1 : 0); }

}  // namespace ops
