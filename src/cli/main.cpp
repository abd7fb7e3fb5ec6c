// quorvane-cli: the operator flows from a terminal.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CliUi.h"
#include "Json.h"
#include "crypt/HostKeyFile.h"
#include "flows/Flows.h"
#include "protocol/Envelope.h"
#include "protocol/Protocol.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "serial/PortList.h"

namespace {

constexpr const char* kVersion = "quorvane-cli 0.1.0";

enum ExitCode { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_LINK = 3 };

const char* kUsage =
    "usage: quorvane-cli [link options] COMMAND [ARGS]\n"
    "\n"
    "link options:\n"
    "  -p, --port PATH         serial device (default: $QUORVANE_PORT)\n"
    "  -b, --baud RATE         one of 9600 19200 38400 57600 115200 230400 460800 921600 (default 115200)\n"
    "      --usb               use the USB drive transport instead of the serial port\n"
    "  -d, --device-id N       destination device id, 0 to 255 (default 0)\n"
    "      --capacity N        template capacity, 500 or 3000 (default 3000)\n"
    "      --secure            run the key exchange at connection and use the encrypted envelope\n"
    "      --json              print one JSON object per command instead of text\n"
    "  -q, --quiet             no progress output\n"
    "  -h, --help / --version\n"
    "\n"
    "commands:\n"
    "  ports                               list serial ports and simulators (and, with --usb, module drives)\n"
    "  test                                connection test\n"
    "  enroll ID [--count N]               live enrollment with N presses (1-10, default 3)\n"
    "  enroll ID --image FILE...           enrollment from BMP images (one press per file)\n"
    "  verify ID                           live finger against slot ID (1:1)\n"
    "  identify [--repeat]                 live finger against all slots; --repeat until Ctrl-C\n"
    "  identify --template FILE.fpt        a template file against all slots\n"
    "  identify --image FILE [--raw-size WxH]  a BMP or raw (.raw, default 256x360) image against all slots\n"
    "  verify-template FILE.fpt            live finger against a template file\n"
    "  finger                              is a finger on the sensor\n"
    "  count | empty-id | broken | list    store queries over slots 1..capacity\n"
    "  status ID\n"
    "  delete ID | delete --all\n"
    "  template get ID -o FILE.fpt         a slot's template into a file\n"
    "  template put ID FILE.fpt            a template file into a slot\n"
    "  backup DIR                          every used slot into DIR/NNNN.fpt\n"
    "  restore DIR                         every .fpt file of DIR into slots from 1\n"
    "  image capture [--quarter] -o FILE.bmp\n"
    "  param get NAME | param set NAME VALUE   NAME: device-id security-level duplication-check baudrate auto-learn\n"
    "  sn get | sn set TEXT\n"
    "  rtc get | rtc set [YYYY-MM-DDTHH:MM:SS]  (default: now)\n"
    "  standby | adjust-sensor | upgrade FILE\n"
    "  keygen [-o FILE] [--force]          write a new host key pair for --secure (owner-only file)\n"
    "\n"
    "exit status: 0 success, 1 refused or failed, 2 bad usage or input, 3 no link or no valid answer\n";

struct Options {
    std::string strPort;
    int nBaudIndex = 4;
    bool bUsb = false;
    int nDeviceId = 0;
    int nCapacity = 3000;
    bool bSecure = false;
    bool bJson = false;
    bool bQuiet = false;
    std::vector<std::string> args;  // the command and its arguments
};

std::string Crlf(const std::string& strText)
{
    std::string out;
    for (size_t i = 0; i < strText.size(); ++i) {
        if (strText[i] == '\r' && i + 1 < strText.size() && strText[i + 1] == '\n') continue;
        out += strText[i];
    }
    return out;
}

bool ParseInt(const std::string& s, long long nMin, long long nMax, long long* pn)
{
    if (s.empty() || s.size() > 12) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (n < nMin || n > nMax) return false;
    *pn = n;
    return true;
}

int Usage(const std::string& strWhy)
{
    std::fprintf(stderr, "quorvane-cli: %s\n(see quorvane-cli --help)\n", strWhy.c_str());
    return EXIT_USAGE;
}

const std::map<std::string, int>& ParamNames()
{
    static const std::map<std::string, int> m = {{"device-id", 0}, {"security-level", 1},
                                                 {"duplication-check", 2}, {"baudrate", 3},
                                                 {"auto-learn", 4}};
    return m;
}

int BaudIndexOf(long long nRate)
{
    for (int i = 0; i < 8; ++i)
        if (BAUD_RATE_TABLE[i] == nRate) return i;
    return -1;
}

bool IsRegularFile(const std::string& strPath, long long* pnSize = nullptr)
{
    struct stat st;
    if (::stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (pnSize) *pnSize = st.st_size;
    return true;
}

bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Cli {
public:
    explicit Cli(const Options& opt) : m_opt(opt), m_ui(opt.bQuiet, opt.bJson), m_flows(m_ui)
    {
        m_ui.m_onPump = [this] {
            if (InterruptCount() > 0) m_flows.OnStop();
        };
    }

    int Run();
    // Releases the link the way Disconnect does.
    void Close()
    {
        if (m_flows.IsConnected()) m_flows.OnDisconnect();
    }

private:
    int Connect();
    // Runs one flow; false when it did not succeed (the outcome is kept).
    bool Flow(const std::function<void()>& fn);
    int Finish();
    int Emit(bool bOk, int nResult, const std::string& strText, int nExit);
    int ExitOf(const FlowReport& r) const;

    // Checks done before anything is sent.
    bool CheckId(const std::string& s);
    bool CheckFile(const std::string& s, long long nMaxSize = -1);

    int Identify(const std::vector<std::string>& a);
    int Template(const std::vector<std::string>& a);
    int Param(const std::vector<std::string>& a);
    int Rtc(const std::vector<std::string>& a);
    int Ports();
    int Keygen(const std::vector<std::string>& a);

    const Options& m_opt;
    CliUi m_ui;
    CFlows m_flows;
    JsonObject m_json;
    int m_nBadInputExit = 0;
};

bool Cli::CheckId(const std::string& s)
{
    long long n;
    if (ParseInt(s, 1, m_opt.nCapacity, &n)) return true;
    char sz[64];
    std::snprintf(sz, sizeof sz, "Please input correct user id(%d~%d)", 1, m_opt.nCapacity);
    std::fprintf(stderr, "%s\n", sz);
    m_nBadInputExit = EXIT_USAGE;
    return false;
}

bool Cli::CheckFile(const std::string& s, long long nMaxSize)
{
    long long nSize = 0;
    if (!IsRegularFile(s, &nSize)) {
        std::fprintf(stderr, "quorvane-cli: cannot read %s: %s\n", s.c_str(),
                     errno ? std::strerror(errno) : "not a regular file");
        m_nBadInputExit = EXIT_USAGE;
        return false;
    }
    if (nMaxSize >= 0 && nSize > nMaxSize) {
        std::fprintf(stderr, "quorvane-cli: %s is too large (%lld bytes, at most %lld)\n", s.c_str(), nSize,
                     nMaxSize);
        m_nBadInputExit = EXIT_USAGE;
        return false;
    }
    return true;
}

int Cli::Connect()
{
    // Initialising the controls writes their defaults back: the options go in after.
    m_flows.InitControls();
    FlowControls& in = m_ui.m_inputs;
    in.nCommMode = m_opt.bUsb ? COMM_MODE_USB : COMM_MODE_SERIAL;
    in.strPortName = m_opt.strPort;
    in.nBaudIndex = m_opt.nBaudIndex;
    in.nDeviceId = m_opt.nDeviceId;
    in.bSecureComm = m_opt.bSecure;
    in.nFpCountIndex = m_opt.nCapacity == 500 ? 0 : 1;
    m_flows.OnFpCountChange(in.nFpCountIndex);
    m_flows.OnConnect();
    if (!m_flows.IsConnected()) {
        const FlowReport& r = m_flows.LastReport();
        const int nExit = r.status == FlowStatus::BadInput ? EXIT_USAGE : EXIT_LINK;
        return Emit(false, r.nResult ? r.nResult : RES_COMM_FAIL, m_ui.m_inputs.strResult, nExit);
    }
    if (m_opt.bSecure) m_json.Add("secure", IsEnvelopeOn());
    return EXIT_OK;
}

bool Cli::Flow(const std::function<void()>& fn)
{
    fn();
    return m_flows.LastReport().status == FlowStatus::Success;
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
        m_json.Add("text", Crlf(strText));
        if (!m_ui.m_messages.empty()) m_json.Add("messages", m_ui.m_messages);
        std::printf("%s\n", m_json.Str().c_str());
    } else if (!strText.empty()) {
        std::printf("%s\n", Crlf(strText).c_str());
    }
    std::fflush(stdout);
    return nExit;
}

// The outcome of the last flow as output and exit status.
int Cli::Finish()
{
    const FlowReport& r = m_flows.LastReport();
    for (const auto& v : r.values) m_json.Add(v.first, v.second);
    for (const auto& t : r.texts) m_json.Add(t.first, t.second);
    if (r.strFlow == "get_enrolled_id_list" || !r.anIds.empty()) m_json.Add("ids", r.anIds);
    const int nExit = ExitOf(r);
    return Emit(nExit == EXIT_OK, r.status == FlowStatus::Success ? 0 : r.nResult, m_ui.m_inputs.strResult, nExit);
}

int Cli::Identify(const std::vector<std::string>& a)
{
    bool bRepeat = false;
    std::string strTemplate, strImage, strRaw;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--repeat") bRepeat = true;
        else if (a[i] == "--template" && i + 1 < a.size()) strTemplate = a[++i];
        else if (a[i] == "--image" && i + 1 < a.size()) strImage = a[++i];
        else if (a[i] == "--raw-size" && i + 1 < a.size()) strRaw = a[++i];
        else return Usage("identify: unexpected argument " + a[i]);
    }
    if (!strTemplate.empty()) {
        if (!CheckFile(strTemplate, TEMPLATE_BUFFER_SIZE)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {strTemplate};
        m_ui.m_inputs.strUserId = "1";
        if (Flow([&] { m_flows.OnOpenTemplate(); })) m_flows.OnIdentifyTemplate();
        return Finish();
    }
    if (!strImage.empty()) {
        if (!strRaw.empty()) {
            unsigned w = 0, h = 0;
            char x = 0;
            if (std::sscanf(strRaw.c_str(), "%u%c%u", &w, &x, &h) != 3 || x != 'x' || !w || !h || w > 4096 ||
                h > 4096)
                return Usage("--raw-size takes WxH, for example 256x360");
            m_ui.m_inputs.nImageWidth = w;
            m_ui.m_inputs.nImageHeight = h;
        }
        if (!CheckFile(strImage)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {strImage};
        if (Flow([&] { m_flows.OnOpenImage(); })) m_flows.OnIdentifyImage();
        return Finish();
    }

    if (int n = Connect()) return n;
    // One round unless --repeat: the first finished round stops the loop the way Stop does.
    bool bRoundDone = false;
    std::string strRound;
    int nRoundResult = 0;
    long long nRounds = 0;
    m_ui.m_onResult = [&](const std::string& strText) {
        const FlowReport& r = m_flows.LastReport();
        if (r.Value("tries", 0) <= nRounds) return;
        nRounds = r.Value("tries", 0);
        strRound = strText;
        nRoundResult = r.nResult;
        if (bRepeat) {
            if (m_opt.bJson) {
                JsonObject o;
                o.Add("ok", nRoundResult == 0);
                o.Add("result", nRoundResult);
                o.Add("text", Crlf(strText));
                for (const auto& v : r.values) o.Add(v.first, v.second);
                std::printf("%s\n", o.Str().c_str());
            } else {
                std::printf("%s\n", Crlf(strText).c_str());
            }
            std::fflush(stdout);
        } else {
            bRoundDone = true;
        }
    };
    m_ui.m_onPump = [&] {
        if (InterruptCount() > 0 || bRoundDone) m_flows.OnStop();
    };
    m_flows.OnIdentify();
    m_ui.m_onResult = nullptr;
    const FlowReport& r = m_flows.LastReport();
    if (!bRepeat && bRoundDone) {
        for (const auto& v : r.values) m_json.Add(v.first, v.second);
        return Emit(nRoundResult == 0, nRoundResult, strRound, nRoundResult == 0 ? EXIT_OK : EXIT_FAILED);
    }
    if (bRepeat && r.status == FlowStatus::Canceled) {
        m_json.Add("tries", r.Value("tries", 0));
        m_json.Add("matches", r.Value("matches", 0));
        return Emit(true, 0, m_ui.m_inputs.strResult, EXIT_OK);
    }
    return Finish();
}

int Cli::Template(const std::vector<std::string>& a)
{
    if (a.size() >= 2 && a[1] == "get") {
        std::string strId, strOut;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
            else if (strId.empty()) strId = a[i];
            else return Usage("template get: unexpected argument " + a[i]);
        }
        if (strId.empty() || strOut.empty()) return Usage("template get ID -o FILE.fpt");
        if (!CheckId(strId)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_inputs.strUserId = strId;
        m_ui.m_paths = {strOut};
        if (Flow([&] { m_flows.OnUpTemplate(); })) m_flows.OnSaveTemplate();
        return Finish();
    }
    if (a.size() == 4 && a[1] == "put") {
        if (!CheckId(a[2]) || !CheckFile(a[3], TEMPLATE_BUFFER_SIZE)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {a[3]};
        m_ui.m_inputs.strUserId = a[2];
        if (Flow([&] { m_flows.OnOpenTemplate(); })) m_flows.OnDownTemplate();
        return Finish();
    }
    return Usage("template get ID -o FILE.fpt | template put ID FILE.fpt");
}

int Cli::Param(const std::vector<std::string>& a)
{
    if (a.size() < 3 || (a[1] != "get" && a[1] != "set") || (a[1] == "get" && a.size() != 3) ||
        (a[1] == "set" && a.size() != 4))
        return Usage("param get NAME | param set NAME VALUE");
    auto it = ParamNames().find(a[2]);
    if (it == ParamNames().end())
        return Usage("unknown parameter " + a[2] +
                     " (device-id security-level duplication-check baudrate auto-learn)");
    const int nType = it->second;
    if (a[1] == "set") {
        // Connecting resets the controls, so the value is kept aside until then.
        int nValueIndex = -1;
        std::string strValue;
        long long n = 0;
        if (nType == 3) {
            // A rate (57600) or its place in the list (1-8).
            nValueIndex = ParseInt(a[3], 0, 1000000000, &n) ? (n >= 1 && n <= 8 ? static_cast<int>(n) - 1 : BaudIndexOf(n)) : -1;
            if (nValueIndex < 0) return Usage("baudrate takes 9600 19200 38400 57600 115200 230400 460800 921600");
        } else {
            strValue = a[3];
        }
        if (int n2 = Connect()) return n2;
        m_ui.m_inputs.nParamType = nType;
        m_ui.m_inputs.nParamValueIndex = nValueIndex;
        m_ui.m_inputs.strParamValue = strValue;
        m_flows.OnSetParam();
        if (nType == 3 && m_flows.LastReport().status == FlowStatus::Success)
            m_json.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[m_ui.m_inputs.nParamValueIndex]));
        return Finish();
    }
    if (int n = Connect()) return n;
    m_ui.m_inputs.nParamType = nType;
    m_flows.OnGetParam();
    const FlowReport& r = m_flows.LastReport();
    if (nType == 3 && r.status == FlowStatus::Success) {
        const long long v = r.Value("value", 0);
        if (v >= 1 && v <= 8) m_json.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[v - 1]));
    }
    int nExit = Finish();
    if (!m_opt.bJson && r.status == FlowStatus::Success) {
        const long long v = r.Value("value", 0);
        if (nType == 3 && v >= 1 && v <= 8) std::printf("%s = %u\n", a[2].c_str(), BAUD_RATE_TABLE[v - 1]);
        else std::printf("%s = %lld\n", a[2].c_str(), v);
    }
    return nExit;
}

