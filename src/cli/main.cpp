// quorvane-cli: the operator flows from a terminal.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CliUi.h"
#include "module/Json.h"
#include "QuorvaneVersion.h"
#include "module/Manifest.h"
#include "crypt/HostKeyFile.h"
#include "flows/Flows.h"
#include "flows/FlowsFolder.h"
#include "flows/FlowsInternal.h"
#include "imaging/BmpFile.h"
#include "protocol/Envelope.h"
#include "protocol/Protocol.h"
#include "protocol/ResultText.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "serial/PortList.h"

namespace {

constexpr const char* kVersion = QUORVANE_VERSION_LINE;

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
    "  -q, --quiet             no progress output (a bar on stderr when it is a terminal: share done, rate\n"
    "                          measured, and over serial the time left at the baud rate)\n"
    "      --trace             developer trace on stderr: every packet in and out, serial port events\n"
    "                          (the same as QUORVANE_TRACE=1)\n"
    "  -h, --help / --version\n"
    "\n"
    "commands:\n"
    "  ports                               list serial ports and simulators (and, with --usb, module drives)\n"
    "  scan [--all]                        find a module on --port (or every listed port): each baud rate\n"
    "                                      with device id 0; prints port, baud and the module's device id\n"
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
    "  backup DIR                          every used slot into DIR/NNNN.fpt (DIR is created if missing),\n"
    "                                      described by DIR/manifest.json (module, sizes, SHA-256 of each file)\n"
    "  restore DIR [--verify] [--force]    with a manifest: each file into the slot it names, after checking\n"
    "                                      its SHA-256; refused when the module's capacity or template size\n"
    "                                      differs, unless --force. Without: every .fpt file into slots from 1.\n"
    "                                      --verify reads every stored slot back and compares\n"
    "  diff DIR                            the module's templates against a backup folder: slots only on\n"
    "                                      the module, only in the folder, and different (exit 1 unless equal)\n"
    "  image capture [--quarter] -o FILE.bmp\n"
    "  param get NAME | param set NAME VALUE   NAME: device-id security-level duplication-check baudrate auto-learn\n"
    "  sn get | sn set TEXT\n"
    "  rtc get | rtc set [YYYY-MM-DDTHH:MM:SS]  (default: now)\n"
    "  standby | adjust-sensor | upgrade FILE\n"
    "  keygen [-o FILE] [--force]          write a new host key pair for --secure (owner-only file)\n"
    "\n"
    "exit status: 0 success, 1 refused or failed (also a backup or restore that skipped anything),\n"
    "             2 bad usage or input, 3 no link, no valid answer or no encrypted link for --secure,\n"
    "             130 a second Ctrl-C, 143 SIGTERM\n";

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

// Why a path cannot be read as a file, or "" (its size in *pnSize). Opened as
// the flows open it: a FIFO is refused, never waited on.
std::string FileProblem(const std::string& strPath, long long* pnSize)
{
    flows::CReadFile file;
    if (!file.Open(strPath)) return flows::LastFileError();
    *pnSize = static_cast<long long>(file.Size());
    return {};
}

bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder and any missing parents (0755 before the umask); "" or why not.
std::string MakeFolders(const std::string& strPath)
{
    for (size_t n = 1; n <= strPath.size(); ++n) {
        if (n < strPath.size() && strPath[n] != '/' && strPath[n] != '\\') continue;
        const std::string strPart = strPath.substr(0, n);
        if (strPart.back() == ':') continue;  // a drive, not a folder to make
        const int nError = CliMakeFolder(strPart.c_str());
        if (nError != 0 && nError != EEXIST) return std::strerror(nError);
    }
    return IsDirectory(strPath) ? "" : "not a folder";
}

bool EndsWithNoCase(const std::string& s, const char* pszEnd)
{
    const size_t n = std::strlen(pszEnd);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, pszEnd) == 0;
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
    bool BadFile(const std::string& strPath, const std::string& strWhy);
    bool CheckFirmwareFile(const std::string& s);
    bool CheckTemplateFile(const std::string& s);
    // A BMP (or, with bRaw, a raw file of the --raw-size) of at most nMaxPixels.
    bool CheckImageFile(const std::string& s, long long nMaxPixels, bool bRaw);
    // What a bulk flow passed over, into the JSON.
    void AddSkipped(const FlowReport& r);

