// quorvane-sim as a program: its options, its advert in the port list, the
// `ctl` front end of its control channel, a clean stop, and a paced line.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "SimProcess.h"
#include "protocol/Communication.h"
#include "serial/PortList.h"

namespace {

using Clock = std::chrono::steady_clock;

// A failed pipe, a death by signal and a run cut off at the deadline all leave nExit at -1, which
// no test here expects, so each of them shows up as a failed status check.
struct SimRun {
    int nExit = -1;
    std::string strOut, strErr;
};

// Runs quorvane-sim to its end (for options that make it stop at once).
SimRun RunSim(const std::vector<std::string>& args)
{
    SimRun run;
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the new program. Only the dup2 copies on
    // stdout and stderr survive execv, so the reader sees end-of-file once the program lets go of
    // those two.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The strings must stay alive and unmoved until execv, so the pointers are taken only
        // after the last insert. If execv returns, the child leaves with 127, which differs from
        // the 0, 1 and 2 the tests look for.
        std::vector<std::string> all = {QUORVANE_SIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One deadline covers both the reading and the wait for the exit: a program that closes its
    // output after 9 seconds has one second left to end.
    const auto tEnd = Clock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int nOpen = 2;
    while (nOpen > 0 && Clock::now() < tEnd) {
        // Both pipes are served in turn, because a child blocked on a full stderr would never
        // finish if we waited on stdout alone. The 100 ms limit brings the loop back to check the
        // deadline.
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the
            // read below then returns 0 and retires it.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, and the cleanup after the loop uses the same
                // mark to avoid closing this one twice.
                fds[i].fd = -1;
                --nOpen;
                continue;
            }
            (i == 0 ? run.strOut : run.strErr).append(buf, static_cast<size_t>(n));
        }
    }
    // Only a run that hit the deadline still has pipes open here.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int nStatus = 0;
    pid_t r;
    // waitpid comes first in the condition, so the child is asked at least once even when the
    // reading used up all the time. A result of 0 means it is still running.
    while ((r = ::waitpid(pid, &nStatus, WNOHANG)) == 0 && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The child is killed and then reaped with a blocking wait, so neither a process nor a zombie
    // stays behind. The text read so far is kept for the failure message.
    if (r != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &nStatus, 0);
        return run;
    }
    run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return run;
}

// Writes the label only on an exact path match; otherwise the caller's string stays as it was.
// Pass null when only the presence matters.
bool Listed(const std::string& strPty, std::string* pstrLabel = nullptr)
{
    for (const auto& p : ListSerialPorts()) {
        if (p.strPath != strPty) continue;
        if (pstrLabel) *pstrLabel = p.strLabel;
        return true;
    }
    return false;
}

TEST(SimProgram, BadOptionsGiveACleanErrorAndStatus2)
{
    // The list mixes unknown words, a missing value, a value given to a plain switch, trailing
    // letters after a number, a serial of 17 characters and numbers that must be turned down. Both
    // the "--name value" and the "--name=value" spelling occur.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"stray"},
        {"--capacity", "700"},
        {"--template-size", "100"},
        {"--template-size", "4096"},
        {"--device-id", "0"},
        {"--device-id", "12x"},
        {"--finger"},
        {"--manual=1"},
        {"--serial", "0123456789ABCDEFG"},
        {"--fault-result", "0x20"},
        {"--fault-drop", "0"},
        {"--fault-delay=soon"},
    };
    for (const auto& args : cases) {
        const SimRun r = RunSim(args);
        // If the program took the option and went on running, RunSim would kill it at its deadline
        // and -1 would fail here.
        EXPECT_EQ(r.nExit, 2) << args[0];
        EXPECT_TRUE(r.strOut.empty()) << args[0];
        EXPECT_NE(r.strErr.find("quorvane-sim: "), std::string::npos) << args[0];
        EXPECT_NE(r.strErr.find("--help"), std::string::npos) << args[0];
    }
}

TEST(SimProgram, HelpDescribesEveryOption)
{
    const SimRun r = RunSim({"--help"});
    EXPECT_EQ(r.nExit, 0);
    // Plain substring searches: the help must name these words, but its wording and order are
    // free.
    for (const char* opt : {"--device-id", "--capacity", "--template-size", "--serial", "--calibration-ms", "--seed",
                            "--finger", "--manual", "--place-delay", "--lift-delay", "--bad-quality", "--pace", "--ctl",
                            "--fault-drop", "--fault-corrupt", "--fault-delay", "--fault-result", "--silent",
                            "--version", "ctl"})
        EXPECT_NE(r.strOut.find(opt), std::string::npos) << opt;
    const SimRun ctl = RunSim({"ctl", "--help"});
    EXPECT_EQ(ctl.nExit, 0);
    for (const char* cmd : {"press", "lift", "finger", "auto", "quality", "store", "break", "fault drop",
                            "fault corrupt", "fault delay", "fault silent", "fault result", "fault clear", "status"})
        EXPECT_NE(ctl.strOut.find(cmd), std::string::npos) << cmd;
}