int Cli::Rtc(const std::vector<std::string>& a)
{
    if (a.size() == 2 && a[1] == "get") {
        if (int n = Connect()) return n;
        m_flows.OnGetRtc();
        int nExit = Finish();
        if (!m_opt.bJson && nExit == EXIT_OK) std::printf("%s\n", m_flows.LastReport().Text("rtc").c_str());
        return nExit;
    }
    if ((a.size() == 2 || a.size() == 3) && a[1] == "set") {
        FlowDateTime dt;
        if (a.size() == 3) {
            char t = 0;
            if (std::sscanf(a[2].c_str(), "%d-%d-%d%c%d:%d:%d", &dt.nYear, &dt.nMonth, &dt.nDay, &t, &dt.nHour,
                            &dt.nMinute, &dt.nSecond) != 7 ||
                (t != 'T' && t != ' ') || dt.nYear < 2000 || dt.nYear > 2099 || dt.nMonth < 1 || dt.nMonth > 12 ||
                dt.nDay < 1 || dt.nDay > 31 || dt.nHour < 0 || dt.nHour > 23 || dt.nMinute < 0 ||
                dt.nMinute > 59 || dt.nSecond < 0 || dt.nSecond > 59)
                return Usage("rtc set takes YYYY-MM-DDTHH:MM:SS");
        } else {
            std::time_t now = std::time(nullptr);
            std::tm tmNow;
            CliLocalTime(now, &tmNow);
            dt.nYear = tmNow.tm_year + 1900;
            dt.nMonth = tmNow.tm_mon + 1;
            dt.nDay = tmNow.tm_mday;
            dt.nHour = tmNow.tm_hour;
            dt.nMinute = tmNow.tm_min;
            dt.nSecond = tmNow.tm_sec;
        }
        if (int n = Connect()) return n;
        m_ui.m_inputs.dateTime = dt;
        m_flows.OnSetRtc();
        return Finish();
    }
    return Usage("rtc get | rtc set [YYYY-MM-DDTHH:MM:SS]");
}

