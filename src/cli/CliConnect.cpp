#include <cstdio>

#include "Cli.h"
#include "CliPlatform.h"
#include "flows/FlowTexts.h"
#include "imaging/BmpFile.h"
#include "util/ParseInt.h"

Cli::Cli(const Options& opt, CliOutput& out, bool bProgress)
    : m_opt(opt), m_out(out), m_ui(out, bProgress && !opt.bQuiet && !opt.bJson)
{
}

void Cli::Close()
{
    if (m_pModule) m_pModule->close();
    m_pModule.reset();
}

void Cli::OnProgress(const quorvane::Progress& p)
{
    // The bulk commands still draw their own bar.
    if (p.kind == quorvane::ProgressKind::Backup || p.kind == quorvane::ProgressKind::Restore) return;
    // What the dialog's result box shows meanwhile; a transfer that is
    // stopped leaves it as the result.
    m_strResult = p.what + "...\r\n" + Format("%d%%...", p.percent);
    m_ui.OnProgress(p);
}

void Cli::FingerLed(bool bOn)
{
    if (!m_pModule) return;
    try {
        m_pModule->setLed(bOn);
    } catch (const quorvane::Error&) {
        // The LED only shows what the module does; the link has said why.
    }
}

quorvane::Module& Cli::Mod()
{
    // Every command connects first; the code is a link failure's.
    if (!m_pModule) throw quorvane::Error(quorvane::ErrorKind::Link, 2, "The module is not open");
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
    if (nSize > quorvane::limits().firmwareBytes) {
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
    const int nMax = quorvane::limits().templateBytes;
    if (nSize > nMax) {
        char sz[96];
        std::snprintf(sz, sizeof sz, "too large (%lld bytes, at most %d)", nSize, nMax);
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
    quorvane::OpenOptions o;
    if (m_opt.bUsb) {
        o.transport = quorvane::Transport::Usb;
    } else {
        o.port = m_opt.strPort;
        o.baud = quorvane::baudRates()[m_opt.nBaudIndex];
    }
    o.deviceId = static_cast<uint8_t>(m_opt.nDeviceId);
    o.secure = m_opt.bSecure;
    o.capacity = m_opt.nCapacity;
    // What the link has to say goes with this module's lines.
    o.messages = [this](const std::string& strText, const std::string& strCaption) {
        m_out.Err(strCaption.empty() ? strText : strCaption + ": " + strText);
    };
    try {
        m_pModule = std::make_unique<quorvane::Module>(quorvane::Module::open(o));
    } catch (const quorvane::OpenError& e) {
        switch (e.stage()) {
        case quorvane::OpenStage::Port:
            // The link has said why on stderr.
            return Emit(false, e.code(), "", EXIT_LINK);
        case quorvane::OpenStage::ConnectionTest:
            m_ui.Message(e.text());
            return Emit(false, e.code(), "", EXIT_LINK);
        case quorvane::OpenStage::KeyExchange: {
            // Asked for privacy: nothing more goes out once the exchange failed.
            const std::string& strWhy = e.reason();
            m_json.Add("secure", false);
            m_ui.Message(e.text(), "Secure Comm");
            if (!strWhy.empty()) m_json.Add("envelope_error", strWhy);
            return Emit(false, e.code(), m_opt.bJson ? texts::KeyExchangeFailedText(strWhy, ": ") : "", EXIT_LINK);
        }
        }
    }
    m_nLinkBaud = m_opt.bUsb ? 0 : o.baud;
    if (m_opt.bSecure) m_json.Add("secure", true);
    quorvane::Module& mod = *m_pModule;
    mod.setStopCheck([this] { return InterruptCount() >= m_nStopAt; });
    // The module's LED as the dialog lights it.
    mod.setFingerWaitCallback([this](bool bWaiting) { FingerLed(bWaiting); });
    mod.setProgressObserver([this](const quorvane::Progress& p) { OnProgress(p); });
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
    const quorvane::MatchAttempt a = Mod().lastMatch();
    if (!a.compared) return;
    ops::Match m;
    m.bCompared = true;
    m.nResult = a.result;
    m.nSlot = a.slot;
    m.nLearn = a.learn;
    m.nMs = static_cast<int>(a.time.count());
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

