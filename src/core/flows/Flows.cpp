// The engine's plumbing (result box, pump, busy state, progress, report),
// the connection flows and the helpers every flow uses.
#include "flows/Flows.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flows/DialogTexts.h"
#include "flows/FlowTexts.h"
#include "util/ParseInt.h"
#include "module/Ops.h"
#include "protocol/Envelope.h"
#include "protocol/ResultText.h"

// One buffer for the whole program, not one per CFlows. At one byte a pixel the default raw size
// of 256 x 360 takes 92160 of its 100000 bytes.
uint8_t g_abImage[IMAGE_BUFFER_SIZE];
int g_nImageWidth = 0;
int g_nImageHeight = 0;
const int g_anFpCountList[2] = {500, 3000};

using texts::Format;
using texts::FlowResultText;
using flows::InLanguage;

void FlowReport::Set(const std::string& strKey, long long nValue)
{
    // A key that exists is overwritten in place, so keys stay unique and keep the order in which
    // they were first set.
    for (auto& v : values) {
        if (v.first == strKey) {
            v.second = nValue;
            return;
        }
    }
    values.emplace_back(strKey, nValue);
}

void FlowReport::SetText(const std::string& strKey, const std::string& strValue)
{
    for (auto& v : texts) {
        if (v.first == strKey) {
            v.second = strValue;
            return;
        }
    }
    texts.emplace_back(strKey, strValue);
}

long long FlowReport::Value(const std::string& strKey, long long nDefault) const
{
    for (const auto& v : values)
        if (v.first == strKey) return v.second;
    return nDefault;
}

std::string FlowReport::Text(const std::string& strKey) const
{
    for (const auto& v : texts)
        if (v.first == strKey) return v.second;
    return {};
}

CFlows::CFlows(FlowUi& ui) : m_ui(ui)
{
    m_comm.SetProgressWindow(this);
}

CFlows::~CFlows()
{
    // m_comm is destroyed after this body has run, so it must let go of the window pointer while
    // this object is still whole.
    m_comm.SetProgressWindow(nullptr);
}

// ---------------------------------------------------------------- plumbing

void CFlows::ReadControls() { m_ui.ReadControls(m_ctl); }
void CFlows::WriteControls() { m_ui.WriteControls(m_ctl); }

void CFlows::Pump()
{
    m_ui.Pump();
    // A closing dialog cancels whatever runs, also loops that ignore Stop.
    if (m_ui.IsClosing()) m_bClosing = true;
    // Set again at every pump while closing, so a loop that clears m_bCancel is still cancelled.
    // m_bClosing itself holds until the next BeginReport.
    if (m_bClosing) m_bCancel = 1;
}

// Changes only the member; the operator sees the text after the next WriteControls.
void CFlows::Show(const std::string& strText) { m_ctl.strResult = strText; }

void CFlows::ShowNow(const std::string& strText)
{
    Show(strText);
    WriteControls();
    Pump();
}

void CFlows::ShowResult(int nResult)
{
    Show(flows::ResultIn(m_ctl.nLanguage, nResult));
    m_report.nResult = nResult;
}

void CFlows::Message(const std::string& strText, const std::string& strCaption, FlowIcon icon)
{
    m_ui.MessageBox(strText, strCaption, icon, FlowButtons::Ok);
}

void CFlows::EnableCommandButtons(bool bEnable)
{
    // A Disconnect that ran inside a flow must not see the commands come back.
    m_ui.EnableCommandControls(bEnable && m_bConnected);
}

void CFlows::BusyStart(bool bStop)
{
    EnableCommandButtons(false);
    m_ui.EnableControl(CTRL_DISCONNECT, false);
    // Stop is one of the command controls just disabled, so it has to be enabled after them, not
    // before.
    if (bStop) m_ui.EnableControl(CTRL_STOP, true);
}

void CFlows::BusyEnd(bool bLed)
{
    if (bLed) SetLedState(LED_STATE_IDLE);
    WriteControls();
    EnableCommandButtons(true);
    m_ui.EnableControl(CTRL_DISCONNECT, m_bConnected);
}

void CFlows::SetLedState(uint8_t byState)
{
    m_ui.OnLedState(byState);
    // The UI hears of every state, the module only while connected. Idle and captured switch the
    // finger LED off and waiting switches it on; the other states send nothing, so DoDisconnect
    // can report its state without a command on the link.
    if (!m_bConnected) return;
    if (byState == LED_STATE_IDLE || byState == LED_STATE_CAPTURED)
        ops::FingerLed(m_comm, false);
    else if (byState == LED_STATE_WAIT_FINGER)
        ops::FingerLed(m_comm, true);
}

