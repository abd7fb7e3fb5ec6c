#include "CliGang.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <quorvane/Module.h>

#include "Cli.h"
#include "CliPlatform.h"

namespace {

struct GangRun {
    std::string strPort;
    int nExit = EXIT_OK;
    double dSeconds = 0;
};

// The listed ports on which a module answers the connection test. Probed all
// at once: a port with nothing behind it costs a whole answer time-out.
std::vector<std::string> PortsWithModule(const Options& opt, size_t* pnListed)
{
    std::vector<std::string> listed;
    for (const quorvane::SerialPortInfo& p : quorvane::listSerialPorts())
        if (p.present) listed.push_back(p.path);
    *pnListed = listed.size();
    std::unique_ptr<bool[]> answered(new bool[listed.size()]());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < listed.size(); ++i) {
        threads.emplace_back([&, i] {
            // A port that is busy or silent is no module of ours: nothing to tell.
            CliOutput::SetCurrent(nullptr);
            quorvane::OpenOptions o;
            o.port = listed[i];
            o.baud = quorvane::baudRates()[opt.nBaudIndex];
            o.deviceId = static_cast<uint8_t>(opt.nDeviceId);
            try {
                quorvane::Module::open(o);
                answered[i] = true;
            } catch (const quorvane::Error&) {
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::string> found;
    for (size_t i = 0; i < listed.size(); ++i)
        if (answered[i]) found.push_back(listed[i]);
    return found;
}

// A module's own folder inside a backup folder: its port without "/dev/",
// "/dev/pts/3" -> "pts-3", "COM3" -> "COM3".
std::string PortFolderName(const std::string& strPort)
{
    std::string s = strPort.compare(0, 5, "/dev/") == 0 ? strPort.substr(5) : strPort;
    for (char& c : s)
        if (c == '/' || c == '\\' || c == ':') c = '-';
    while (!s.empty() && (s[0] == '-' || s[0] == '.')) s.erase(0, 1);
    return s.empty() ? "port" : s;
}

const char* ResultWord(int nExit)
{
    switch (nExit) {
    case EXIT_OK: return "ok";
    case EXIT_FAILED: return "failed";
    case EXIT_USAGE: return "bad input";
    case EXIT_LINK: return "no link";
    default: return "stopped";
    }
}

}  // namespace

bool IsGang(const Options& opt) { return opt.bAllPorts || opt.ports.size() > 1; }

int RunGang(const Options& opt)
{
    CliOutput& out = CliOutput::Plain();
    if (opt.bAllPorts && !opt.ports.empty()) return Usage(out, "--all-ports and --port exclude each other");
    if (opt.bUsb) return Usage(out, "--usb takes one module (one USB drive a process)");
    const std::string strRefusal = GangRefusal(opt.args);
    if (!strRefusal.empty()) return Usage(out, strRefusal);

    std::vector<std::string> ports = opt.ports;
    if (opt.bAllPorts) {
        size_t nListed = 0;
        ports = PortsWithModule(opt, &nListed);
        if (ports.empty()) {
            out.Err("quorvane-cli: no module answered on " + std::to_string(nListed) + " port(s) at " +
                    std::to_string(quorvane::baudRates()[opt.nBaudIndex]) + " baud");
            return EXIT_LINK;
        }
    } else {
        for (size_t i = 0; i < ports.size(); ++i)
            if (std::count(ports.begin(), ports.end(), ports[i]) > 1)
                return Usage(out, ports[i] + " is given twice");
    }
    if (opt.args[0] == "backup" && opt.args.size() == 2) {
        // Two ports that name one module folder would each overwrite the other's backup.
        for (size_t i = 0; i < ports.size(); ++i)
            for (size_t j = i + 1; j < ports.size(); ++j) {
                std::string a = PortFolderName(ports[i]), b = PortFolderName(ports[j]);
                std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
                std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
                if (a == b)
                    return Usage(out, ports[i] + " and " + ports[j] + " would both back up into " + opt.args[1] + "/" +
                                          PortFolderName(ports[i]));
            }
    }

    std::vector<GangRun> runs(ports.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
        runs[i].strPort = ports[i];
        threads.emplace_back([&opt, &run = runs[i]] {
            Options mine = opt;
            mine.strPort = run.strPort;
            mine.ports = {run.strPort};
            // Each module's backup is its own: one folder a module inside DIR.
            if (mine.args[0] == "backup" && mine.args.size() == 2)
                mine.args[1] += "/" + PortFolderName(run.strPort);
            CliOutput portOut(run.strPort);
            CliOutput::SetCurrent(&portOut);
            const auto tStart = std::chrono::steady_clock::now();
            {
                Cli cli(mine, portOut, true);
                run.nExit = cli.Run();
                cli.Close();
            }
            run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
            if (opt.bJson && portOut.JsonCount() == 0) {
                // Refused before the module was asked: the object says so all the same.
                JsonObject o;
                o.Add("port", run.strPort);
                o.Add("command", opt.args[0]);
                o.Add("ok", false);
                o.Add("exit", run.nExit);
                portOut.Json(o);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    // A run a signal ended says so, as one module's run would.
    if (const int nSignal = SignalExitStatus())
        for (GangRun& r : runs)
            if (r.nExit != EXIT_OK) r.nExit = nSignal;
    int nWorst = EXIT_OK;
    for (const GangRun& r : runs) nWorst = std::max(nWorst, r.nExit);
    if (!opt.bJson) {
        size_t nWidth = 4;
        for (const GangRun& r : runs) nWidth = std::max(nWidth, r.strPort.size());
        const int w = static_cast<int>(nWidth);
        std::string strTable = quorvane::format("%-*s  %-16s %8s", w, "PORT", "RESULT", "TIME");
        for (const GangRun& r : runs) {
            const std::string strResult =
                r.nExit == EXIT_OK ? "ok" : quorvane::format("%s (exit %d)", ResultWord(r.nExit), r.nExit);
            strTable += quorvane::format("\n%-*s  %-16s %6.1f s", w, r.strPort.c_str(), strResult.c_str(), r.dSeconds);
        }
        out.Out(strTable);
    }
    return nWorst;
}
