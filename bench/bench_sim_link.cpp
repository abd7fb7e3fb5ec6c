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

#include "protocol/Communication.h"
#include "serial/PortList.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    bool Ok() const { return !m_strPty.empty() && !m_strCtl.empty(); }
    const std::string& Pty() const { return m_strPty; }

    std::string Control(const std::string& strLine) const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_strCtl.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::string reply;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string out = strLine + "\n";
            if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
                char buf[512];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
            }
        }
        if (fd >= 0) ::close(fd);
        return reply;
    }

private:
    pid_t m_pid = -1;
    std::string m_strPty, m_strCtl;
};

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