void CFlows::OnProtocolMessage(unsigned nMsg, int wParam, int lParam)
{
    if (nMsg != WM_PROTOCOL_PROGRESS) return;
    // wParam is the percentage and lParam the kind of transfer: 45 gives the kind's heading
    // followed by "45%...".
    m_ctl.strResult = TransferHeading(lParam) + Format("%d%%...", wParam);
    WriteControls();
    const FlowProgress p = TransferProgress(lParam, m_comm.m_nProgressDone, m_comm.m_nProgressTotal, m_nLinkBaud);
    m_ui.OnProgress(p);
    // Pumping during the transfer lets Stop or a closing dialog set m_bCancel before the transfer
    // has ended.
    Pump();
}

void CFlows::BeginReport(const char* pszFlow)
{
    // A fresh report keeps values of the previous flow from showing up in this one. m_bCancel is
    // not reset here.
    m_report = FlowReport();
    m_report.strFlow = pszFlow;
    m_bClosing = m_ui.IsClosing();
}

void CFlows::Finish(FlowStatus status, int nResult)
{
    m_report.status = status;
    // Zero keeps the code already recorded: after ShowResult(5), a Finish(Failed) without a code
    // still reports 5.
    if (nResult) m_report.nResult = nResult;
}

bool CFlows::BeginWithUserId(const char* pszFlow)
{
    BeginReport(pszFlow);
    ReadControls();
    // Needs the ReadControls above, since the check works on m_ctl.strUserId. It shows its own
    // message, so only the status is left to set.
    if (ValidateUserId()) return true;
    Finish(FlowStatus::BadInput);
    return false;
}

bool CFlows::EndIfFailed(int nResult)
{
    if (!nResult) return false;
    ShowResult(nResult);
    Finish(FlowStatus::Failed, nResult);
    return true;
}

void CFlows::EndSucceeded(const std::string& strText)
{
    Show(strText);
    Finish(FlowStatus::Success);
    WriteControls();
}

