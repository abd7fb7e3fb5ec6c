// The dialog's start-up (process start to the dialog on screen) against
// starting a process that does nothing, and one stretched draw of a module
// image in the finger view against an unscaled one, all in the same run.
// Goals: start-up under 400 ms, a stretched draw under 2 ms.
#include <benchmark/benchmark.h>

#include <cstdio>

#ifdef QUORVANE_WITH_APP  // set where the dialog is built (src/app)

#include <QApplication>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FingerWnd.h"

// Measures child processes and widget draws with Google Benchmark, then prints two ratios. SpawnMs
// does the timing for both process benchmarks, which pass its result on as manual time;
// BM_FingerDraw leaves the timing to the library. RatioReporter notes the results on their way to
// the console, and main reads them back by name prefix for the closing lines. The environment has
// to be set before QApplication is built and before a child starts, since both take their settings
// from it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_strRuntimeDir;

// Starts argv[0] and times it until its output holds strUntil (or it exits,
// when strUntil is empty). Negative on failure.
double SpawnMs(const std::vector<std::string>& args, const std::string& strUntil)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Its warnings would only clutter the table.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    // The clock starts before the spawn, so creating the process is part of the figure.
    const Clock::time_point t0 = Clock::now();
    pid_t pid = -1;
    const int nSpawn = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would never report end of file after
    // the child exits.
    close(fds[1]);
    if (nSpawn != 0) {
        close(fds[0]);
        return -1;
    }
    std::string strOut;
    double dMs = -1;
    char buf[256];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        strOut.append(buf, static_cast<size_t>(n));
        // The whole output so far is searched, so a marker split over two reads, "sho" and then
        // "wn", is still found.
        if (!strUntil.empty() && strOut.find(strUntil) != std::string::npos) {
            dMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
    }
    close(fds[0]);
    int nStatus = 0;
    // With a marker the time is already taken here. Waiting still matters: the next dialog must
    // not start while this one holds the one-instance lock.
    waitpid(pid, &nStatus, 0);
    // Without a marker the time runs until the child is reaped. Any exit code counts; death by a
    // signal leaves -1.
    if (strUntil.empty() && WIFEXITED(nStatus))
        dMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return dMs;
}

void BM_SpawnTrue(benchmark::State& state)
{
    for (auto _ : state) {
        const double dMs = SpawnMs({"/bin/true"}, "");
        if (dMs < 0) {
            state.SkipWithError("cannot start /bin/true");
            break;
        }
        // SetIterationTime wants seconds: 250 ms goes in as 0.25.
        state.SetIterationTime(dMs / 1e3);
    }
}

void BM_AppStartToShown(benchmark::State& state)
{
    for (auto _ : state) {
        const double dMs = SpawnMs({QUORVANE_APP_PATH, "--quit-after-show"}, "shown\n");
        if (dMs < 0) {
            state.SkipWithError("the dialog did not show");
            break;
        }
        state.SetIterationTime(dMs / 1e3);
    }
}

// Rows of 256 bytes, with values that wrap at 256: x=10, y=4 gives (100 + 12) >> 2 = 28, while
// x=255, y=359 gives 16525, stored as 141.
std::vector<uint8_t> ModuleImage()
{
    std::vector<uint8_t> px(256 * 360);
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 256; ++x) px[static_cast<size_t>(y) * 256 + x] = static_cast<uint8_t>((x * x + y * 3) >> 2);
    return px;
}

void BM_FingerDraw(benchmark::State& state, bool bStretch)
{
    CFingerWnd wnd;
    wnd.resize(wnd.sizeHint());  // the frame the dialog gives it
    wnd.show();
    // Exposure arrives as an event, so the loop has to process events to see it; after five
    // seconds it gives up.
    const Clock::time_point tEnd = Clock::now() + std::chrono::seconds(5);
    while (!(wnd.windowHandle() && wnd.windowHandle()->isExposed()) && Clock::now() < tEnd)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!wnd.windowHandle() || !wnd.windowHandle()->isExposed()) {
        state.SkipWithError("view not exposed");
        return;
    }
    const std::vector<uint8_t> px = ModuleImage();
    wnd.SetImage(px.data(), 256, 360, bStretch);
    for (auto _ : state) wnd.DrawImage(bStretch);
    state.counters["frame_w"] = wnd.width();
    state.counters["frame_h"] = wnd.height();
}

// Prints the usual table and also keeps the real time of successful runs in milliseconds, leaving
// out aggregates and failed runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& vRuns) override
    {
        // The multipliers are units per second: 1500 us becomes 1500 * 1e3 / 1e6 = 1.5 ms.
        for (const Run& r : vRuns)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_mapMs[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                    benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(vRuns);
    }
    // Matches by prefix because the library appends settings to the name, as in
    // SpawnTrue/iterations:20/manual_time. Returns -1 if the benchmark was filtered out or failed.
    double Ms(const std::string& strPrefix) const
    {
        for (const auto& [strName, dMs] : m_mapMs)
            if (strName.rfind(strPrefix, 0) == 0) return dMs;
        return -1;
    }

private:
    std::map<std::string, double> m_mapMs;
};

}  // namespace

int main(int argc, char** argv)
{
    // A display is not needed; without one the dialog starts offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Each started dialog takes the one-instance lock: keep it off the user's.
    char szDir[] = "/tmp/bench_app_XXXXXX";
    if (!mkdtemp(szDir)) return 1;
    g_strRuntimeDir = szDir;
    setenv("XDG_RUNTIME_DIR", szDir, 1);
    // The dialogs it closes save their settings: not into the user's own.
    setenv("XDG_CONFIG_HOME", szDir, 1);

    // QApplication removes the options it knows from argv, so the benchmark library's check for
    // unknown arguments does not trip over them.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Manual time makes the library use what SpawnMs returned, which leaves out the wait for a
    // dialog to close.
    benchmark::RegisterBenchmark("SpawnTrue", BM_SpawnTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
    benchmark::RegisterBenchmark("AppStartToShown", BM_AppStartToShown)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
    benchmark::RegisterBenchmark("FingerDraw/natural", BM_FingerDraw, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FingerDraw/stretched", BM_FingerDraw, true)->Unit(benchmark::kMicrosecond);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double dTrue = reporter.Ms("SpawnTrue"), dStart = reporter.Ms("AppStartToShown");
    const double dNatural = reporter.Ms("FingerDraw/natural"), dStretch = reporter.Ms("FingerDraw/stretched");
    std::printf("\n");
    // Ms gives -1 for a missing result, so a filtered run prints no ratio, and the divisor is
    // above zero.
    if (dTrue > 0 && dStart > 0)
        std::printf("start to shown  %8.1f ms = %6.1fx an empty process (%.2f ms); goal under 400 ms: %s\n", dStart,
                    dStart / dTrue, dTrue, dStart < 400 ? "met" : "MISSED");
    if (dNatural > 0 && dStretch > 0)
        std::printf("stretched draw  %8.3f ms = %6.2fx an unscaled draw (%.3f ms); goal under 2 ms: %s\n", dStretch,
                    dStretch / dNatural, dNatural, dStretch < 2 ? "met" : "MISSED");
    rmdir(szDir);
    return 0;
}

#else

int main()
{
    std::puts("bench_app_start: the dialog is not part of this build (QUORVANE_BUILD_APP=OFF)");
    return 0;
}

#endif
