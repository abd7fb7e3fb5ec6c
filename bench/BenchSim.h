// quorvane-sim for the length of a benchmark: started on a pseudo-terminal,
// reached through its control socket, stopped with the benchmark.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "serial/PortList.h"

// Forks and execs the simulator with a pipe as its standard output. The constructor blocks until
// it has read the first output line, taken as the pseudo-terminal's name, then finds the control
// socket by the child's pid. A failed pipe, fork or exec shows only in Ok(), so callers test that
// before using Pty() or Control().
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
            // If the parent died before prctl took effect, no death signal will come; a changed
            // parent pid reveals that case.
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
        // The 15 seconds apply to each byte, not to the whole line. End of file, when the child
        // exits early, also ends the loop.
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') m_strPty += c;
        ::close(fds[0]);
        for (const auto& a : ListSimulators())
            if (a.nPid == m_pid) m_strCtl = a.strControl;
    }
    ~Sim()
    {
        // With m_pid at -1, kill would signal every process the user may signal.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool Ok() const { return !m_strPty.empty() && !m_strCtl.empty(); }
    const std::string& Pty() const { return m_strPty; }

    // Returns what arrives until the other end closes, or an empty string if connecting or writing
    // fails.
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
