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
    "  -p, --port PATH       serial device (default: $QUORVANE_PORT); given more\n"
    "                        than once, the command runs on every port at once\n"
    "                        (see below)\n"
    "      --all-ports       every listed serial port (and running simulator) on\n"
    "                        which a module answers the connection test at --baud\n"
    "                        and --device-id\n"
    "  -b, --baud RATE       one of 9600 19200 38400 57600 115200 230400 460800\n"
    "                        921600 (default 115200)\n"
    "      --usb             use the USB drive transport instead of the serial port\n"
    "  -d, --device-id N     destination device id, 0 to 255 (default 0)\n"
    "      --capacity N      template capacity, 500 or 3000 (default: the\n"
    "                        module's own); refused at connection when the module\n"
    "                        has fewer slots\n"
    "      --timeout SECONDS each finger wait (enroll's presses and lifts, verify,\n"
    "                        identify, verify-template, image capture) ends after\n"
    "                        this long without a finger, as Ctrl-C ends it, with\n"
    "                        exit status 1 (default: no limit)\n"
    "      --secure          run the key exchange at connection and use the\n"
    "                        encrypted envelope\n"
    "      --json            print one JSON object per command instead of text\n"
    "  -q, --quiet           no progress output (a bar on stderr when it is a\n"
    "                        terminal: share done, rate measured, and over serial\n"
    "                        the time left at the baud rate)\n"
    "      --trace           developer trace on stderr: every packet in and out,\n"
    "                        serial port events (the same as QUORVANE_TRACE=1)\n"
    "  -h, --help / --version\n"
    "\n"
    "commands:\n"
    "  ports                 list serial ports and simulators (and, with --usb,\n"
    "                        module drives)\n"
    "  scan [--all]          find a module on --port (or every listed port): each\n"
    "                        baud rate with device id 0; prints port, baud and the\n"
    "                        module's device id\n"
    "  test                  connection test\n"
    "  enroll ID [--count N]\n"
    "                        live enrollment with N presses (1-10, default 3)\n"
    "  enroll ID --image FILE...\n"
    "                        enrollment from BMP images (one press per file)\n"
    "  verify ID             live finger against slot ID (1:1)\n"
    "  identify [--repeat]   live finger against all slots; --repeat until Ctrl-C\n"
    "  identify --template FILE.fpt\n"
    "                        a template file against all slots\n"
    "  identify --image FILE [--raw-size WxH]\n"
    "                        a BMP or raw (.raw, default 256x360) image against all\n"
    "                        slots\n"
    "  verify-template FILE.fpt\n"
    "                        live finger against a template file\n"
    "  finger                is a finger on the sensor\n"
    "  count | empty-id | broken | list\n"
    "                        store queries over slots 1..capacity\n"
    "  status ID\n"
    "  delete ID | delete --all\n"
    "  template get ID -o FILE.fpt\n"
    "                        a slot's template into a file\n"
    "  template put ID FILE.fpt\n"
    "                        a template file into a slot\n"
    "  backup DIR            every used slot into DIR/NNNN.fpt (DIR is created if\n"
    "                        missing), described by DIR/manifest.json (module,\n"
    "                        sizes, SHA-256 of each file)\n"
    "  restore DIR [--verify] [--force] [--replace]\n"
    "                        with a manifest: each file into the slot it names,\n"
    "                        after checking its SHA-256; refused when the module's\n"
    "                        capacity or template size differs, unless --force.\n"
    "                        Without: every .fpt file into slots from 1.\n"
    "                        --verify reads every stored slot back and compares\n"
    "                        Only into empty slots: a used one stops it. --replace\n"
    "                        makes the module hold exactly the backup: slots it\n"
    "                        lacks deleted (last), differing ones rewritten, each\n"
    "                        read back\n"
    "  diff DIR              the module's templates against a backup folder: slots\n"
    "                        only on the module, only in the folder, and different\n"
    "                        (exit 1 unless equal)\n"
    "  image capture [--quarter] -o FILE.bmp\n"
    "  param get NAME | param set NAME VALUE\n"
    "                        NAME: device-id security-level duplication-check\n"
    "                        baudrate auto-learn\n"
    "  sn get | sn set TEXT\n"
    "  rtc get | rtc set [YYYY-MM-DDTHH:MM:SS]\n"
    "                        (default: now)\n"
    "  standby | adjust-sensor | upgrade FILE\n"
    "  keygen [-o FILE] [--force]\n"
    "                        write a new host key pair for --secure (owner-only\n"
    "                        file)\n"
    "\n"
    "several modules (--port twice or more, --all-ports): one thread per module,\n"
    "every line of output prefixed by its port, then a table of port, result and\n"
    "time (with --json one object per module, with its \"port\"); for progress,\n"
    "a line per module at each quarter of a transfer instead of a bar.\n"
    "backup DIR puts each module's backup in DIR/PORT (/dev/pts/3 -> DIR/pts-3).\n"
    "Not for ports, scan, keygen, image capture, template get (one output file) or\n"
    "--usb. A tray on a production line:\n"
    "  quorvane-cli --all-ports restore lib --verify\n"
    "\n"
    "exit status: 0 success, 1 refused or failed (also a backup or restore that\n"
    "             skipped anything, and a finger wait past --timeout), 2 bad\n"
    "             usage or input (also a --capacity the module does not have),\n"
    "             3 no link, no valid answer or no encrypted link for --secure,\n"
    "             130 a second Ctrl-C, 143 SIGTERM; with several modules the\n"
    "             highest of theirs\n";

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
                opt.bCapacityGiven = true;
            }
        } else if (s == "--timeout") {
            if (const char* v = value("--timeout")) {
                char* pszEnd = nullptr;
                const double d = std::strtod(v, &pszEnd);
                if (pszEnd == v || *pszEnd || !(d > 0) || d > 86400)
                    return stop(Usage(out, "--timeout takes seconds, above 0 and at most 86400"));
                opt.nTimeoutMs = static_cast<long long>(d * 1000 + 0.5);
                if (opt.nTimeoutMs < 1) opt.nTimeoutMs = 1;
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
