// A backup folder through quorvane-cli: one whole backup in it at every
// instant, whatever ends the backup and wherever.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Folders.h"
#include "RunProcess.h"
#include "SimProcess.h"


namespace {

class BackupFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char sz[] = "/tmp/quorvane-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_strDir = sz;
    }
    void TearDown() override { std::system(("rm -rf '" + m_strDir + "'").c_str()); }
    static ProcessResult Cli(SimProcess& sim, std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--capacity", "500", "--port", sim.PtyPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 60000, env);
    }
    std::string m_strDir;
};

// Killed at each step of moving a re-backup in, the folder still restores
// (and diffs) as exactly the old backup or exactly the new one.
TEST_F(BackupFolder, AKilledRebackupLeavesTheOldOrTheNewBackup)
{
    SimProcess now({"--capacity", "500", "--seed", "3"});
    SimProcess before({"--capacity", "500", "--seed", "3"});
    ASSERT_TRUE(now.Running()) << now.Error();
    ASSERT_TRUE(before.Running()) << before.Error();
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(now.Control(psz), "ok") << psz;
    const std::string strBackup = m_strDir + "/bk";
    ASSERT_EQ(Cli(now, {"backup", strBackup}).nExit, 0);
    const std::map<std::string, std::string> old = FolderSnapshot(strBackup);
    ASSERT_EQ(Cli(before, {"restore", strBackup}).nExit, 0);
    // The new backup replaces slots 1 and 3, loses 2 and gains 4.
    ASSERT_EQ(Cli(now, {"delete", "2"}).nExit, 0);
    for (const char* psz : {"store 1 6", "store 3 5", "store 4 4"}) ASSERT_EQ(now.Control(psz), "ok") << psz;
    ASSERT_EQ(Cli(now, {"diff", strBackup}).nExit, 1);

    int nKilled = 0;
    for (int nStep = 1; nStep < 60; ++nStep) {
        std::system(("rm -rf '" + strBackup + "'").c_str());
        ASSERT_EQ(::mkdir(strBackup.c_str(), 0700), 0);
        for (const auto& f : old) std::ofstream(strBackup + "/" + f.first, std::ios::binary) << f.second;

        const ProcessResult r = Cli(now, {"backup", strBackup}, {"QUORVANE_TEST_KILL_BACKUP_AT=" + std::to_string(nStep)});
        const bool bKilled = r.nExit == 128 + SIGKILL;
        if (!bKilled) {
            EXPECT_EQ(r.nExit, 0) << "step " << nStep << "\n" << r.strOut << r.strErr;
        }
        const int nOld = Cli(before, {"diff", strBackup}).nExit;
        const int nNew = Cli(now, {"diff", strBackup}).nExit;
        EXPECT_TRUE((nOld == 0) != (nNew == 0)) << "killed at step " << nStep << ": diff with the old module " << nOld
                                                << ", with the new " << nNew;
        if (!bKilled) {
            EXPECT_EQ(nNew, 0);
            break;
        }
        ++nKilled;
    }
    // Every step from staging to the last clean-up was a kill point.
    EXPECT_GE(nKilled, 8);

    // And what the new backup holds restores into a fresh module as it was.
    SimProcess fresh({"--capacity", "500"});
    ASSERT_TRUE(fresh.Running()) << fresh.Error();
    const ProcessResult r = Cli(fresh, {"restore", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(Cli(fresh, {"diff", strBackup}).nExit, 0);
}

// Two ports whose module folders would be one: refused before any module is asked.
TEST_F(BackupFolder, TwoPortsOfOneModuleFolderAreRefused)
{
    SimProcess sim({"--capacity", "500"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 1 1"), "ok");
    const std::string strPty = sim.PtyPath();
    const std::string strTwin = "./pts-" + strPty.substr(strPty.rfind('/') + 1);
    const std::string strBackup = m_strDir + "/tray";
    const ProcessResult r = RunProcess(
        {QUORVANE_CLI_PATH, "--capacity", "500", "--port", strPty, "--port", strTwin, "backup", strBackup}, 30000);
    EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("would both back up into " + strBackup + "/pts-"), std::string::npos) << r.strErr;
    EXPECT_EQ(r.strOut.find("Saved"), std::string::npos) << r.strOut;
    EXPECT_EQ(sim.Status("packets"), "0");
    struct stat st {};
    EXPECT_NE(::stat(strBackup.c_str(), &st), 0);
}

// Ctrl-C during a backup into a folder that was not there: the folder goes
// again, and the words say so.
TEST_F(BackupFolder, ACtrlCLeavesNoFolderThatWasNotThere)
{
    SimProcess sim({"--capacity", "500", "--fault-delay", "150"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(sim.Control("store " + std::to_string(i) + " " + std::to_string(i)), "ok");
    const std::string strBackup = m_strDir + "/new/bk", strLog = m_strDir + "/cli.log";

    std::vector<std::string> args{QUORVANE_CLI_PATH, "--capacity", "500", "--port", sim.PtyPath(), "backup", strBackup};
    const pid_t pid = SpawnLogged(args, strLog);
    ASSERT_GT(pid, 0);

    // Once the folder is there, the backup is under way.
    struct stat st {};
    for (int i = 0; i < 200 && ::stat(strBackup.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(pid, SIGINT);
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    std::ifstream f(strLog);
    const std::string strText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(nStatus)) << strText;
    EXPECT_NE(WEXITSTATUS(nStatus), 0) << strText;
    EXPECT_NE(strText.find("nothing was saved, and " + strBackup + ", made for it, is removed"), std::string::npos)
        << strText;
    EXPECT_EQ(strText.find("left as it was"), std::string::npos) << strText;
    EXPECT_NE(::stat((m_strDir + "/new").c_str(), &st), 0) << strText;
}

// What a killed backup leaves (its staging folder, held copies no manifest
// names) the next whole backup into the folder takes away; nothing else.
TEST_F(BackupFolder, TheNextBackupTakesAwayWhatAKilledOneLeft)
{
    SimProcess now({"--capacity", "500", "--seed", "3"});
    ASSERT_TRUE(now.Running()) << now.Error();
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(now.Control(psz), "ok") << psz;
    const std::string strBackup = m_strDir + "/bk", strElsewhere = m_strDir + "/elsewhere";
    ASSERT_EQ(Cli(now, {"backup", strBackup}).nExit, 0);
    const std::map<std::string, std::string> old = FolderSnapshot(strBackup);
    for (const char* psz : {"store 1 6", "store 3 5"}) ASSERT_EQ(now.Control(psz), "ok") << psz;
    // The next backup is of slot 2 only: it holds no copy of 1 or 3 itself.
    SimProcess other({"--capacity", "500"});
    ASSERT_TRUE(other.Running()) << other.Error();
    ASSERT_EQ(other.Control("store 2 7"), "ok");
    ASSERT_EQ(::mkdir(strElsewhere.c_str(), 0700), 0);
    std::ofstream(strElsewhere + "/0001.fpt") << "not ours";

    auto leftovers = [&]() {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(strBackup.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string strName = e->d_name;
                if (strName.rfind(".quorvane-backup-", 0) == 0 || strName.find(".prev") != std::string::npos)
                    names.push_back(strName);
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Near our names, or ours but a link: all stay.
    std::vector<std::string> decoys{".quorvane-backup-AAAAAAA", ".quorvane-backup-lnk123", "0001.fpt.prev.txt",
                                    "0002.fpt.prev.AB", "1.fpt.prev", "0004.fpt.prev"};
    std::sort(decoys.begin(), decoys.end());
    bool bStageLeft = false, bHeldLeft = false;
    for (int nStep = 1; nStep < 60; ++nStep) {
        std::system(("rm -rf '" + strBackup + "'").c_str());
        ASSERT_EQ(::mkdir(strBackup.c_str(), 0700), 0);
        for (const auto& f : old) std::ofstream(strBackup + "/" + f.first, std::ios::binary) << f.second;
        const ProcessResult r = Cli(now, {"backup", strBackup}, {"QUORVANE_TEST_KILL_BACKUP_AT=" + std::to_string(nStep)});
        if (r.nExit != 128 + SIGKILL) break;
        const std::vector<std::string> left = leftovers();
        for (const std::string& strName : left) {
            if (strName.rfind(".quorvane-backup-", 0) == 0) bStageLeft = true;
            else bHeldLeft = true;
        }
        ASSERT_EQ(::mkdir((strBackup + "/.quorvane-backup-AAAAAAA").c_str(), 0700), 0);
        ASSERT_EQ(::symlink(strElsewhere.c_str(), (strBackup + "/.quorvane-backup-lnk123").c_str()), 0);
        ASSERT_EQ(::symlink((strElsewhere + "/0001.fpt").c_str(), (strBackup + "/0004.fpt.prev").c_str()), 0);
        for (const char* psz : {"0001.fpt.prev.txt", "0002.fpt.prev.AB", "1.fpt.prev"})
            std::ofstream(strBackup + "/" + psz) << "the user's";
        // Another user's, where this user may give a file away (as root).
        std::ofstream(strBackup + "/0005.fpt.prev") << "another's";
        const bool bGiven = ::chown((strBackup + "/0005.fpt.prev").c_str(), 65534, 65534) == 0;
        if (!bGiven) ::unlink((strBackup + "/0005.fpt.prev").c_str());
        std::vector<std::string> kept = decoys;
        if (bGiven) kept.push_back("0005.fpt.prev");
        std::sort(kept.begin(), kept.end());

        const ProcessResult again = Cli(other, {"backup", strBackup});
        ASSERT_EQ(again.nExit, 0) << "step " << nStep << "\n" << again.strOut << again.strErr;
        EXPECT_EQ(leftovers(), kept) << "killed at step " << nStep;
        EXPECT_EQ(FolderSnapshot(strElsewhere), (std::map<std::string, std::string>{{"0001.fpt", "not ours"}}));
        EXPECT_EQ(Cli(other, {"diff", strBackup}).nExit, 0);
    }
    // The kills did leave both kinds behind.
    EXPECT_TRUE(bStageLeft);
    EXPECT_TRUE(bHeldLeft);
}

}  // namespace
