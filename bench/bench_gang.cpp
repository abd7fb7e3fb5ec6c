// A tray of modules provisioned at once: quorvane-cli --port ... --port ...
// backup and restore --verify of 200 templates onto 1, 4 and 8 simulators at
// 921,600 baud, the simulators pacing their bytes at the line's rate.
// Reported: the time of each run and the ratio of 8 modules to 1.
// Goal: at most 1.3 for each (the host is never the bottleneck).
// QUORVANE_BENCH_TEMPLATES may ask for fewer templates, for a quick look.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const int TEMPLATES = [] {
    const char* psz = std::getenv("QUORVANE_BENCH_TEMPLATES");
    const int n = psz ? std::atoi(psz) : 0;
    return n > 0 && n <= 3000 ? n : 200;
}();
constexpr int MAX_MODULES = 8;

// quorvane-cli with its output thrown away; its exit status.
int RunCli(std::vector<std::string> args)
{
    args.insert(args.begin(), {QUORVANE_CLI_PATH, "--baud", "921600", "--quiet"});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    int nStatus = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &nStatus, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// The simulators and the library every run restores.
struct Tray {
    std::string strTop, strLib;
    std::vector<std::unique_ptr<Sim>> sims;
    std::string strError;

    Tray()
    {
        char szDir[] = "/tmp/quorvane-bench-gang-XXXXXX";
        if (!::mkdtemp(szDir)) {
            strError = "mkdtemp";
            return;
        }
        strTop = szDir;
        strLib = strTop + "/lib";
        for (int i = 0; i < MAX_MODULES; ++i) {
            sims.push_back(std::make_unique<Sim>(std::vector<std::string>{"--seed", std::to_string(i + 1), "--pace"}));
            if (!sims.back()->Ok()) {
                strError = "quorvane-sim did not start";
                return;
            }
        }
        // The library: the first module's store, filled by the simulator itself.
        for (int nSlot = 1; nSlot <= TEMPLATES; ++nSlot) {
            const std::string strReply =
                sims[0]->Control("store " + std::to_string(nSlot) + " " + std::to_string(nSlot % 10 + 1));
            if (strReply.rfind("ok", 0) != 0) {
                strError = "store: " + strReply;
                return;
            }
        }
        if (RunCli({"--port", sims[0]->Pty(), "backup", strLib}) != 0) strError = "backup of the library failed";
    }

    ~Tray()
    {
        sims.clear();
        if (!strTop.empty())
            ::nftw(strTop.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 8,
                   FTW_DEPTH | FTW_PHYS);
    }

    std::vector<std::string> Ports(int nModules) const
    {
        std::vector<std::string> args;
        for (int i = 0; i < nModules; ++i) {
            args.push_back("--port");
            args.push_back(sims[static_cast<size_t>(i)]->Pty());
        }
        return args;
    }
};

Tray& TheTray()
{
    static Tray tray;
    return tray;
}

// Seconds of each run, by what and how many modules.
std::map<std::string, std::map<int, double>>& Times()
{
    static std::map<std::string, std::map<int, double>> times;
    return times;
}

void Measure(benchmark::State& state, const std::string& strWhat, const std::vector<std::string>& command,
             const std::vector<std::string>& before)
{
    Tray& tray = TheTray();
    if (!tray.strError.empty()) {
        state.SkipWithError(tray.strError.c_str());
        return;
    }
    const int nModules = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> args = tray.Ports(nModules);
        if (!before.empty()) {
            std::vector<std::string> setup = args;
            setup.insert(setup.end(), before.begin(), before.end());
            // An empty module refuses to delete: that is fine too.
            if (RunCli(setup) > 1) {
                state.SkipWithError("setup failed");
                return;
            }
        }
        args.insert(args.end(), command.begin(), command.end());
        const auto t0 = Clock::now();
        const int nExit = RunCli(args);
        const double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (nExit != 0) {
            state.SkipWithError(("quorvane-cli exit " + std::to_string(nExit)).c_str());
            return;
        }
        state.SetIterationTime(dSeconds);
        Times()[strWhat][nModules] = dSeconds;
    }
    state.counters["templates"] = TEMPLATES;
    state.counters["modules"] = nModules;
}

// An empty store first, so that every run stores every template.
void BM_GangRestoreVerify(benchmark::State& state)
{
    Measure(state, "restore --verify", {"restore", TheTray().strLib, "--verify"}, {"delete", "--all"});
}

void BM_GangBackup(benchmark::State& state)
{
    Measure(state, "backup", {"backup", TheTray().strTop + "/tray"}, {});
}

}  // namespace

BENCHMARK(BM_GangRestoreVerify)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// After the restores: every module holds the library.
BENCHMARK(BM_GangBackup)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& what : Times()) {
        const auto& t = what.second;
        if (t.count(1) && t.count(MAX_MODULES))
            std::printf("%s: %d modules / 1 module = %.2f (goal: at most 1.3)\n", what.first.c_str(), MAX_MODULES,
                        t.at(MAX_MODULES) / t.at(1));
    }
    benchmark::Shutdown();
    return 0;
}
