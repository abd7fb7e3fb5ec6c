#include "TerminalProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ProcessResult RunOnTerminal(const std::vector<std::string>& argvIn, const std::vector<std::string>& env,
                            std::function<int(const std::string& strErr)> onErr, int nTimeoutMs)
{
    ProcessResult result;
    const int fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int out[2] = {-1, -1};
    if (fdMaster < 0 || ::grantpt(fdMaster) != 0 || ::unlockpt(fdMaster) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        if (fdMaster >= 0) ::close(fdMaster);
        result.strErr = "no terminal";
        return result;
    }
    const int fdSlave = ::open(::ptsname(fdMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fdSlave, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUORVANE_PORT=", 14) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<std::string> args = argvIn;
    std::vector<char*> envp, argv;
    for (auto& e : envStrings) envp.push_back(e.data());
    for (auto& a : args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (fdSlave >= 0) ::close(fdSlave);
    ::close(out[1]);
    if (rc == 0) {
        // The terminal reads EIO once the program and its terminal are gone.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        bool abOpen[2] = {true, true}, bSignalled = false;
        while ((abOpen[0] || abOpen[1]) && std::chrono::steady_clock::now() < tEnd) {
            pollfd pfds[2] = {{abOpen[0] ? out[0] : -1, POLLIN, 0}, {abOpen[1] ? fdMaster : -1, POLLIN, 0}};
            ::poll(pfds, 2, 100);
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
                if (n <= 0) abOpen[i] = false;
                else (i == 0 ? result.strOut : result.strErr).append(buf, static_cast<size_t>(n));
            }
            if (onErr && !bSignalled) {
                if (const int nSignal = onErr(result.strErr)) {
                    ::kill(pid, nSignal);
                    bSignalled = true;
                }
            }
        }
        result.bTimedOut = abOpen[0] || abOpen[1];
        if (result.bTimedOut) ::kill(pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    } else {
        result.strErr = std::string("spawn failed: ") + std::strerror(rc);
    }
    ::close(out[0]);
    ::close(fdMaster);
    return result;
}

std::vector<std::string> ShownLines(const std::string& strTerminal)
{
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart < strTerminal.size()) {
        size_t nEnd = strTerminal.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strTerminal.size();
        std::string s = strTerminal.substr(nStart, nEnd - nStart);
        // The terminal ends a line with \r\n; a \r before that only returns the cursor.
        while (!s.empty() && s.back() == '\r') s.pop_back();
        const size_t nCr = s.rfind('\r');
        lines.push_back(nCr == std::string::npos ? s : s.substr(nCr + 1));
        nStart = nEnd + 1;
    }
    return lines;
}
