// quorvane-cli told to end while a wait on the link cannot finish: the
// simulator is frozen mid-exchange, then SIGTERM or two Ctrl-Cs arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Folders.h"
#include "SimProcess.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(std::vector<std::string> args, const std::string& strEnv, const std::string& strLog)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    if (!strEnv.empty()) env.push_back(strEnv);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct Case {
    const char* name;
    bool bUsb;
    std::vector<int> signals;  // sent 200 ms apart
    int nExit;
};

class CliStop : public ::testing::TestWithParam<Case> {};

TEST_P(CliStop, EndsPromptlyWithoutAPartialFile)
{
    const Case& c = GetParam();
    char szDir[] = "/tmp/quorvane-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string strDir = szDir, strOut = strDir + "/out", strSocket = strDir + "/usb.sock";
    ASSERT_EQ(::mkdir(strOut.c_str(), 0700), 0);

    SimProcess sim({"--manual", "--usb-socket", strSocket});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    std::vector<std::string> args{QUORVANE_CLI_PATH};
    if (c.bUsb) {
        args.push_back("--usb");
    } else {
        args.push_back("--port");
        args.push_back(sim.PtyPath());
    }
    for (const char* psz : {"image", "capture", "-o"}) args.push_back(psz);
    args.push_back(strOut + "/finger.bmp");
    const pid_t pid = Spawn(args, c.bUsb ? "QUORVANE_VIRTUAL_USB=" + strSocket : "", strDir + "/cli.log");
    ASSERT_GT(pid, 0);

    // Waiting for a finger; then the module stops answering in the middle of an exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(sim.Pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < c.signals.size(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(pid, c.signals[i]);
    }
    const auto t0 = Clock::now();
    int nStatus = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &nStatus, WNOHANG)) == 0 && Clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto waited = Clock::now() - t0;
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &nStatus, 0);
    }
    ::kill(sim.Pid(), SIGCONT);

    // A wait on the link allows 5 s; none of it is waited out.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 3000) << c.name;
    ASSERT_TRUE(WIFEXITED(nStatus)) << c.name;  // it cleaned up and ended itself
    EXPECT_EQ(WEXITSTATUS(nStatus), c.nExit) << c.name;
    EXPECT_TRUE(FolderEntries(strOut).empty()) << c.name;
    std::system(("rm -rf '" + strDir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SerialAndVirtualDrive, CliStop,
    ::testing::Values(Case{"serial, SIGTERM", false, {SIGTERM}, 128 + SIGTERM},
                      Case{"serial, two Ctrl-Cs", false, {SIGINT, SIGINT}, 128 + SIGINT},
                      Case{"virtual drive, SIGTERM", true, {SIGTERM}, 128 + SIGTERM},
                      Case{"virtual drive, two Ctrl-Cs", true, {SIGINT, SIGINT}, 128 + SIGINT}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.bUsb ? "VirtualDrive" : "Serial") +
               (info.param.signals.size() > 1 ? "TwoCtrlC" : "Sigterm");
    });

}  // namespace