int Cli::Ports()
{
    std::vector<std::string> paths;
    for (const PortEntry& p : ListSerialPorts()) {
        paths.push_back(p.strPath);
        if (!m_opt.bJson) std::printf("%-40s %s\n", p.strPath.c_str(), p.strLabel.c_str());
    }
    std::vector<std::string> drives;
    if (m_opt.bUsb) {
        // Drives that could be the module; which one answers is found at connection.
        for (const ScsiCandidate& c : CurrentScsiBackend().ListCandidates()) {
            drives.push_back(c.strPath);
            if (!m_opt.bJson)
                std::printf("%-40s %s\n", c.strPath.c_str(),
                            c.kind == ScsiDriveKind::CdRom ? "USB drive (CD-ROM)" : "USB drive (removable)");
        }
        for (const VirtualDriveAdvert& v : ListVirtualDrives()) {
            drives.push_back(v.strSocket);
            if (!m_opt.bJson)
                std::printf("%-40s quorvane-sim (pid %d) virtual drive: set %s=%s\n", v.strSocket.c_str(), v.nPid,
                            VIRTUAL_USB_ENV, v.strSocket.c_str());
        }
    }
    if (m_opt.bJson) {
        m_json.Add("ports", paths);
        if (m_opt.bUsb) m_json.Add("drives", drives);
        return Emit(true, 0, "", EXIT_OK);
    }
    return EXIT_OK;
}

