// quorvane-sim: a virtual fingerprint module.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QuorvaneVersion.h"
#include "SimControl.h"
#include "SimMain.h"
#include "scsi/VirtualScsi.h"
#include "util/ParseInt.h"

namespace {

// Module, fingers and faults are the same everywhere; the front ends and how
// the simulator stops are each system's (SimMain*.cpp).
const char kModuleUsage[] =
    "Module:\n"
    "  --device-id N          module id, 1..255 (default 1); packets addressed\n"
    "                         to 0 reach every module\n"
    "  --capacity N           template slots: 500 or 3000 (default 3000)\n"
    "  --template-size N      bytes in a template, 384..2048 (default 498);\n"
    "                         1024 and up travel in chunks\n"
    "  --serial TEXT          serial number, up to 16 characters\n"
    "  --calibration-ms MS    how long sensor calibration takes (default 3000)\n"
    "  --seed N               repeatable presses (default: new ones each run)\n"
    "\n"
    "Fingers (numbered from 1; each has its own ridge pattern):\n"
    "  --finger N             the finger auto mode presses (default 1)\n"
    "  --manual               no automatic presses: `ctl press N`, `ctl lift`\n"
    "  --place-delay MS       auto mode: a finger lands this long after the\n"
    "                         host starts asking for one (default 800)\n"
    "  --lift-delay MS        auto mode: and leaves this long after it was\n"
    "                         captured (default 400)\n"
    "  --bad-quality N        the first N templates fail with bad quality\n"
    "\n";
const char kFaultUsage[] =
    "Faults (also armable at run time with `ctl fault ...`):\n"
    "  --fault-drop N[:OFFSET]      drop a byte of the Nth answer packet\n"
    "  --fault-corrupt N[:OFFSET]   flip a byte of the Nth answer packet\n"
    "  --fault-delay MS[:COUNT]     answer MS late (COUNT commands, 0: all)\n"
    "  --fault-result CODE:RESULT[:COUNT]\n"
    "                               answer command CODE with result RESULT\n"
    "  --silent                     answer nothing\n"
    "\n"
    "  -h, --help             this text\n"
    "  --version              the version\n";

[[noreturn]] void BadUsage(const std::string& strWhat)
{
    std::fprintf(stderr, "quorvane-sim: %s\nTry 'quorvane-sim --help'.\n", strWhat.c_str());
    std::exit(2);
}

long Number(const std::string& strOpt, const std::string& s, long lo, long hi)
{
    long long v = 0;
    if (!ParseInt(s, lo, hi, &v, IntSyntax::CLiteral))
        BadUsage(strOpt + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + s + "'");
    return static_cast<long>(v);
}

std::vector<std::string> SplitColons(const std::string& s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t c = s.find(':', start);
        parts.push_back(s.substr(start, c - start));
        if (c == std::string::npos) return parts;
        start = c + 1;
    }
}

// A port, or 127.0.0.1:PORT: the simulator never listens on another address.
uint16_t LoopbackPort(const std::string& strOpt, std::string v)
{
    const size_t nColon = v.rfind(':');
    if (nColon != std::string::npos) {
        if (v.substr(0, nColon) != "127.0.0.1" && v.substr(0, nColon) != "localhost")
            BadUsage(strOpt + " listens on 127.0.0.1 only, not '" + v.substr(0, nColon) + "'");
        v = v.substr(nColon + 1);
    }
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stol(v) > 65535)
        BadUsage(strOpt + " takes a port number, 0 to 65535");
    return static_cast<uint16_t>(std::stol(v));
}

