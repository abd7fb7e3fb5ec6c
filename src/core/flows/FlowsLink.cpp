// Giving up a link that has gone: apart, since it asks the port itself why
// the last exchange failed.
#include "flows/DialogTexts.h"
#include "flows/Flows.h"
#include "serial/PortList.h"
#include "serial/Serial.h"

void CFlows::AfterFlow()
{
    if (!m_bConnected) return;
    const bool bHeard = m_comm.m_nBytesIn != m_nBytesSeen;
    m_nBytesSeen = m_comm.m_nBytesIn;
    const bool bCommFail = m_report.status == FlowStatus::Failed && m_report.nResult == RES_COMM_FAIL;
    // Any other end, the USB link's included (it counts no bytes), had an answer
    // or asked nothing of the module.
    if (!bCommFail) {
        m_nSilentFlows = 0;
        return;
    }
    // The link's own mode: the radio may have been turned since Connect.
    const bool bGone = m_comm.m_nMode == COMM_MODE_SERIAL && IsPortGoneError(m_comm.g_serial.GetLastError());
    m_nSilentFlows = bHeard ? 0 : m_nSilentFlows + 1;
    if (!bGone && m_nSilentFlows < SILENT_FLOWS_LIMIT) return;
    const std::string strText = m_ctl.strResult;
    // In the dialog's language now, which may not be Connect's.
    const std::string strWhere =
        m_comm.m_nMode == COMM_MODE_USB ? InLanguage(flows::USB_DRIVE_NAME, m_ctl.nLanguage) : m_strLinkName;
    DoDisconnect();
    m_ctl.strResult = strText.empty() ? std::string() : strText + "\r\n";
    m_ctl.strResult += flows::LinkLostText(m_ctl.nLanguage, bGone ? flows::LinkLoss::PortGone : flows::LinkLoss::Silent,
                                           strWhere);
    m_report.SetText("link", bGone ? "port_gone" : "silent");
    WriteControls();
}
