#include <cstdio>

#include "Cli.h"
#include "CliPlatform.h"
#include "flows/FlowTexts.h"
#include "imaging/BmpFile.h"
#include "module/ModuleImpl.h"
#include "protocol/Protocol.h"
#include "util/ParseInt.h"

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

bool Cli::CheckId(const std::string& s, int* pnSlot)
{
    long long n;
    if (ParseInt(s, 1, m_opt.nCapacity, &n)) {
        if (pnSlot) *pnSlot = static_cast<int>(n);
        return true;
    }
    char sz[64];
    std::snprintf(sz, sizeof sz, "Please input correct user id(%d~%d)", 1, m_opt.nCapacity);
    m_out.Err(sz);
    m_nBadInputExit = EXIT_USAGE;
    return false;
}

bool Cli::BadFile(const std::string& strPath, const std::string& strWhy)
{
    m_out.Err(Format("quorvane-cli: %s: %s", strPath.c_str(), strWhy.c_str()));
    m_nBadInputExit = EXIT_USAGE;
    return false;
}

bool Cli::CheckFirmwareFile(const std::string& s)
{
    long long nSize = 0;
    const std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    if (nSize > texts::FIRMWARE_MAX_BYTES) {
        char sz[128];
        std::snprintf(sz, sizeof sz, "too large (%lld bytes; a firmware file holds at most %s)", nSize,
                      texts::FIRMWARE_MAX_TEXT);
        return BadFile(s, sz);
    }
    return true;
}

bool Cli::CheckTemplateFile(const std::string& s)
{
    long long nSize = 0;
    std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    if (nSize == 0) return BadFile(s, "empty file");
    if (nSize > TEMPLATE_BUFFER_SIZE) {
        char sz[96];
        std::snprintf(sz, sizeof sz, "too large (%lld bytes, at most %d)", nSize, TEMPLATE_BUFFER_SIZE);
        return BadFile(s, sz);
    }
    return true;
}

bool Cli::CheckImageFile(const std::string& s, long long nMaxPixels, bool bRaw)
{
    long long nSize = 0;
    std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    char sz[128];
    if (bRaw && EndsWithNoCase(s, ".raw")) {
        const long long w = m_nRawWidth, h = m_nRawHeight;
        if (nSize == w * h) return true;
        std::snprintf(sz, sizeof sz, "%lld bytes, not a %lld x %lld raw image (see --raw-size)", nSize, w, h);
        return BadFile(s, sz);
    }
    if (GetImageFileType(s.c_str()) != IMAGE_FILE_BMP) return BadFile(s, bRaw ? "not a .bmp or .raw file" : "not a .bmp file");
    CBmpFile bmp;
    int w = 0, h = 0;
    if (!bmp.LoadBmpGray(s.c_str(), &w, &h)) return BadFile(s, bmp.GetError());
    if (static_cast<long long>(w) * h > nMaxPixels) {
        std::snprintf(sz, sizeof sz, "the image has %d x %d pixels; at most %lld fit", w, h, nMaxPixels);
        return BadFile(s, sz);
    }
    return true;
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

bool Cli::Op(const char* pszFlow, const std::function<std::string()>& fn, const char* pszCanceled)
{
    m_rep = FlowReport();
    m_rep.strFlow = pszFlow;
    std::string& strResult = m_strResult;
    try {
        strResult = fn();
        m_rep.status = FlowStatus::Success;
        return true;
    } catch (const quorvane::Error& e) {
        switch (e.kind()) {
        case quorvane::ErrorKind::BadInput:
            m_ui.Message(e.text());
            m_rep.status = FlowStatus::BadInput;
            break;
        case quorvane::ErrorKind::Cancelled:
            if (pszCanceled) strResult = pszCanceled;
            m_rep.status = FlowStatus::Canceled;
            break;
        default:
            if (e.code() == RES_DUPLICATED_ID && e.slot()) {
                strResult = texts::DuplicateText(e.slot());
                m_rep.Set("duplicate_id", e.slot());
            } else {
                strResult = e.text();
            }
            m_rep.status = FlowStatus::Failed;
            m_rep.nResult = e.code();
            break;
        }
        return false;
    }
}

void Cli::EndWithMessage(const char* pszFlow, FlowStatus status, const std::string& strText,
                         const std::string& strCaption)
{
    m_rep.strFlow = pszFlow;
    m_ui.Message(strText, strCaption);
    m_rep.status = status;
}

void Cli::EndSearch()
{
    const ops::Match& m = quorvane::Module::Impl::Of(Mod()).lastMatch;
    if (!m.bCompared) return;
    m_rep.status = flows::SearchOutcome(m, m_rep, m_strResult);
}

int Cli::ExitOf(const FlowReport& r) const
{
    switch (r.status) {
    case FlowStatus::Success: return EXIT_OK;
    case FlowStatus::BadInput: return EXIT_USAGE;
    case FlowStatus::Failed: return r.nResult == RES_COMM_FAIL ? EXIT_LINK : EXIT_FAILED;
    default: return EXIT_FAILED;
    }
}

int Cli::Emit(bool bOk, int nResult, const std::string& strText, int nExit)
{
    m_ui.EndProgress();
    if (m_opt.bJson) {
        m_json.Add("ok", bOk);
        m_json.Add("result", nResult);
        m_json.Add("text", CrlfToLf(strText));
        if (!m_ui.m_messages.empty()) m_json.Add("messages", m_ui.m_messages);
        if (m_out.Prefixed()) m_json.Add("exit", nExit);
        m_out.Json(m_json);
    } else if (!strText.empty()) {
        m_out.Out(CrlfToLf(strText));
    }
    return nExit;
}

int Cli::Finish(const FlowReport& r)
{
    for (const auto& v : r.values) m_json.Add(v.first, v.second);
    for (const auto& t : r.texts) m_json.Add(t.first, t.second);
    if (r.strFlow == "get_enrolled_id_list" || !r.anIds.empty()) m_json.Add("ids", r.anIds);
    if (r.status == FlowStatus::Canceled) m_json.Add("canceled", true);
    const int nExit = ExitOf(r);
    return Emit(nExit == EXIT_OK, r.status == FlowStatus::Success ? 0 : r.nResult, m_strResult, nExit);
}

