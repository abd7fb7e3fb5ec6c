#include "CliOptions.h"

#include <cstdlib>
#include <cstring>
#include <quorvane/Module.h>

#include "CliPlatform.h"
#include "QuorvaneVersion.h"

namespace {

const char* kUsage =
    "usage: quorvane-cli [link options] COMMAND [ARGS]\n"
    "\n"
    "link options:\n"
    "  -p, --port PATH         serial device (default: $QUORVANE_PORT); given more than once, the\n"
    "                          command runs on every port at once (see below)\n"
    "      --all-ports         every listed serial port (and running simulator) on which a module\n"
    "                          answers the connection test at --baud and --device-id\n"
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
    "several modules (--port twice or more, --all-ports): one thread per module, every line of\n"
    "output prefixed by its port, then a table of port, result and time (with --json one object\n"
    "per module, with its \"port\"); no progress bar. backup DIR puts each module's backup in\n"
    "DIR/PORT (/dev/pts/3 -> DIR/pts-3). Not for ports, scan, keygen, image capture, template get\n"
    "(one output file) or --usb. A tray on a production line: quorvane-cli --all-ports restore lib --verify\n"
    "\n"
    "exit status: 0 success, 1 refused or failed (also a backup or restore that skipped anything),\n"
    "             2 bad usage or input, 3 no link, no valid answer or no encrypted link for --secure,\n"
    "             130 a second Ctrl-C, 143 SIGTERM; with several modules the highest of theirs\n";

}  // namespace

int Usage(CliOutput& out, const std::string& strWhy)
{
    out.Err("quorvane-cli: " + strWhy + "\n(see quorvane-cli --help)");
    return EXIT_USAGE;
}

int BaudIndexOf(long long nRate)
{
    if (nRate < 0 || nRate > 0xFFFFFFFFLL) return -1;
    return quorvane::baudRateValue(static_cast<uint32_t>(nRate)) - 1;
}

bool ParseOptions(int argc, char** argv, Options& opt, int* pnExit)
{
    CliOutput& out = CliOutput::Plain();
    // Before anything else: the core reads it as it starts up.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--trace") == 0) CliSetEnv("QUORVANE_TRACE", "1");
    if (const char* psz = std::getenv("QUORVANE_PORT")) opt.strPort = psz;
    auto stop = [&](int nExit) {
        *pnExit = nExit;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        const char* pszMissing = nullptr;
        auto value = [&](const char* pszName) -> const char* {
            if (i + 1 >= argc) {
                pszMissing = pszName;
                return nullptr;
            }
            return argv[++i];
        };
        long long n = 0;
        if (s == "-h" || s == "--help") {
            out.Out(std::string(kUsage, std::strlen(kUsage) - 1));
            return stop(EXIT_OK);
        } else if (s == "--version") {
            out.Out(QUORVANE_VERSION_LINE);
            return stop(EXIT_OK);
        } else if (s == "-p" || s == "--port") {
            if (const char* v = value("--port")) opt.ports.push_back(v);
        } else if (s == "--all-ports") {
            opt.bAllPorts = true;
        } else if (s == "-b" || s == "--baud") {
            if (const char* v = value("--baud")) {
                opt.nBaudIndex = quorvane::parseDecimal(v, 0, 100000000, &n) ? BaudIndexOf(n) : -1;
                if (opt.nBaudIndex < 0) return stop(Usage(out, std::string("unsupported baud rate ") + v));
            }
        } else if (s == "--usb") {
            opt.bUsb = true;
        } else if (s == "-d" || s == "--device-id") {
            if (const char* v = value("--device-id")) {
                if (!quorvane::parseDecimal(v, 0, 255, &n)) return stop(Usage(out, "--device-id takes 0 to 255"));
                opt.nDeviceId = static_cast<int>(n);
            }
        } else if (s == "--capacity") {
            if (const char* v = value("--capacity")) {
                if (!quorvane::parseDecimal(v, 0, 100000, &n) || (n != 500 && n != 3000))
                    return stop(Usage(out, "--capacity takes 500 or 3000"));
                opt.nCapacity = static_cast<int>(n);
            }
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
        if (pszMissing) return stop(Usage(out, std::string(pszMissing) + " needs a value"));
    }
    if (!opt.ports.empty()) opt.strPort = opt.ports.back();
    if (opt.args.empty()) return stop(Usage(out, "no command given"));
    return true;
}
