#include "RunProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ProcessResult RunProcess(const std::vector<std::string>& argv, int nTimeoutMs,
                         const std::vector<std::string>& env,
                         std::function<int(const std::string& strOut)> onOutput)
{
    ProcessResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& e : env) envStrings.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.strErr = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }

    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    bool bOutOpen = true, bErrOpen = true, bSignalled = false;
    while (bOutOpen || bErrOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.bTimedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd pfds[2] = {{bOutOpen ? out[0] : -1, POLLIN, 0}, {bErrOpen ? err[0] : -1, POLLIN, 0}};
        if (::poll(pfds, 2, static_cast<int>(std::min<long long>(left.count(), 100))) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? bOutOpen : bErrOpen) = false;
                continue;
            }
            (i == 0 ? result.strOut : result.strErr).append(buf, static_cast<size_t>(n));
        }
        if (onOutput && !bSignalled) {
            if (int nSignal = onOutput(result.strOut)) {
                ::kill(pid, nSignal);
                bSignalled = true;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.nExit = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.nExit = 128 + WTERMSIG(status);
    return result;
}

extern char** environ;

pid_t SpawnLogged(std::vector<std::string> argv, const std::string& strLog)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}