SimMainOptions Parse(int argc, char** argv)
{
    SimMainOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        bool bHasValue = false;
        const size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            v = a.substr(eq + 1);
            a = a.substr(0, eq);
            bHasValue = true;
        }
        auto value = [&]() -> std::string {
            if (bHasValue) return v;
            if (i + 1 >= argc) BadUsage(a + " needs a value");
            return argv[++i];
        };
        auto flag = [&]() {
            if (bHasValue) BadUsage(a + " takes no value");
        };
        if (a == "-h" || a == "--help") {
            flag();
            std::fputs(SimIntroUsage(), stdout);
            std::fputs(kModuleUsage, stdout);
            std::fputs(SimFrontEndUsage(), stdout);
            std::fputs(kFaultUsage, stdout);
            std::exit(0);
        } else if (a == "--version") {
            flag();
            std::puts(QUORVANE_VERSION_LINE);
            std::exit(0);
        } else if (a == "--device-id") {
            o.sim.nDeviceId = static_cast<int>(Number(a, value(), 1, 255));
        } else if (a == "--capacity") {
            const long n = Number(a, value(), 1, 100000);
            if (n != 500 && n != 3000) BadUsage("--capacity is 500 or 3000");
            o.sim.nCapacity = static_cast<int>(n);
        } else if (a == "--template-size") {
            o.sim.nTemplateSize = static_cast<int>(Number(a, value(), TEMPLATE_MIN_SIZE, TEMPLATE_MAX_SIZE));
        } else if (a == "--serial") {
            o.sim.strSerial = value();
            if (o.sim.strSerial.size() > 16) BadUsage("--serial takes at most 16 characters");
        } else if (a == "--calibration-ms") {
            o.sim.nCalibrationMs = static_cast<int>(Number(a, value(), 0, 600000));
        } else if (a == "--seed") {
            o.sim.nSeed = static_cast<uint64_t>(Number(a, value(), 1, 0x7FFFFFFFL));
        } else if (a == "--finger") {
            o.sim.nFinger = static_cast<int>(Number(a, value(), 1, 1000000));
        } else if (a == "--manual") {
            flag();
            o.sim.bAuto = false;
        } else if (a == "--place-delay") {
            o.sim.nPlaceDelayMs = static_cast<int>(Number(a, value(), 0, 600000));
        } else if (a == "--lift-delay") {
            o.sim.nLiftDelayMs = static_cast<int>(Number(a, value(), 0, 600000));
        } else if (a == "--bad-quality") {
            o.sim.nBadQuality = static_cast<int>(Number(a, value(), 0, 1000000));
        } else if (a == "--pace") {
            flag();
            o.bPace = true;
        } else if (a == "--strict-baud") {
            flag();
            o.bStrictBaud = true;
        } else if (a == "--ctl") {
            o.strCtl = value();
        } else if (a == "--usb-socket") {
            o.strUsbSocket = value();
        } else if (a == "--usb-tcp") {
            o.bUsbTcp = true;
            o.wUsbTcpPort = LoopbackPort(a, value());
        } else if (a == "--ctl-tcp") {
            o.bCtlTcp = true;
            o.wCtlTcpPort = LoopbackPort(a, value());
        } else if (a == "--secret-file") {
            o.strSecretFile = value();
            if (o.strSecretFile.empty()) BadUsage("--secret-file needs a path");
        } else if (a == "--silent") {
            flag();
            o.sim.faults.bSilent = true;
        } else if (a == "--fault-drop" || a == "--fault-corrupt" || a == "--fault-delay" || a == "--fault-result") {
            std::vector<std::string> args = SplitColons(value());
            args.insert(args.begin(), a.substr(8));
            const std::string strError = ApplyFault(&o.sim.faults, args);
            if (!strError.empty()) BadUsage(a + ": " + strError);
        } else {
            BadUsage("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    return o;
}

}  // namespace

bool PrepareTcpSecret(const SimMainOptions& opt, std::string* pstrSecret, CSimSecretFile* pExtra)
{
    if (!opt.bUsbTcp && !opt.bCtlTcp) return true;
    std::string strError;
    if (!NewVirtualDriveSecret(pstrSecret)) {
        std::fprintf(stderr, "quorvane-sim: the system's random source gave no secret for the TCP clients\n");
        return false;
    }
    if (!opt.strSecretFile.empty() && !pExtra->Write(opt.strSecretFile, *pstrSecret, false, &strError)) {
        std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        return false;
    }
    return true;
}

void AnnounceTcpSecret(const std::string& strDrive, const std::string& strControl, const CSimSecretFile& extra)
{
    std::string strFiles;
    for (const std::string& s : {strDrive, strControl, extra.Path()})
        if (!s.empty()) strFiles += (strFiles.empty() ? "" : ", ") + s;
    if (!strFiles.empty())
        std::fprintf(stderr, "quorvane-sim: TCP clients present the secret kept in %s\n", strFiles.c_str());
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return RunControlClient(argc - 2, argv + 2);
    const SimMainOptions opt = Parse(argc, argv);
    if (!opt.strUsbSocket.empty() && opt.bUsbTcp) BadUsage("--usb-socket and --usb-tcp exclude each other");
    if (!opt.strSecretFile.empty() && !opt.bUsbTcp && !opt.bCtlTcp)
        BadUsage("--secret-file is for the TCP clients of --usb-tcp or --ctl-tcp");
    return RunSimulator(opt);
}
