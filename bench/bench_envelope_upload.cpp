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

#include "crypt/HostKeyFile.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "serial/PortList.h"

namespace {

// One simulator for the length of a benchmark.
class Sim {
public:
    explicit Sim(std::vector<std::string> args)
    {
        args.insert(args.begin(), QUORVANE_SIM_PATH);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') m_strPty += c;
        ::close(fds[0]);
        for (const auto& a : ListSimulators())
            if (a.nPid == m_pid) m_strCtl = a.strControl;
    }
    ~Sim()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool Ok() const { return !m_strPty.empty(); }
    const std::string& Pty() const { return m_strPty; }
    const std::string& Ctl() const { return m_strCtl; }

private:
    pid_t m_pid = -1;
    std::string m_strPty, m_strCtl;
};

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
    if (!bEnvelope) SetEnvelopeOn(false);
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
    SetEnvelopeOn(false);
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
