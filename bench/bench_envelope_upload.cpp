// What the envelope costs the host's CPU: one full image upload from
// quorvane-sim over its pseudo-terminal at 921,600 baud (paced like a real
// line), plain and enveloped, in user + system CPU time of this process.
// Prints the ratio at the end; the wire time is the same either way up to the
// envelope's own extra bytes, so the ratio is what the private-key work adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BenchSim.h"
#include "crypt/HostKeyFile.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"

namespace {

// A host key with its primes in a private folder, named by QUORVANE_HOST_KEY.
class HostKey {
public:
    HostKey()
    {
        char sz[] = "/tmp/quorvane-bench-key-XXXXXX";
        if (!::mkdtemp(sz)) return;
        m_strDir = sz;
        std::string strError;
        const std::string strPath = m_strDir + "/host-key";
        if (CreateHostKeyFile(strPath, false, strError)) ::setenv("QUORVANE_HOST_KEY", strPath.c_str(), 1);
    }
    ~HostKey()
    {
        std::error_code ec;
        if (!m_strDir.empty()) std::filesystem::remove_all(m_strDir, ec);
    }

private:
    std::string m_strDir;
};

double CpuSeconds()
{
    rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The least CPU time of one upload, plain [0] and enveloped [1]: other load
// on the machine only adds wake-ups.
double g_adBest[2] = {0, 0};

// arg: 0 plain, 1 enveloped. Reports the CPU time per upload as the
// iteration time.
void BM_ImageUploadCpu(benchmark::State& state)
{
    const bool bEnvelope = state.range(0) != 0;
    HostKey key;
    Sim sim({"--manual", "--pace", "--seed", "1"});
    CCommunication comm;
    if (!sim.Ok() || comm.Connect(COMM_MODE_SERIAL, sim.Pty(), 7, 0, 1) != 0)
        return state.SkipWithError("no simulator");
    std::string strReason;
    if (bEnvelope && !RunKeyExchange(comm, strReason)) return state.SkipWithError(("key exchange: " + strReason).c_str());
    if (!bEnvelope) comm.SetEnvelopeOn(false);
    std::vector<uint8_t> buf(100000);
    int w = 0, h = 0;
    double dBest = 1e9;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        if (comm.UpImage(0, buf.data(), &w, &h, 100000) != 0) return state.SkipWithError("upload failed");
        const double d = CpuSeconds() - t0;
        state.SetIterationTime(d);
        dBest = std::min(dBest, d);
    }
    g_adBest[bEnvelope ? 1 : 0] = dBest;
    state.counters["width"] = w;
    state.counters["height"] = h;
    comm.SetEnvelopeOn(false);
    comm.Disconnect();
}
BENCHMARK(BM_ImageUploadCpu)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"envelope"})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_adBest[0] > 0 && g_adBest[1] > 0)
        std::printf("Image upload host CPU time (best of 8), envelope on / off = %.2f (%.1f ms / %.1f ms; report only)\n",
                    g_adBest[1] / g_adBest[0], g_adBest[1] * 1e3, g_adBest[0] * 1e3);
    // The plain upload's own CPU time moves with how the bytes happen to
    // arrive (more or fewer wake-ups), so the difference is the steadier figure.
    if (g_adBest[0] > 0 && g_adBest[1] > 0)
        std::printf("  the envelope's own cost: %.1f ms of CPU per image\n", (g_adBest[1] - g_adBest[0]) * 1e3);
    return 0;
}