TEST(SimProgram, AdvertisedWhileRunningAndGoneAfter)
{
    auto sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->Running()) << sim->Error();
    const std::string strDir = SimulatorAdvertDir();
    // The advert is a file named after the pid, so the test can find it without going through the
    // port list.
    const std::string strAdvert = strDir + "/" + std::to_string(sim->Pid());
    struct stat st;
    ASSERT_EQ(::stat(strDir.c_str(), &st), 0);
    // Compared as a whole, not masked for group and others: the owner's three bits must be set and
    // the other six clear.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(strAdvert.c_str(), &st), 0);
    SimulatorAdvert a;
    std::ifstream in(strAdvert);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The advert is read with the same parser the host code offers, and both paths in it must
    // agree with what the simulator reported at its start.
    ASSERT_TRUE(ParseSimulatorAdvert(text, &a));
    EXPECT_EQ(a.strPty, sim->PtyPath());
    EXPECT_EQ(a.strControl, sim->ControlPath());

    std::string strLabel;
    ASSERT_TRUE(Listed(sim->PtyPath(), &strLabel));
    EXPECT_EQ(strLabel, "quorvane-sim (pid " + std::to_string(sim->Pid()) + ")");

    // Noted while the simulator runs, because the checks after Stop still need them.
    const std::string strSocket = sim->ControlPath();
    const pid_t pid = sim->Pid();
    EXPECT_EQ(sim->Stop(), 0);
    // A stat that fails is the wanted result: both the advert and the socket must be gone by the
    // time Stop returns.
    EXPECT_NE(::stat(strAdvert.c_str(), &st), 0);
    EXPECT_NE(::stat(strSocket.c_str(), &st), 0);
    // Its pty number may already serve another simulator; its pid may not.
    for (const auto& p : ListSerialPorts())
        EXPECT_NE(p.strLabel, "quorvane-sim (pid " + std::to_string(pid) + ")");
}

// Ctrl-C, and the control channel's quit for scripts that cannot send one
// (the Windows demo), end the run as SIGTERM does.
TEST(SimProgram, InterruptAndQuitAlsoCleanUp)
{
    for (const char* how : {"SIGINT", "quit"}) {
        SCOPED_TRACE(how);
        SimProcess sim;
        ASSERT_TRUE(sim.Running()) << sim.Error();
        const std::string strAdvert = SimulatorAdvertDir() + "/" + std::to_string(sim.Pid());
        const std::string strSocket = sim.ControlPath();
        if (std::string(how) == "quit") EXPECT_EQ(sim.Control("quit"), "ok");
        else ASSERT_EQ(::kill(sim.Pid(), SIGINT), 0);
        // Neither a sent signal nor an "ok" answer proves that the cleanup is done, so the test
        // gives the advert up to five seconds to vanish. The checks after the loop decide,
        // whichever way it ended.
        const auto tEnd = Clock::now() + std::chrono::seconds(5);
        struct stat st;
        while (::stat(strAdvert.c_str(), &st) == 0 && Clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(::stat(strAdvert.c_str(), &st), 0);
        EXPECT_NE(::stat(strSocket.c_str(), &st), 0);
        // The process has ended on its own account here, and Stop must still report a clean exit.
        EXPECT_EQ(sim.Stop(), 0);
    }
}

TEST(SimProgram, StaleAdvertsAreIgnoredAndRemoved)
{
    // A pid that surely is dead: a child that has been reaped.
    const pid_t dead = ::fork();
    // _exit rather than exit, so the child doesn't flush the test program's copied buffers or run
    // its exit handlers.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string strDir = SimulatorAdvertDir();
    ::mkdir(strDir.c_str(), 0700);
    const std::string strStale = strDir + "/" + std::to_string(dead);
    {
        // The inner block closes the stream, so the advert is complete on disk before anything
        // lists it.
        std::ofstream out(strStale);
        out << "pty=/dev/pts/999\nctl=" << strDir << "/" << dead << ".sock\n";
    }
    // Checked before a new simulator starts: the listing has to pass over a dead pid by itself,
    // while the file may still be there.
    for (const auto& a : ListSimulators()) EXPECT_NE(a.nPid, dead);
    EXPECT_FALSE(Listed("/dev/pts/999"));

    SimProcess sim;  // a starting simulator tidies up after dead ones
    ASSERT_TRUE(sim.Running()) << sim.Error();
    struct stat st;
    EXPECT_NE(::stat(strStale.c_str(), &st), 0);
    ::unlink(strStale.c_str());
}

// The exit status of `ctl` tells three things apart: 0 for an "ok" answer, 1 for an "error" answer
// or a simulator that can't be reached, 2 for a command line without a command. Answers of both
// kinds go to stdout, while "cannot reach" goes to stderr.
TEST(SimProgram, ControlFromTheCommandLine)
{
    SimProcess sim({"--manual"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string strPid = std::to_string(sim.Pid());

    SimRun r = RunSim({"ctl", "--pid", strPid, "press", "5"});
    EXPECT_EQ(r.nExit, 0);
    EXPECT_EQ(r.strOut, "ok finger=5\n");
    r = RunSim({"ctl", "--ctl", sim.ControlPath(), "status"});
    EXPECT_EQ(r.nExit, 0);
    // The spaces on both sides make this match a whole field; "finger=50" would not pass for 5.
    EXPECT_NE(r.strOut.find(" finger=5 "), std::string::npos);
    r = RunSim({"ctl", "--pid", strPid, "break", "1"});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_EQ(r.strOut, "error slot 1 is empty\n");
    r = RunSim({"ctl", "--pid", strPid});
    EXPECT_EQ(r.nExit, 2);
    r = RunSim({"ctl", "--ctl", "/nonexistent/quorvane.sock", "status"});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.strErr.find("cannot reach"), std::string::npos);
    // Linux pids stay below 4194304, so no process can have this one.
    r = RunSim({"ctl", "--pid", "999999999", "status"});
    EXPECT_EQ(r.nExit, 1);

    // Control lines that are not commands.
    EXPECT_EQ(sim.Control(""), "error empty command");
    // Only the first six characters are compared, which leaves the rest of the message free to
    // change.
    EXPECT_EQ(sim.Control("press 0").substr(0, 6), "error ");
    EXPECT_EQ(sim.Control("store 3001").substr(0, 6), "error ");
    EXPECT_EQ(sim.Control(std::string(3000, 'x')).substr(0, 6), "error ");
}

TEST(SimProgram, ControlSocketWhereAsked)
{
    char szDir[] = "/tmp/quorvane-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string strSocket = std::string(szDir) + "/sim.sock";
    {
        // The block's end destroys sim before the socket is looked for. The rmdir after it also
        // needs the directory to be empty.
        SimProcess sim({"--ctl", strSocket});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        EXPECT_EQ(sim.ControlPath(), strSocket);
        EXPECT_EQ(SimControlLine(strSocket, "lift"), "ok");
    }
    struct stat st;
    EXPECT_NE(::stat(strSocket.c_str(), &st), 0);
    ::rmdir(szDir);
}

// A loopback port nobody listens on right now.
int FreeLoopbackPort()
{
    // sin_port is left at 0, so bind lets the kernel pick a free port and getsockname reads back
    // which one. Closing the socket frees the port for the simulator.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof sa;
    // Stays 0 when bind or getsockname fails, which the caller's ASSERT_GT catches.
    int nPort = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &nLen) == 0)
        nPort = ntohs(sa.sin_port);
    ::close(fd);
    return nPort;
}

