#include <cstdio>

#include "Cli.h"
#include "CliPlatform.h"
#include "flows/FlowTexts.h"
#include "module/ModuleImpl.h"
#include "protocol/Protocol.h"

Cli::Cli(const Options& opt, CliOutput& out, bool bProgress)
    : m_opt(opt), m_out(out), m_ui(out, bProgress && !opt.bQuiet && !opt.bJson)
{
    m_comm.SetProgressWindow(this);
}

void Cli::Close()
{
    m_pModule.reset();
    if (!m_bConnected) return;
    m_comm.Disconnect();
    m_comm.SetEnvelopeOn(false);
    m_bConnected = false;
}

void Cli::OnProtocolMessage(unsigned nMsg, int wParam, int lParam)
{
    if (nMsg != WM_PROTOCOL_PROGRESS) return;
    // What the dialog's result box shows meanwhile; a transfer that is
    // stopped leaves it as the result.
    m_strResult = TransferHeading(lParam) + Format("%d%%...", wParam);
    m_ui.OnProgress(TransferProgress(lParam, m_comm.m_nProgressDone, m_comm.m_nProgressTotal, m_nLinkBaud));
}

void Cli::FingerLed(bool bOn)
{
    if (m_bConnected) ops::FingerLed(m_comm, bOn);
}

quorvane::Module& Cli::Mod()
{
    if (!m_pModule) {
        quorvane::OpenOptions o;
        o.transport = m_opt.bUsb ? quorvane::Transport::Usb : quorvane::Transport::Serial;
        o.port = m_opt.strPort;
        o.baud = BAUD_RATE_TABLE[m_opt.nBaudIndex];
        o.deviceId = static_cast<uint8_t>(m_opt.nDeviceId);
        o.secure = m_opt.bSecure;
        o.capacity = m_opt.nCapacity;
        m_pModule = std::make_unique<quorvane::Module>(quorvane::Module::Impl::Attach(m_comm, o));
        m_pModule->setStopCheck([this] { return InterruptCount() >= m_nStopAt; });
        // The module's LED as the dialog lights it.
        quorvane::Module::Impl::Of(*m_pModule).fingerLed = [this](bool bWaiting) { FingerLed(bWaiting); };
    }
    return *m_pModule;
}

int Cli::Connect()
{
    // Only once the command's own arguments passed.
    if (!m_opt.bUsb && m_opt.strPort.empty()) return Usage("no port given: use --port PATH or set QUORVANE_PORT");
    const int nBaudIndex = m_opt.bUsb ? 0 : m_opt.nBaudIndex;
    // The enrolled-ID list is bounded by the capacity in force.
    m_comm.g_nFpCount = m_opt.nCapacity;
    ops::Opened opened;
    const int nResult = ops::OpenLink(m_comm, m_opt.bUsb ? COMM_MODE_USB : COMM_MODE_SERIAL,
                                      m_opt.bUsb ? std::string() : m_opt.strPort, nBaudIndex,
                                      static_cast<uint8_t>(m_opt.nDeviceId), m_opt.bSecure, &opened);
    // The link has said why on stderr.
    if (opened.stage == ops::OpenStage::Port) return Emit(false, nResult ? nResult : RES_COMM_FAIL, "", EXIT_LINK);
    m_bConnected = true;
    m_nLinkBaud = m_opt.bUsb ? 0 : BAUD_RATE_TABLE[nBaudIndex];
    if (opened.stage == ops::OpenStage::Test) {
        m_ui.Message(texts::TEST_FAILED_TEXT);
        Close();
        return Emit(false, nResult, "", EXIT_LINK);
    }
    if (m_opt.bSecure) {
        const bool bPrivate = opened.stage == ops::OpenStage::Done;
        m_json.Add("secure", bPrivate);
        if (!bPrivate) {
            // Asked for privacy: nothing more goes out once the exchange failed.
            const std::string& strWhy = opened.strEnvelopeError;
            m_ui.Message(texts::KeyExchangeFailedText(strWhy, "\n"), "Secure Comm");
            if (!strWhy.empty()) m_json.Add("envelope_error", strWhy);
            Close();
            return Emit(false, RES_COMM_FAIL, m_opt.bJson ? texts::KeyExchangeFailedText(strWhy, ": ") : "",
                        EXIT_LINK);
        }
    }
    return EXIT_OK;
}

