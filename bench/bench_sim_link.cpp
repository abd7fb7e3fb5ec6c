// quorvane-sim as the host sees it:
//  - a capture and a template made of it, round trip (the module's image and
//    template work plus two exchanges)
//  - a 1:N search over 1,000 stored templates
//  - paced answers: host elapsed time / wire time of the bytes moved (10 bits
//    a byte at the rate the host set); 1.0 is a perfect line, below 1.0 would
//    mean the pacing runs fast
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BenchSim.h"
#include "protocol/Communication.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_CaptureAndGenerate(benchmark::State& state)
{
    Sim sim({"--manual"});
    CCommunication comm;
    if (!sim.Ok() || comm.Connect(COMM_MODE_SERIAL, sim.Pty(), 7, 0, 1) != 0) return state.SkipWithError("no simulator");
    // new_finger 1: every round a finger never pressed before, whose ridge
    // pattern is built first (the dearer case).
    int nFinger = 1;
    for (auto _ : state) {
        state.PauseTiming();
        if (state.range(0)) ++nFinger;
        sim.Control("press " + std::to_string(nFinger));
        state.ResumeTiming();
        if (comm.GetImage() != 0 || comm.Generate(0) != 0) return state.SkipWithError("capture failed");
    }
    comm.Disconnect();
}
BENCHMARK(BM_CaptureAndGenerate)->Arg(0)->Arg(1)->ArgNames({"new_finger"})->Unit(benchmark::kMillisecond);

void BM_Search1000(benchmark::State& state)
{
    Sim sim({"--manual"});
    CCommunication comm;
    if (!sim.Ok() || comm.Connect(COMM_MODE_SERIAL, sim.Pty(), 7, 0, 1) != 0) return state.SkipWithError("no simulator");
    for (int i = 1; i <= 1000; ++i) sim.Control("store " + std::to_string(i) + " " + std::to_string(i % 50 + 2));
    sim.Control("press 1");  // not among the stored fingers: every slot is compared
    if (comm.GetImage() != 0 || comm.Generate(0) != 0) return state.SkipWithError("capture failed");
    for (auto _ : state) {
        int nId = 0, nLearn = 0;
        if (comm.Search(0, 1, 1000, &nId, &nLearn) != RES_IDENTIFY_NG) return state.SkipWithError("search");
    }
    comm.Disconnect();
}
BENCHMARK(BM_Search1000)->Unit(benchmark::kMillisecond);

// arg 0: baud index; arg 1: 0 a 1,500-byte template (4 data packets), 1 a quarter image.
void BM_PacedUpload(benchmark::State& state)
{
    Sim sim({"--manual", "--pace", "--template-size", "1500"});
    CCommunication comm;
    const int nBaudIndex = static_cast<int>(state.range(0));
    if (!sim.Ok() || comm.Connect(COMM_MODE_SERIAL, sim.Pty(), nBaudIndex, 0, 1) != 0)
        return state.SkipWithError("no simulator");
    sim.Control("press 1");
    if (comm.GetImage() != 0 || comm.Generate(0) != 0) return state.SkipWithError("capture failed");
    std::vector<uint8_t> buf(100000);
    double dHost = 0, dWire = 0;
    for (auto _ : state) {
        int nSize = 0, w = 0, h = 0;
        size_t nBytes;
        const auto t0 = Clock::now();
        if (state.range(1) == 0) {
            if (comm.UpTemplate(0, buf.data(), &nSize, 2048) != 0) return state.SkipWithError("upload failed");
            nBytes = 26 + static_cast<size_t>(nSize) + 4 * 12;  // the response, then 4 data packets
        } else {
            if (comm.UpImage(1, buf.data(), &w, &h, 100000) != 0) return state.SkipWithError("upload failed");
            const size_t nPixels = static_cast<size_t>(w) * h;
            nBytes = 26 + nPixels + 14 * ((nPixels + 495) / 496);  // a chunk number and 12 bytes of frame each
        }
        const double dElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dElapsed);
        dHost += dElapsed;
        dWire += static_cast<double>(nBytes) * 10.0 / BAUD_RATE_TABLE[nBaudIndex];
    }
    state.counters["host_over_wire"] = dHost / dWire;
    comm.Disconnect();
}
BENCHMARK(BM_PacedUpload)
    ->Args({4, 0})
    ->Args({7, 0})
    ->Args({7, 1})
    ->ArgNames({"baud_index", "image"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