// The control channel over loopback TCP, as Windows has no other: the same
// commands as the socket, and no address but the loopback one.
TEST(SimProgram, ControlOverLoopbackTcp)
{
    const int nPort = FreeLoopbackPort();
    ASSERT_GT(nPort, 0);
    const std::string strPort = std::to_string(nPort);
    SimProcess sim({"--manual", "--ctl-tcp", strPort});
    ASSERT_TRUE(sim.Running()) << sim.Error();

    SimRun r = RunSim({"ctl", "--tcp", strPort, "press", "4"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "ok finger=4\n");
    EXPECT_EQ(sim.Status("finger"), "4");
    r = RunSim({"ctl", "--tcp", strPort, "status"});
    EXPECT_NE(r.strOut.find(" finger=4 "), std::string::npos) << r.strOut;

    // Status 2 is the one BadOptionsGiveACleanErrorAndStatus2 expects, so the address has to be
    // turned down as a bad option.
    r = RunSim({"--ctl-tcp", "10.0.0.1:" + strPort});
    EXPECT_EQ(r.nExit, 2) << r.strErr;
}

// Only a lower bound: a paced answer cannot arrive before its bytes could
// have crossed the line. How close it comes is for the benchmark.
TEST(SimProgram, PacedAnswersTakeTheirWireTime)
{
    SimProcess sim({"--manual", "--pace"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim.PtyPath(), 0, 0, 1), 0);  // 9600 baud
    ASSERT_EQ(sim.Control("press 1"), "ok finger=1");
    ASSERT_EQ(comm.GetImage(), 0);
    ASSERT_EQ(comm.Generate(0), 0);
    std::vector<uint8_t> t(2048);
    int n = 0;
    // The clock starts after the capture and Generate, so only the template upload is timed.
    const auto t0 = Clock::now();
    ASSERT_EQ(comm.UpTemplate(0, t.data(), &n, 2048), 0);
    // The bound grows with the template: an n of 496 gives 26 + 496 + 12 = 534 bytes, or 5340
    // bits, which take 556250 microseconds at 9600 baud.
    const auto elapsed = Clock::now() - t0;
    // 26 + 508 bytes of 10 bits at 9600 baud.
    EXPECT_GE(elapsed, std::chrono::microseconds((26 + n + 12) * 10 * 1000000LL / 9600));
    comm.Disconnect();
}

}  // namespace
