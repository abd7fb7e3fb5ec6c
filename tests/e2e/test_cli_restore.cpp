// quorvane-cli restore into a used module, and told to end mid-restore: the
// module's duplication check is back as it was before the CLI goes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RunProcess.h"
#include "ScopedEnv.h"
#include "ScriptedUi.h"
#include "SimProcess.h"


namespace {

using Clock = std::chrono::steady_clock;

ProcessResult Cli(SimProcess& sim, std::vector<std::string> args)
{
    args.insert(args.begin(), {QUORVANE_CLI_PATH, "--port", sim.PtyPath()});
    return RunProcess(args);
}

// A module with three fingers in slots 2, 7 and 40, backed up into dir/lib.
struct Backup {
    Backup()
    {
        for (const char* psz : {"store 2 1", "store 7 2", "store 40 3"}) EXPECT_EQ(sim.Control(psz), "ok");
        const ProcessResult r = Cli(sim, {"backup", Lib()});
        EXPECT_EQ(r.nExit, 0) << r.strErr;
    }
    std::string Lib() const { return dir / "lib"; }
    TempDir dir;
    SimProcess sim;
};

std::string ReadText(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t Spawn(std::vector<std::string> args, const std::string& strLog) { return SpawnLogged(std::move(args), strLog); }

}  // namespace

TEST(CliRestore, ASecondRestoreSaysWhatToDoAndReplaceDoesIt)
{
    Backup b;
    ASSERT_TRUE(b.sim.Running()) << b.sim.Error();
    ProcessResult r = Cli(b.sim, {"restore", b.Lib()});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.strOut.find("Template of this ID Already Exist"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\nRestored 0 templates from "), std::string::npos) << r.strOut;
    EXPECT_NE(r.strErr.find("slot 2 is in use: delete it first (delete 2, or delete --all), or restore with --replace"),
              std::string::npos)
        << r.strErr;

    // Another module: slot 7 another finger, slot 5 the finger of slot 40, slot 9 one the backup lacks.
    SimProcess target;
    for (const char* psz : {"store 7 8", "store 5 3", "store 9 9"}) ASSERT_EQ(target.Control(psz), "ok");
    r = Cli(target, {"--json", "restore", b.Lib(), "--replace"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    for (const char* psz : {"\"count\":3", "\"verified\":3", "\"same\":0", "\"removed\":2"})
        EXPECT_NE(r.strOut.find(psz), std::string::npos) << psz << " in " << r.strOut;
    r = Cli(target, {"diff", b.Lib()});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Cli(target, {"--json", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[2,7,40]"), std::string::npos) << r.strOut;
    EXPECT_EQ(target.Status("dup_check"), "1");

    // The module that already holds the backup: nothing is stored again.
    r = Cli(b.sim, {"--json", "restore", b.Lib(), "--replace"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"same\":3"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"count\":0"), std::string::npos) << r.strOut;
}

// Without --json, --replace still says what it left alone and what it took away.
TEST(CliRestore, ReplaceNamesWhatItKeptAndRemovedInPlainText)
{
    Backup b;
    SimProcess target;
    // Slots 7 and 40 as backed up, slot 2 another finger, 5 and 9 more.
    for (const char* psz : {"store 5 3", "store 9 9"}) ASSERT_EQ(target.Control(psz), "ok");
    ASSERT_EQ(Cli(target, {"restore", b.Lib()}).nExit, 0);
    ASSERT_EQ(Cli(target, {"delete", "2"}).nExit, 0);
    ASSERT_EQ(target.Control("store 2 8"), "ok");
    ProcessResult r = Cli(target, {"restore", b.Lib(), "--replace"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    const size_t nAt = r.strOut.find("Restored 1 templates from ");
    ASSERT_NE(nAt, std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\nUnchanged : 2 templates\nRemoved : 2 templates\n  5\n  9", nAt), std::string::npos)
        << r.strOut;

    // Without --replace those lines are not there.
    r = Cli(b.sim, {"restore", b.Lib()});
    EXPECT_EQ(r.strOut.find("Unchanged"), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find("Removed"), std::string::npos) << r.strOut;
}

// Nothing answers the put-back either: the operator is told how to mend it.
TEST(CliRestore, AModuleGoneSilentLeavesTheCheckOffAndSaysSo)
{
    Backup b;
    SimProcess target;
    ASSERT_EQ(target.Control("fault store 7 silent"), "ok");
    const ProcessResult r = Cli(target, {"restore", b.Lib()});
    EXPECT_EQ(r.nExit, 3) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("the module's duplication check is left off; set it back with: quorvane-cli param set "
                            "duplication-check 1"),
              std::string::npos)
        << r.strErr;
    EXPECT_EQ(target.Status("dup_check"), "0");
}

struct StopCase {
    const char* name;
    std::vector<int> signals;  // sent 20 ms apart, within one wait on the module
    bool bUsb = false;         // through the virtual drive instead of the serial line
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class CliRestoreStop : public ::testing::TestWithParam<StopCase> {};

// The module answers slowly, so the signals land while the restore has the
// check off; the CLI sets it back before it honours them.
TEST_P(CliRestoreStop, SetsTheDuplicationCheckBackBeforeItEnds)
{
    const StopCase& c = GetParam();
    Backup b;
    const std::string strSocket = b.dir / "usb.sock";
    SimProcess target(c.bUsb ? std::vector<std::string>{"--usb-socket", strSocket} : std::vector<std::string>{});
    ASSERT_TRUE(target.Running()) << target.Error();
    ASSERT_EQ(target.Control("fault delay 300"), "ok");
    const ScopedEnv drive("QUORVANE_VIRTUAL_USB", c.bUsb ? strSocket.c_str() : nullptr);
    const pid_t pid =
        Spawn(c.bUsb ? std::vector<std::string>{QUORVANE_CLI_PATH, "--usb", "restore", b.Lib()}
                     : std::vector<std::string>{QUORVANE_CLI_PATH, "--port", target.PtyPath(), "restore", b.Lib()},
              b.dir / "cli.log");
    ASSERT_GT(pid, 0);

    const auto t0 = Clock::now();
    while (target.Status("dup_check") != "0" && Clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(target.Status("dup_check"), "0") << "the restore never turned the check off";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in the middle of a store
    for (size_t i = 0; i < c.signals.size(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid, c.signals[i]);
    }
    int nStatus = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &nStatus, WNOHANG)) == 0 && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &nStatus, 0);
    }
    ASSERT_TRUE(WIFEXITED(nStatus)) << c.name;
    EXPECT_EQ(WEXITSTATUS(nStatus), 128 + c.signals.back()) << c.name;
    EXPECT_EQ(target.Control("fault clear"), "ok");
    EXPECT_EQ(target.Status("dup_check"), "1") << c.name << "\n" << ReadText(b.dir / "cli.log");
    EXPECT_NE(target.Status("enrolled"), "3") << c.name << ": the restore was not stopped";
}

INSTANTIATE_TEST_SUITE_P(Signals, CliRestoreStop,
                         ::testing::Values(StopCase{"SIGTERM", {SIGTERM}}, StopCase{"two Ctrl-Cs", {SIGINT, SIGINT}},
                                           StopCase{"SIGTERM over USB", {SIGTERM}, true},
                                           StopCase{"two Ctrl-Cs over USB", {SIGINT, SIGINT}, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.signals.size() > 1 ? "TwoCtrlC" : "Sigterm") +
                                    (info.param.bUsb ? "OverUsb" : "");
                         });
