// quorvane-sim: a virtual fingerprint module on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "QuorvaneVersion.h"
#include "SimControl.h"
#include "SimLoop.h"
#include "SimModule.h"
#include "SimPty.h"
#include "SimVirtualDrive.h"

namespace {

const char kUsage[] =
    "usage: quorvane-sim [OPTIONS]\n"
    "       quorvane-sim ctl [--ctl SOCKET | --pid PID] COMMAND...\n"
    "\n"
    "A virtual fingerprint module. It opens a pseudo-terminal, prints the\n"
    "terminal's path on the first line of its output and answers the host's\n"
    "packets there until SIGINT, SIGTERM or SIGHUP. Hosts find it in their port\n"
    "lists; `quorvane-sim ctl` drives it while it runs (`quorvane-sim ctl help`).\n"
    "\n"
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
    "\n"
    "Line and control:\n"
    "  --pace                 answer no faster than the line's baud rate\n"
    "  --strict-baud          ignore what the host sends at another rate than the module's\n"
    "                         (10 bits a byte, the rate the host set)\n"
    "  --ctl PATH             control socket (default: next to the advert)\n"
    "  --usb-socket PATH      also be a USB drive, reached over this unix socket\n"
    "                         (hosts set QUORVANE_VIRTUAL_USB to it)\n"
    "  --usb-tcp PORT         also be a USB drive on 127.0.0.1:PORT (0: a free\n"
    "                         port; its address follows the pty on stdout)\n"
    "\n"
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

struct Options {
    SimOptions sim;
    bool bPace = false;
    bool bStrictBaud = false;
    std::string strCtl;
    std::string strUsbSocket;
    bool bUsbTcp = false;
    uint16_t wUsbTcpPort = 0;
};

[[noreturn]] void BadUsage(const std::string& strWhat)
{
    std::fprintf(stderr, "quorvane-sim: %s\nTry 'quorvane-sim --help'.\n", strWhat.c_str());
    std::exit(2);
}

long Number(const std::string& strOpt, const std::string& s, long lo, long hi)
{
    char* end = nullptr;
    errno = 0;
    const long v = s.empty() ? 0 : std::strtol(s.c_str(), &end, 0);
    if (s.empty() || errno || *end || v < lo || v > hi)
        BadUsage(strOpt + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + s + "'");
    return v;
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

Options Parse(int argc, char** argv)
{
    Options o;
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
            std::fputs(kUsage, stdout);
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
            // A port, or 127.0.0.1:PORT; the drive never listens on another address.
            std::string v = value();
            const size_t nColon = v.rfind(':');
            if (nColon != std::string::npos) {
                if (v.substr(0, nColon) != "127.0.0.1" && v.substr(0, nColon) != "localhost")
                    BadUsage("--usb-tcp listens on 127.0.0.1 only, not '" + v.substr(0, nColon) + "'");
                v = v.substr(nColon + 1);
            }
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stol(v) > 65535)
                BadUsage("--usb-tcp takes a port number, 0 to 65535");
            o.bUsbTcp = true;
            o.wUsbTcpPort = static_cast<uint16_t>(std::stol(v));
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

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return RunControlClient(argc - 2, argv + 2);
    const Options opt = Parse(argc, argv);

    // Signals arrive as readable data, so stopping runs the destructors that
    // take the advert and the socket away.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);  // its terminal went away
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int fdSignal = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fdSignal < 0) {
        std::perror("quorvane-sim: signalfd");
        return 1;
    }

    CSimLoop loop;
    loop.Watch(fdSignal, POLLIN, [&](short) { loop.Stop(); });
    CSimModule module(opt.sim);
    CSimPty pty(module, loop, opt.bPace);
    pty.SetStrictBaud(opt.bStrictBaud);
    std::string strError;
    if (!pty.Open(&strError)) {
        std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        return 1;
    }
    CSimControlServer control(module, loop);
    if (!control.Open(opt.strCtl, pty.Path(), &strError)) {
        std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        return 1;
    }
    std::unique_ptr<CSimVirtualDrive> usb;
    if (!opt.strUsbSocket.empty() && opt.bUsbTcp) BadUsage("--usb-socket and --usb-tcp exclude each other");
    if (!opt.strUsbSocket.empty() || opt.bUsbTcp) {
        usb = std::make_unique<CSimVirtualDrive>(module, loop);
        if (opt.bUsbTcp ? !usb->OpenTcp(opt.wUsbTcpPort, &strError) : !usb->Open(opt.strUsbSocket, &strError)) {
            std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
            return 1;
        }
    }
    std::printf("%s\n", pty.Path().c_str());
    if (usb && opt.bUsbTcp) std::printf("%s\n", usb->SocketPath().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "quorvane-sim: module %d on %s, control socket %s\n", module.DeviceId(),
                 pty.Path().c_str(), control.SocketPath().c_str());
    if (usb) std::fprintf(stderr, "quorvane-sim: USB drive on %s\n", usb->SocketPath().c_str());

    const bool bOk = loop.Run();
    ::close(fdSignal);
    return bOk ? 0 : 1;
}
