#include "SimProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "serial/PortList.h"

#ifndef QUORVANE_SIM_PATH
#error "QUORVANE_SIM_PATH must name the built quorvane-sim"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Each test process has an advert folder of its own, set up before any test
// runs: a drive scan in the shared one would probe, and break, the virtual
// drives of the tests running beside it. The simulators, CLIs and scans the
// test starts all inherit it.
class OwnAdvertFolder {
public:
    OwnAdvertFolder()
    {
        char sz[] = "/tmp/quorvane-test-run-XXXXXX";
        if (!::mkdtemp(sz)) return;
        m_strDir = sz;
        m_pidOwner = ::getpid();
        ::setenv("XDG_RUNTIME_DIR", sz, 1);
    }
    ~OwnAdvertFolder()
    {
        // Not in a forked child that happens to exit normally.
        if (m_strDir.empty() || ::getpid() != m_pidOwner) return;
        ::nftw(m_strDir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string m_strDir;
    pid_t m_pidOwner = 0;
};
const OwnAdvertFolder g_ownAdvertFolder;

// The first line the child prints, within the time-out.
bool ReadFirstLine(int fd, std::string* pLine, int nTimeoutMs)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') {
            *pLine = line;
            return true;
        }
        line += c;
    }
}

}  // namespace

std::string SimControlLine(const std::string& strSocket, const std::string& strLine)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strSocket.empty() || strSocket.size() >= sizeof addr.sun_path) return "error: bad socket path";
    std::memcpy(addr.sun_path, strSocket.c_str(), strSocket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error: socket";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::string("error: connect: ") + std::strerror(errno);
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string out = strLine + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        ::close(fd);
        return "error: write";
    }
    std::string reply;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply.empty() ? "error: no reply" : reply;
}

SimProcess::SimProcess(const std::vector<std::string>& args, bool bQuickTimings)
{
    std::vector<std::string> all = {QUORVANE_SIM_PATH};
    if (bQuickTimings) all.insert(all.end(), {"--place-delay", "30", "--lift-delay", "30", "--calibration-ms", "200"});
    all.insert(all.end(), args.begin(), args.end());

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_strError = "pipe failed";
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_strError = "fork failed";
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return;
    }
    if (pid == 0) {
        // A test that dies without stopping its simulator takes it along.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    ::close(pipeFds[1]);
    std::string line;
    const bool bLine = ReadFirstLine(pipeFds[0], &line, 15000);
    ::close(pipeFds[0]);
    if (!bLine || line.empty()) {
        m_strError = "quorvane-sim printed no pty path";
        Stop();
        return;
    }
    for (const auto& a : ListSimulators())
        if (a.nPid == m_pid) m_strControl = a.strControl;
    if (m_strControl.empty()) {
        m_strError = "quorvane-sim left no advert";
        Stop();
        return;
    }
    m_strPty = line;
}

SimProcess::~SimProcess() { Stop(); }

std::string SimProcess::Control(const std::string& strCommand)
{
    if (m_strControl.empty()) return "error: not running";
    return SimControlLine(m_strControl, strCommand);
}

std::string SimProcess::Status(const std::string& strKey)
{
    std::istringstream in(Control("status"));
    for (std::string t; in >> t;) {
        if (t.compare(0, strKey.size() + 1, strKey + "=") == 0) return t.substr(strKey.size() + 1);
    }
    return "";
}

int SimProcess::Stop()
{
    if (m_pid <= 0) return m_nExit;
    ::kill(m_pid, SIGTERM);
    int nStatus = 0;
    const auto tEnd = Clock::now() + std::chrono::seconds(5);
    pid_t r;
    while ((r = ::waitpid(m_pid, &nStatus, WNOHANG)) == 0 && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &nStatus, 0);
        m_nExit = -1;
    } else {
        m_nExit = r > 0 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    m_pid = -1;
    m_strPty.clear();
    return m_nExit;
}