int Cli::Keygen(const std::vector<std::string>& a)
{
    std::string strOut;
    bool bForce = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
        else if (a[i] == "--force") bForce = true;
        else return Usage("keygen [-o FILE] [--force]");
    }
    std::string strError, strWritten;
    if (!CreateHostKeyFile(strOut, bForce, strError, &strWritten)) {
        std::fprintf(stderr, "quorvane-cli: %s\n", strError.c_str());
        m_json.Add("file", strOut);
        return Emit(false, 0, "", EXIT_FAILED);
    }
    m_json.Add("file", strWritten);
    return Emit(true, 0, "Host key written to " + strWritten, EXIT_OK);
}

int Cli::Run()
{
    const std::vector<std::string>& a = m_opt.args;
    const std::string& c = a[0];
    m_json.Add("command", c);
    auto simple = [&](size_t nArgs, const char* pszUsage, const std::function<void()>& fn) {
        if (a.size() != nArgs) return Usage(pszUsage);
        if (int n = Connect()) return n;
        fn();
        return Finish();
    };

    if (c == "ports") return Ports();
    if (c == "keygen") return Keygen(a);
    if (c == "test") {
        if (a.size() != 1) return Usage("test takes no arguments");
        if (int n = Connect()) return n;
        return Emit(true, 0, m_ui.m_inputs.strResult, EXIT_OK);
    }
    if (c == "enroll") {
        if (a.size() < 2) return Usage("enroll ID [--count N] | enroll ID --image FILE...");
        if (!CheckId(a[1])) return m_nBadInputExit;
        long long nCount = 3;
        std::vector<std::string> images;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "--count" && i + 1 < a.size()) {
                if (!ParseInt(a[++i], 1, 10, &nCount)) return Usage("--count takes 1 to 10");
            } else if (a[i] == "--image") {
                while (i + 1 < a.size() && a[i + 1].compare(0, 2, "--") != 0) images.push_back(a[++i]);
            } else {
                return Usage("enroll: unexpected argument " + a[i]);
            }
        }
        if (!images.empty()) {
            if (images.size() > 10) return Usage("enroll takes 1 to 10 images");
            for (const auto& f : images)
                if (!CheckFile(f)) return m_nBadInputExit;
            nCount = static_cast<long long>(images.size());
        }
        if (int n = Connect()) return n;
        m_ui.m_inputs.strUserId = a[1];
        m_ui.m_inputs.nEnrollCountIndex = static_cast<int>(nCount) - 1;
        if (images.empty()) {
            m_flows.OnEnroll();
        } else {
            m_ui.m_paths.assign(images.begin(), images.end());
            m_flows.OnEnrollFromImage();
        }
        return Finish();
    }
    if (c == "verify" || c == "status" || (c == "delete" && a.size() == 2 && a[1] != "--all")) {
        if (a.size() != 2) return Usage(c + " ID");
        if (!CheckId(a[1])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_inputs.strUserId = a[1];
        if (c == "verify") m_flows.OnVerify();
        else if (c == "status") m_flows.OnGetStatus();
        else m_flows.OnDeleteId();
        return Finish();
    }
    if (c == "delete") return simple(2, "delete ID | delete --all", [&] { m_flows.OnDeleteAll(); });
    if (c == "identify") return Identify(a);
    if (c == "verify-template") {
        if (a.size() != 2) return Usage("verify-template FILE.fpt");
        if (!CheckFile(a[1], TEMPLATE_BUFFER_SIZE)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {a[1]};
        if (Flow([&] { m_flows.OnOpenTemplate(); })) m_flows.OnVerifyDownTemplate();
        return Finish();
    }
    if (c == "finger") return simple(1, "finger", [&] { m_flows.OnIsPressFinger(); });
    if (c == "count") return simple(1, "count", [&] { m_flows.OnGetUserCount(); });
    if (c == "empty-id") return simple(1, "empty-id", [&] { m_flows.OnGetEmptyId(); });
    if (c == "broken") return simple(1, "broken", [&] { m_flows.OnGetBrokenId(); });
    if (c == "list") return simple(1, "list", [&] { m_flows.OnGetEnrolledIdList(); });
    if (c == "template") return Template(a);
    if (c == "backup" || c == "restore") {
        if (a.size() != 2) return Usage(c + " DIR");
        if (!IsDirectory(a[1])) {
            std::fprintf(stderr, "quorvane-cli: %s is not a folder\n", a[1].c_str());
            return EXIT_USAGE;
        }
        if (int n = Connect()) return n;
        m_ui.m_paths = {a[1]};
        if (c == "backup") m_flows.OnUpMultiTemplate();
        else m_flows.OnDownMultiTemplate();
        return Finish();
    }
    if (c == "image") {
        std::string strOut;
        bool bQuarter = false;
        if (a.size() < 2 || a[1] != "capture") return Usage("image capture [--quarter] -o FILE.bmp");
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "--quarter") bQuarter = true;
            else if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
            else return Usage("image capture [--quarter] -o FILE.bmp");
        }
        if (strOut.empty()) return Usage("image capture needs -o FILE.bmp");
        if (int n = Connect()) return n;
        m_ui.m_inputs.nImageType = bQuarter ? 1 : 0;
        m_ui.m_paths = {strOut};
        if (Flow([&] { m_flows.OnUpImage(); })) {
            m_flows.OnSaveImage();
            m_json.Add("file", strOut);
        }
        return Finish();
    }
    if (c == "param") return Param(a);
    if (c == "sn") {
        if (a.size() == 2 && a[1] == "get") {
            if (int n = Connect()) return n;
            m_flows.OnGetModuleSN();
            int nExit = Finish();
            if (!m_opt.bJson && nExit == EXIT_OK) std::printf("%s\n", m_flows.LastReport().Text("sn").c_str());
            return nExit;
        }
        if (a.size() == 3 && a[1] == "set") {
            if (int n = Connect()) return n;
            m_ui.m_inputs.strModuleSN = a[2];
            m_flows.OnSetModuleSN();
            return Finish();
        }
        return Usage("sn get | sn set TEXT");
    }
    if (c == "rtc") return Rtc(a);
    if (c == "standby") return simple(1, "standby", [&] { m_flows.OnEnterStandby(); });
    if (c == "adjust-sensor") return simple(1, "adjust-sensor", [&] { m_flows.OnAdjustSensor(); });
    if (c == "upgrade") {
        if (a.size() != 2) return Usage("upgrade FILE");
        if (!CheckFile(a[1])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {a[1]};
        m_flows.OnUpgrade();
        return Finish();
    }
    return Usage("unknown command " + c);
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (const char* psz = std::getenv("QUORVANE_PORT")) opt.strPort = psz;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto value = [&](const char* pszName) -> const char* {
            if (i + 1 >= argc) {
                Usage(std::string(pszName) + " needs a value");
                std::exit(EXIT_USAGE);
            }
            return argv[++i];
        };
        long long n = 0;
        if (s == "-h" || s == "--help") {
            std::fputs(kUsage, stdout);
            return EXIT_OK;
        } else if (s == "--version") {
            std::printf("%s\n", kVersion);
            return EXIT_OK;
        } else if (s == "-p" || s == "--port") {
            opt.strPort = value("--port");
        } else if (s == "-b" || s == "--baud") {
            const char* v = value("--baud");
            opt.nBaudIndex = ParseInt(v, 0, 100000000, &n) ? BaudIndexOf(n) : -1;
            if (opt.nBaudIndex < 0) return Usage(std::string("unsupported baud rate ") + v);
        } else if (s == "--usb") {
            opt.bUsb = true;
        } else if (s == "-d" || s == "--device-id") {
            const char* v = value("--device-id");
            if (!ParseInt(v, 0, 255, &n)) return Usage("--device-id takes 0 to 255");
            opt.nDeviceId = static_cast<int>(n);
        } else if (s == "--capacity") {
            const char* v = value("--capacity");
            if (!ParseInt(v, 0, 100000, &n) || (n != 500 && n != 3000)) return Usage("--capacity takes 500 or 3000");
            opt.nCapacity = static_cast<int>(n);
        } else if (s == "--secure") {
            opt.bSecure = true;
        } else if (s == "--json") {
            opt.bJson = true;
        } else if (s == "-q" || s == "--quiet") {
            opt.bQuiet = true;
        } else {
            opt.args.push_back(s);
        }
    }
    if (opt.args.empty()) return Usage("no command given");
    const std::string& c = opt.args[0];
    if (!opt.bUsb && opt.strPort.empty() && c != "ports" && c != "keygen")
        return Usage("no port given: use --port PATH or set QUORVANE_PORT");

    InstallInterruptHandlers();
    Cli cli(opt);
    const int nExit = cli.Run();
    cli.Close();
    return nExit;
}