    int Identify(const std::vector<std::string>& a);
    int Template(const std::vector<std::string>& a);
    int Param(const std::vector<std::string>& a);
    int Rtc(const std::vector<std::string>& a);
    int Ports();
    int Backup(const std::string& strFolder);
    int Restore(const std::vector<std::string>& a);
    int Diff(const std::string& strFolder);
    int Scan(const std::vector<std::string>& a);
    // Why the connected module cannot take the manifest's templates, or "".
    // pProbe: the bytes of one checked file, or null.
    std::string ModuleMismatch(const Manifest& m, const std::vector<uint8_t>* pProbe);
    // A backup folder and its manifest, if it has one; 0 or the exit status.
    int ReadBackupFolder(const std::string& strFolder, Manifest& m, bool* pbManifest);
    int Keygen(const std::vector<std::string>& a);

    const Options& m_opt;
    CliUi m_ui;
    CFlows m_flows;
    JsonObject m_json;
    int m_nBadInputExit = 0;
    std::string m_strFolder;  // backup: DIR as given
    // --raw-size, put into the controls once connected.
    unsigned m_nRawWidth = 0, m_nRawHeight = 0;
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

bool Cli::BadFile(const std::string& strPath, const std::string& strWhy)
{
    std::fprintf(stderr, "quorvane-cli: %s: %s\n", strPath.c_str(), strWhy.c_str());
    m_nBadInputExit = EXIT_USAGE;
    return false;
}

bool Cli::CheckFirmwareFile(const std::string& s)
{
    long long nSize = 0;
    const std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    if (nSize > flows::FIRMWARE_MAX_BYTES) {
        char sz[128];
        std::snprintf(sz, sizeof sz, "too large (%lld bytes; a firmware file holds at most %s)", nSize,
                      flows::FIRMWARE_MAX_TEXT);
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
        const long long w = m_nRawWidth ? m_nRawWidth : 256, h = m_nRawHeight ? m_nRawHeight : 360;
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

void Cli::AddSkipped(const FlowReport& r)
{
    auto list = [](const std::vector<FlowSkip>& skips) {
        std::vector<JsonObject> items;
        for (const FlowSkip& k : skips) {
            JsonObject o;
            if (k.nSlot) o.Add("slot", k.nSlot);
            if (!k.strFile.empty()) o.Add("file", k.strFile);
            o.Add("reason", k.strReason);
            items.push_back(o);
        }
        return items;
    };
    m_json.Add("skipped", list(r.skipped));
    if (m_flows.m_bVerifyRestore && r.strFlow == "down_multi_template") m_json.Add("mismatched", list(r.mismatched));
}

int Cli::Connect()
{
    // Only once the command's own arguments passed.
    if (!m_opt.bUsb && m_opt.strPort.empty()) return Usage("no port given: use --port PATH or set QUORVANE_PORT");
    // The dialog's start-up defaults first: they would overwrite the options.
    m_flows.InitControls();
    FlowControls& in = m_ui.m_inputs;
    in.nCommMode = m_opt.bUsb ? COMM_MODE_USB : COMM_MODE_SERIAL;
    in.strPortName = m_opt.strPort;
    in.nBaudIndex = m_opt.nBaudIndex;
    in.nDeviceId = m_opt.nDeviceId;
    in.bSecureComm = m_opt.bSecure;
    in.nFpCountIndex = m_opt.nCapacity == 500 ? 0 : 1;
    if (m_nRawWidth) {
        in.nImageWidth = m_nRawWidth;
        in.nImageHeight = m_nRawHeight;
    }
    m_flows.OnFpCountChange(in.nFpCountIndex);
    m_flows.OnConnect();
    if (!m_flows.IsConnected()) {
        const FlowReport& r = m_flows.LastReport();
        const int nExit = r.status == FlowStatus::BadInput ? EXIT_USAGE : EXIT_LINK;
        return Emit(false, r.nResult ? r.nResult : RES_COMM_FAIL, m_ui.m_inputs.strResult, nExit);
    }
    if (m_opt.bSecure) {
        m_json.Add("secure", m_flows.m_comm.IsEnvelopeOn());
        if (!m_flows.m_comm.IsEnvelopeOn()) {
            // Asked for privacy: nothing more goes out once the exchange failed
            // (the message box above told stderr why).
            const std::string strWhy = m_flows.LastReport().Text("envelope_error");
            if (!strWhy.empty()) m_json.Add("envelope_error", strWhy);
            m_flows.OnDisconnect();
            std::string strText = KEY_EXCHANGE_FAILED_TEXT;
            if (!strWhy.empty()) strText += ": " + strWhy;
            return Emit(false, RES_COMM_FAIL, m_opt.bJson ? strText : "", EXIT_LINK);
        }
    }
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
    // The folder the operator named, not where a backup was staged.
    if (!m_strFolder.empty()) m_json.Add("folder", m_strFolder);
    if (r.strFlow == "get_enrolled_id_list" || !r.anIds.empty()) m_json.Add("ids", r.anIds);
    if (r.strFlow == "up_multi_template" || r.strFlow == "down_multi_template" || r.strFlow == "compare")
        AddSkipped(r);
    if (r.status == FlowStatus::Canceled) m_json.Add("canceled", true);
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
        if (!CheckTemplateFile(strTemplate)) return m_nBadInputExit;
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
            m_nRawWidth = w;
            m_nRawHeight = h;
        }
        if (!CheckImageFile(strImage, IMAGE_BUFFER_SIZE, true)) return m_nBadInputExit;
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
        if (!CheckId(a[2]) || !CheckTemplateFile(a[3])) return m_nBadInputExit;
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
        if (m_opt.bJson) continue;
        if (p.strDescription.empty()) std::printf("%s\n", p.strPath.c_str());
        else std::printf("%-40s %s\n", p.strPath.c_str(), p.strDescription.c_str());
    }
    std::vector<std::string> drives;
    if (m_opt.bUsb) {
        // Drives that could be the module; which one answers is found at connection.
        // Simulators' drives come last with their own label, once, though the scan
        // may list them too.
        const std::vector<VirtualDriveAdvert> adverts = ListVirtualDrives();
        for (const ScsiCandidate& c : CurrentScsiBackend().ListCandidates()) {
            if (std::any_of(adverts.begin(), adverts.end(),
                            [&](const VirtualDriveAdvert& v) { return v.strSocket == c.strPath; }))
                continue;
            drives.push_back(c.strPath);
            if (!m_opt.bJson)
                std::printf("%-40s %s\n", c.strPath.c_str(),
                            c.kind == ScsiDriveKind::CdRom ? "USB drive (CD-ROM)" : "USB drive (removable)");
        }
        for (const VirtualDriveAdvert& v : adverts) {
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

int Cli::Backup(const std::string& strFolder)
{
    if (!IsDirectory(strFolder)) {
        const std::string strProblem = MakeFolders(strFolder);
        if (!strProblem.empty()) {
            std::fprintf(stderr, "quorvane-cli: cannot create %s: %s\n", strFolder.c_str(), strProblem.c_str());
            return EXIT_USAGE;
        }
    }
    // The backup already there, if any: its files that the new one does not
    // name go once the new one is in. A folder without one of our manifests
    // keeps every file it has.
    Manifest old;
    bool bOld = false;
    {
        std::string strIgnored;
        if (!ReadManifest(strFolder, old, &bOld, strIgnored)) old = Manifest();
    }
    if (int n = Connect()) return n;

    // Everything is made in a private folder inside DIR and moved in only
    // when whole, so DIR holds the old backup or the new one, never a mix.
    const std::string strStage = flows::MakeStagingFolder(strFolder, ".quorvane-backup-");
    if (strStage.empty()) {
        std::fprintf(stderr, "quorvane-cli: cannot create a folder in %s: %s\n", strFolder.c_str(),
                     std::strerror(errno));
        return Emit(false, 0, "", EXIT_FAILED);
    }
    const char* pszKept = bOld ? "the previous backup is kept" : "nothing was added to it";
    Manifest m;
    m.strTool = kVersion;
    m.nCapacity = m_opt.nCapacity;
    {
        char sz[32];
        std::time_t now = std::time(nullptr);
        std::tm tmNow;
        CliLocalTime(now, &tmNow);
        std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%S", &tmNow);
        m.strDate = sz;
    }
    m_flows.OnGetModuleSN();
    if (m_flows.LastReport().status == FlowStatus::Success) m.strSerial = m_flows.LastReport().Text("sn");

    if (m_ui.ShowsProgress()) {
        // The bar's time left counts the templates still to come, not only the slots.
        int nCount = 0;
        if (m_flows.m_comm.GetEnrollCount(1, static_cast<uint16_t>(m_opt.nCapacity), &nCount) == 0)
            m_flows.m_nExpectedTemplates = nCount;
    }
    m_ui.m_paths = {strStage};
    m_strFolder = strFolder;
    // The staging folder is no place to name: the line is ours once the files are in.
    m_flows.m_bBulkNamesFolder = false;
    m_flows.OnUpMultiTemplate();
    const FlowReport& r = m_flows.LastReport();
    if (r.status != FlowStatus::Success) {
        flows::RemoveFolderAndFiles(strStage);
        std::fprintf(stderr, "quorvane-cli: the backup is not whole; %s is left as it was (%s)\n", strFolder.c_str(),
                     pszKept);
        const int nExit = Finish();
        return nExit ? nExit : EXIT_FAILED;
    }

    std::string strError;
    bool bOk = true;
    for (int nSlot : r.anIds) {
        ManifestEntry e;
        e.nSlot = nSlot;
        const std::string strPath = CFlows::BulkFileName(strStage, nSlot);
        e.strFile = strPath.substr(strPath.rfind('/') + 1);
        if (!HashFile(strPath, e.strSha256, e.nSize, strError)) {
            strError = e.strFile + ": " + strError;
            bOk = false;
            break;
        }
        if (!m.nTemplateSize) m.nTemplateSize = static_cast<int>(e.nSize);
        m.entries.push_back(e);
    }
    if (bOk) bOk = WriteManifest(strStage, m, strError);
    // In: the templates, then away: what only the old manifest named, and
    // last the manifest that makes the new backup the folder's.
    for (size_t i = 0; bOk && i < m.entries.size(); ++i) {
        const std::string& strName = m.entries[i].strFile;
        if (const int nError = flows::MoveFileOver(strStage + "/" + strName, strFolder + "/" + strName)) {
            strError = "cannot move " + strName + " in: " + std::strerror(nError);
            bOk = false;
            if (i > 0) pszKept = "its manifest is the previous one; files it names may have changed and will be refused";
        }
    }
    if (!bOk) {
        flows::RemoveFolderAndFiles(strStage);
        std::fprintf(stderr, "quorvane-cli: %s; %s is left without the new backup (%s)\n", strError.c_str(),
                     strFolder.c_str(), pszKept);
        const int nExit = Finish();
        return nExit ? nExit : EXIT_FAILED;
    }
    const std::string strManifest = strFolder + "/" + MANIFEST_NAME;
    if (const int nError = flows::MoveFileOver(strStage + "/" + MANIFEST_NAME, strManifest)) {
        flows::RemoveFolderAndFiles(strStage);
        std::fprintf(stderr, "quorvane-cli: cannot move %s in: %s\n", MANIFEST_NAME, std::strerror(nError));
        const int nExit = Finish();
        return nExit ? nExit : EXIT_FAILED;
    }
    for (const ManifestEntry& e : old.entries) {
        const bool bKept = std::any_of(m.entries.begin(), m.entries.end(),
                                       [&](const ManifestEntry& n) { return n.strFile == e.strFile; });
        if (!bKept) flows::RemoveFile(strFolder + "/" + e.strFile);
    }
    flows::RemoveFolderAndFiles(strStage);
    m_json.Add("manifest", strManifest);
    m_ui.m_inputs.strResult += "\r\nSaved " + std::to_string(m.entries.size()) + " templates to " +
                               CFlows::FullPath(strFolder);
    return Finish();
}

int Cli::ReadBackupFolder(const std::string& strFolder, Manifest& m, bool* pbManifest)
{
    if (!IsDirectory(strFolder)) {
        std::fprintf(stderr, "quorvane-cli: %s is not a folder\n", strFolder.c_str());
        return EXIT_USAGE;
    }
    std::string strError;
    if (!ReadManifest(strFolder, m, pbManifest, strError)) {
        std::fprintf(stderr, "quorvane-cli: %s/%s: %s\n", strFolder.c_str(), MANIFEST_NAME, strError.c_str());
        return EXIT_USAGE;
    }
    return 0;
}

std::string Cli::ModuleMismatch(const Manifest& m, const std::vector<uint8_t>* pProbe)
{
    CCommunication& comm = m_flows.m_comm;
    char sz[160];
    if (m.nCapacity > 0) {
        // Slots exist up to the capacity and no further.
        int nOccupied = 0;
        const bool bLastExists = comm.GetStatus(static_cast<uint16_t>(m.nCapacity), &nOccupied) == 0;
        const bool bBeyondExists = m.nCapacity < 0xFFFF &&
                                   comm.GetStatus(static_cast<uint16_t>(m.nCapacity + 1), &nOccupied) == 0;
        if (!bLastExists || bBeyondExists) {
            std::snprintf(sz, sizeof sz, "the module's capacity is not the backup's (%d)", m.nCapacity);
            return sz;
        }
    }
    if (pProbe) {
        // A module takes only templates of its own size into a RAM buffer.
        const std::vector<uint8_t>& bytes = *pProbe;
        const int nResult = comm.DownTemplate(0, bytes.data(), static_cast<int>(bytes.size()));
        if (nResult == RES_INVALID_TEMPLATE_DATA || nResult == RES_INVALID_PARAMETER) {
            std::snprintf(sz, sizeof sz, "the module refuses templates of %d bytes, the backup's size",
                          static_cast<int>(bytes.size()));
            return sz;
        }
    }
    return {};
}

int Cli::Restore(const std::vector<std::string>& a)
{
    std::string strFolder;
    bool bVerify = false, bForce = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--verify") bVerify = true;
        else if (a[i] == "--force") bForce = true;
        else if (strFolder.empty()) strFolder = a[i];
        else return Usage("restore DIR [--verify] [--force]");
    }
    if (strFolder.empty()) return Usage("restore DIR [--verify] [--force]");
    Manifest m;
    bool bManifest = false;
    if (int n = ReadBackupFolder(strFolder, m, &bManifest)) return n;
    if (!bManifest) {
        if (int n = Connect()) return n;
        m_flows.m_bVerifyRestore = bVerify;
        m_ui.m_paths = {strFolder};
        m_flows.OnDownMultiTemplate();
        return Finish();
    }

    // Every file is checked against the manifest before anything is sent.
    std::vector<CFlows::BulkRestoreItem> items;
    std::vector<FlowSkip> refused;
    int nHighest = 0;
    for (const ManifestEntry& e : m.entries) {
        // Read once: the bytes checked are the bytes sent.
        CFlows::BulkRestoreItem item{strFolder + "/" + e.strFile, e.nSlot, true, {}};
        std::string strWhy;
        const std::string strReal = flows::ResolveInsideFolder(strFolder, item.strPath, strWhy);
        item.abBytes.resize(TEMPLATE_BUFFER_SIZE);
        size_t nRead = 0;
        errno = 0;
        if (strReal.empty()) {
            refused.push_back({e.nSlot, e.strFile, strWhy});
            continue;
        }
        switch (flows::ReadWholeFile(strReal, item.abBytes.data(), item.abBytes.size(), &nRead, true)) {
        case flows::FileStatus::Ok: break;
        case flows::FileStatus::TooLarge: strWhy = "too large"; break;
        case flows::FileStatus::OpenFailed: strWhy = errno ? std::strerror(errno) : "not a regular file"; break;
        default: strWhy = "cannot be read whole"; break;
        }
        item.abBytes.resize(nRead);
        if (!strWhy.empty())
            refused.push_back({e.nSlot, e.strFile, strWhy});
        else if (static_cast<long long>(nRead) != e.nSize || Sha256Hex(item.abBytes.data(), nRead) != e.strSha256)
            refused.push_back({e.nSlot, e.strFile, "damaged: its SHA-256 is not the manifest's"});
        else
            items.push_back(std::move(item));
        nHighest = std::max(nHighest, e.nSlot);
    }
    if (nHighest > m_opt.nCapacity) {
        std::fprintf(stderr, "quorvane-cli: %s/%s: slot %d is beyond the capacity of %d; nothing restored\n",
                     strFolder.c_str(), MANIFEST_NAME, nHighest, m_opt.nCapacity);
        return EXIT_USAGE;
    }
    if (int n = Connect()) return n;
    if (nHighest > 0) {
        // The module itself must have every slot named, whatever --force says.
        int nOccupied = 0;
        const int nResult = m_flows.m_comm.GetStatus(static_cast<uint16_t>(nHighest), &nOccupied);
        if (nResult == RES_COMM_FAIL) return Emit(false, nResult, ResultText(nResult), EXIT_LINK);
        if (nResult) {
            std::fprintf(stderr, "quorvane-cli: the module has no slot %d (%s); nothing restored\n", nHighest,
                         ResultText(nResult).c_str());
            return Emit(false, nResult, "", EXIT_USAGE);
        }
    }
    if (!bForce) {
        const std::string strWhy = ModuleMismatch(m, items.empty() ? nullptr : &items.front().abBytes);
        if (!strWhy.empty()) {
            std::fprintf(stderr, "quorvane-cli: %s; nothing restored (--force restores anyway)\n", strWhy.c_str());
            return Emit(false, 0, "", EXIT_USAGE);
        }
    }
    m_json.Add("manifest", strFolder + "/" + MANIFEST_NAME);
    m_flows.m_bVerifyRestore = bVerify;
    m_flows.RestoreToSlots(strFolder, items, refused);
    return Finish();
}

int Cli::Diff(const std::string& strFolder)
{
    Manifest m;
    bool bManifest = false;
    if (int n = ReadBackupFolder(strFolder, m, &bManifest)) return n;
    // The slots of the folder: the manifest's, else the NNNN.fpt names a backup gives.
    std::vector<CFlows::BulkRestoreItem> items;
    if (bManifest) {
        for (const ManifestEntry& e : m.entries) items.push_back({strFolder + "/" + e.strFile, e.nSlot, false, {}});
    } else {
        for (const std::string& strPath : CFlows::ListTemplateFiles(strFolder)) {
            const std::string strName = strPath.substr(strPath.rfind('/') + 1);
            long long n = 0;
            if (strName.size() == 8 && strName.compare(4, 4, ".fpt") == 0 && ParseInt(strName.substr(0, 4), 1, 9999, &n))
                items.push_back({strPath, static_cast<int>(n), false, {}});
        }
    }
    if (int n = Connect()) return n;
    m_flows.CompareWithFiles(strFolder, items);
    const FlowReport& r = m_flows.LastReport();
    std::vector<int> onModule, onlyFolder, different;
    for (const FlowSkip& d : r.differences)
        (d.strReason == "module" ? onModule : d.strReason == "folder" ? onlyFolder : different).push_back(d.nSlot);
    m_json.Add("only_module", onModule);
    m_json.Add("only_folder", onlyFolder);
    m_json.Add("different", different);
    return Finish();
}

int Cli::Scan(const std::vector<std::string>& a)
{
    bool bAll = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--all") bAll = true;
        else return Usage("scan [--all]");
    }
    if (m_opt.bUsb) return Usage("scan looks on serial ports only");
    std::vector<std::string> ports;
    if (!m_opt.strPort.empty()) ports.push_back(m_opt.strPort);
    else
        for (const PortEntry& p : ListSerialPorts()) ports.push_back(p.strPath);

    // The usual rate first, then the rest of the table.
    std::vector<int> order{4};
    for (int i = 0; i < 8; ++i)
        if (i != 4) order.push_back(i);
    std::vector<JsonObject> found;
    for (const std::string& strPort : ports) {
        for (int nBaud : order) {
            if (InterruptCount() > 0) break;
            if (!m_opt.bQuiet && !m_opt.bJson)
                std::fprintf(stderr, "%s at %u...\n", strPort.c_str(), BAUD_RATE_TABLE[nBaud]);
            CCommunication comm;
            if (comm.Connect(COMM_MODE_SERIAL, strPort, nBaud, 0, 0) != 0) break;  // the port itself fails
            uint32_t dwId = 0;
            const bool bAnswered = comm.TestConnection() == 0;
            const bool bId = bAnswered && comm.GetParam(0, &dwId) == 0;
            comm.Disconnect();
            if (!bAnswered) continue;
            JsonObject o;
            o.Add("port", strPort);
            o.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[nBaud]));
            if (bId) o.Add("device_id", static_cast<long long>(dwId));
            found.push_back(o);
            if (!m_opt.bJson) {
                if (bId) std::printf("%s baud %u device id %u\n", strPort.c_str(), BAUD_RATE_TABLE[nBaud], dwId);
                else std::printf("%s baud %u (device id not read)\n", strPort.c_str(), BAUD_RATE_TABLE[nBaud]);
            }
            break;  // one module a port
        }
        if (!found.empty() && !bAll) break;
    }
    m_json.Add("found", found);
    if (found.empty()) {
        const std::string strText = "No module answered on " + std::to_string(ports.size()) + " port(s)";
        if (!m_opt.bJson) std::fprintf(stderr, "%s\n", strText.c_str());
        return Emit(false, 0, m_opt.bJson ? strText : "", EXIT_FAILED);
    }
    if (m_opt.bJson) return Emit(true, 0, "", EXIT_OK);
    std::fflush(stdout);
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
    if (c == "scan") return Scan(a);
    if (c == "keygen") return Keygen(a);
    if (c == "test") {
        if (a.size() != 1) return Usage("test takes no arguments");
        if (int n = Connect()) return n;
        // The dialog's line for a link that answered, unless Connect left one of its own.
        const std::string& strText = m_ui.m_inputs.strResult;
        return Emit(true, 0, strText.empty() ? "Result : Success" : strText, EXIT_OK);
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
                if (!CheckImageFile(f, ENROLL_IMAGE_SLOT_SIZE, false)) return m_nBadInputExit;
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
        if (!CheckTemplateFile(a[1])) return m_nBadInputExit;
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
    if (c == "backup") {
        if (a.size() != 2) return Usage("backup DIR");
        return Backup(a[1]);
    }
    if (c == "restore") return Restore(a);
    if (c == "diff") {
        if (a.size() != 2) return Usage("diff DIR");
        return Diff(a[1]);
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
        if (!CheckFirmwareFile(a[1])) return m_nBadInputExit;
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
    // Before anything else: the core reads it as it starts up.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--trace") == 0) CliSetEnv("QUORVANE_TRACE", "1");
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
        } else if (s == "--trace") {
            // taken above
        } else {
            opt.args.push_back(s);
        }
    }
    if (opt.args.empty()) return Usage("no command given");

    InstallInterruptHandlers();
    Cli cli(opt);
    const int nExit = cli.Run();
    cli.Close();
    // Closed by a signal: say so, unless the work was done all the same.
    return nExit != EXIT_OK && SignalExitStatus() ? SignalExitStatus() : nExit;
}