unsigned CFlows::TickMs() const
{
    using namespace std::chrono;
    // The steady clock ignores changes to the system time. With a 32-bit unsigned the count wraps
    // after about 49.7 days, but the unsigned difference of two ticks stays right across one wrap.
    return static_cast<unsigned>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------- helpers

bool CFlows::IsDecimalText(const std::string& strText)
{
    long long n = 0;
    return ParseDecimalText(strText, &n);
}

bool CFlows::ValidateUserId()
{
    const std::string& s = m_ctl.strUserId;
    long long n = 0;
    if (!ParseDecimalText(s, &n) || n < 1 || n > m_comm.g_nFpCount) {
        Message(texts::UserIdRangeText(m_comm.g_nFpCount));
        return false;
    }
    m_nUserId = static_cast<unsigned>(n);
    return true;
}

std::string CFlows::FormatHexDump(const uint8_t* pbyData, int nLen, int nPerLine)
{
    std::string s;
    if (!pbyData || nLen <= 0) return s;
    // Three characters a byte plus two for each line break. Four bytes at two per line reserve 16
    // and use 14, as in "01 02 \r\n03 04 "; the trailing space stays. With nPerLine 0 or less
    // everything goes on one line.
    s.reserve(static_cast<size_t>(nLen) * 3 + static_cast<size_t>(nLen / (nPerLine > 0 ? nPerLine : 1)) * 2);
    char sz[4];
    for (int i = 0; i < nLen; ++i) {
        if (i && nPerLine > 0 && i % nPerLine == 0) s += "\r\n";
        std::snprintf(sz, sizeof sz, "%02X ", pbyData[i]);
        s += sz;
    }
    return s;
}

// ---------------------------------------------------------------- connection

void CFlows::InitControls()
{
    // Entry 1 matches the default nFpCountIndex of FlowControls, so the id limit and the list
    // agree from the start.
    m_comm.g_nFpCount = g_anFpCountList[1];
    m_ctl = FlowControls();
    m_ui.EnableControl(CTRL_CONNECT, true);
    m_ui.EnableControl(CTRL_DISCONNECT, false);
    EnableCommandButtons(false);
    m_ui.ShowParamValueList(false);
    WriteControls();
}

void CFlows::OnConnect()
{
    BeginReport("connect");
    ReadControls();
    std::string strPort;
    int nBaudIndex = 0;
    if (m_ctl.nCommMode == COMM_MODE_SERIAL) {
        strPort = m_ctl.strPortName;
        nBaudIndex = m_ctl.nBaudIndex;
    }
    if (m_ctl.nDeviceId < 0 || m_ctl.nDeviceId > 255) {
        Message(Format("Please input correct device id(%d~%d)", 0, 255));
        return Finish(FlowStatus::BadInput);
    }
    ops::Opened opened;
    // What the port or the drive scan has to say, in the dialog's language.
    const ProtocolMessageBox previous = m_comm.MessageBox();
    m_comm.SetMessageBox([this](const std::string& strText, const std::string& strCaption) {
        m_ui.MessageBox(flows::LinkRefusalIn(m_ctl.nLanguage, strText), strCaption, FlowIcon::Warning);
    });
    const int nResult = ops::OpenLink(m_comm, m_ctl.nCommMode, strPort, nBaudIndex,
                                      static_cast<uint8_t>(m_ctl.nDeviceId), m_ctl.bSecureComm != 0, &opened);
    m_comm.SetMessageBox(previous);
    if (opened.stage == ops::OpenStage::Port) return Finish(FlowStatus::Failed, nResult);
    m_bConnected = true;
    m_nLinkBaud = m_ctl.nCommMode == COMM_MODE_SERIAL ? BAUD_RATE_TABLE[nBaudIndex] : 0;
    if (opened.stage == ops::OpenStage::Test) {
        Message(std::string(texts::TEST_FAILED_TEXT) + "\n" +
                flows::TestFailedHint(m_ctl.nLanguage, nResult, strPort, m_nLinkBaud, opened.nTestBytes));
        DoDisconnect();
        return Finish(FlowStatus::Failed, nResult);
    }
    if (opened.stage == ops::OpenStage::Envelope) {
        // Going on silently would let the operator believe the link is private.
        m_ctl.bSecureComm = false;
        m_report.SetText("envelope", "off");
        m_report.SetText("envelope_error", opened.strEnvelopeError);
        Message(flows::KeyExchangeFailed(m_ctl.nLanguage, opened.strEnvelopeError),
                InLanguage(flows::SECURE_COMM_CAPTION, m_ctl.nLanguage), FlowIcon::Warning);
    } else if (m_ctl.bSecureComm) {
        m_report.SetText("envelope", "on");
    }
    SetLedState(LED_STATE_CONNECTED);
    EnableCommandButtons(true);
    m_ui.EnableControl(CTRL_CONNECT, false);
    m_ui.EnableControl(CTRL_DISCONNECT, true);
    m_ui.EnableControl(CTRL_COM_PORT, false);
    m_ui.EnableControl(CTRL_BAUD_RATE, false);
    m_ui.EnableControl(CTRL_SECURE_COMM, false);
    m_strLinkName = m_ctl.nCommMode == COMM_MODE_SERIAL ? strPort : InLanguage(flows::USB_DRIVE_NAME, m_ctl.nLanguage);
    m_nSilentFlows = 0;
    m_nBytesSeen = m_comm.m_nBytesIn;
    Show(flows::ConnectedText(m_ctl.nLanguage, m_ctl.nCommMode == COMM_MODE_SERIAL ? strPort : std::string(),
                              m_nLinkBaud, m_ctl.nDeviceId, m_comm.IsEnvelopeOn()));
    WriteControls();
    Finish(FlowStatus::Success);
}

void CFlows::DoDisconnect()
{
    OnStop();
    SetLedState(LED_STATE_DISCONNECTED);
    m_bTemplateValid = 0;
    m_bImageValid = 0;
    m_nModuleTemplateSize = 0;  // the next module may have templates of another size
    m_comm.Disconnect();
    m_bConnected = false;
    m_ui.ClearImage();
    m_ctl.strResult.clear();
    m_ctl.strTemplate.clear();
    EnableCommandButtons(false);
    m_ui.EnableControl(CTRL_CONNECT, true);
    m_ui.EnableControl(CTRL_DISCONNECT, false);
    // A port and a rate mean nothing to a USB drive.
    m_ui.EnableControl(CTRL_COM_PORT, m_ctl.nCommMode == COMM_MODE_SERIAL);
    m_ui.EnableControl(CTRL_BAUD_RATE, m_ctl.nCommMode == COMM_MODE_SERIAL);
    m_comm.SetEnvelopeOn(false);
    m_ui.EnableControl(CTRL_SECURE_COMM, true);
    WriteControls();
}

void CFlows::OnDisconnect()
{
    // Runs inside the bulk flows too; their report is theirs to finish.
    DoDisconnect();
}

// Only raises the flag; the running flow stops where it next looks at it.
void CFlows::OnStop() { m_bCancel = 1; }

void CFlows::OnFpCountChange(int nSelection)
{
    // Any other selection, such as -1 for none, keeps the current capacity. The capacity is the
    // upper limit in ValidateUserId: after choosing entry 0, id 501 is refused.
    if (nSelection >= 0 && nSelection < 2) m_comm.g_nFpCount = g_anFpCountList[nSelection];
}

