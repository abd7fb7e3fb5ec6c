// A finger wait while nobody touches the sensor: how often the host asks
// for an image, and how much of a core it spends doing so.
//  - paced:0 is the reference, asking again the moment an answer comes (as
//    the waits did before they were paced); paced:1 is the finger wait itself
//  - delay_ms: each answer that much late, as from a module busy capturing;
//    a module slower than the poll interval is asked as often as before
//  - press_to_capture: a finger placed during the wait, the time until the
//    wait has its capture (what the pacing may add to a capture)
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "BenchSim.h"
#include "module/Ops.h"
#include "protocol/Communication.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto WAIT = std::chrono::seconds(1);

double CpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The packets the simulator has answered.
long long Packets(const Sim& sim)
{
    const std::string s = sim.Control("status");
    const size_t n = s.find(" packets=");
    return n == std::string::npos ? -1 : std::stoll(s.substr(n + 9));
}

void BM_IdleWait(benchmark::State& state)
{
    const bool bPaced = state.range(0) != 0;
    const int nDelayMs = static_cast<int>(state.range(1));
    std::vector<std::string> args{"--manual"};
    if (nDelayMs) args.insert(args.end(), {"--fault-delay", std::to_string(nDelayMs) + ":0"});
    Sim sim(args);
    CCommunication comm;
    if (!sim.Ok() || comm.Connect(COMM_MODE_SERIAL, sim.Pty(), 4, 0, 1) != 0) return state.SkipWithError("no simulator");
    const long long nBefore = Packets(sim);
    double dWall = 0, dCpu = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = CpuSeconds();
        if (bPaced) {
            const int nResult =
                ops::CaptureFinger(comm, {}, false, std::chrono::duration_cast<std::chrono::milliseconds>(WAIT));
            if (nResult != ops::RESULT_TIMED_OUT) return state.SkipWithError("the wait did not run out");
        } else {
            while (Clock::now() - t0 < WAIT) {
                if (comm.GetImage() == 0) return state.SkipWithError("a finger came");
            }
        }
        dCpu += CpuSeconds() - c0;
        dWall += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const long long nAsked = Packets(sim) - nBefore;
    comm.Disconnect();
    state.counters["packets_per_s"] = static_cast<double>(nAsked) / dWall;
    state.counters["cpu_share"] = dCpu / dWall;
}
BENCHMARK(BM_IdleWait)
    ->ArgsProduct({{0, 1}, {0, 60}})
    ->ArgNames({"paced", "delay_ms"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_PressToCapture(benchmark::State& state)
{
    const bool bPaced = state.range(0) != 0;
    Sim sim({"--manual"});
    CCommunication comm;
    if (!sim.Ok() || comm.Connect(COMM_MODE_SERIAL, sim.Pty(), 4, 0, 1) != 0) return state.SkipWithError("no simulator");
    double dSum = 0;
    for (auto _ : state) {
        sim.Control("lift");
        Clock::time_point tPressed{};
        std::thread presser([&] {
            // Somewhere inside a poll interval, never on its edge.
            std::this_thread::sleep_for(std::chrono::milliseconds(137));
            sim.Control("press 1");
            tPressed = Clock::now();
        });
        int nResult;
        if (bPaced) {
            nResult = ops::CaptureFinger(comm, {}, false);
        } else {
            while ((nResult = comm.GetImage()) != 0 && nResult != RES_COMM_FAIL) {
            }
        }
        const auto tCaptured = Clock::now();
        presser.join();
        if (nResult) return state.SkipWithError("no capture");
        dSum += std::chrono::duration<double, std::milli>(tCaptured - tPressed).count();
    }
    comm.Disconnect();
    state.counters["press_to_capture_ms"] = dSum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PressToCapture)->Arg(0)->Arg(1)->ArgNames({"paced"})->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
