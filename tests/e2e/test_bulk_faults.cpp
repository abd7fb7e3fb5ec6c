// The bulk commands under faults, over the serial line and the virtual drive:
// each ends soon after the fault, names the slot, fails, and leaves the
// backup folder as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Folders.h"
#include "RunProcess.h"
#include "SimProcess.h"

namespace {

enum class Op { Backup, RestoreManifest, RestorePlain, RestoreVerify, Diff };
enum class Fault { Corrupt, ModuleError, Silent, Cut };

struct Case {
    Op op;
    Fault fault;
    bool bUsb;
};

std::string OpName(Op op)
{
    switch (op) {
    case Op::Backup: return "Backup";
    case Op::RestoreManifest: return "RestoreManifest";
    case Op::RestorePlain: return "RestorePlain";
    case Op::RestoreVerify: return "RestoreVerify";
    case Op::Diff: return "Diff";
    }
    return "";
}

std::string FaultName(Fault f)
{
    switch (f) {
    case Fault::Corrupt: return "Corrupt";
    case Fault::ModuleError: return "ModuleError";
    case Fault::Silent: return "Silent";
    case Fault::Cut: return "Cut";
    }
    return "";
}

class BulkFaults : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        char sz[] = "/tmp/quorvane-bulk-XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_strDir = sz;
    }
    void TearDown() override
    {
        sim.reset();
        std::system(("rm -rf '" + m_strDir + "'").c_str());
    }
    ProcessResult Cli(std::vector<std::string> args, bool bUsb)
    {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--capacity", "500", "--json"};
        std::vector<std::string> env;
        if (bUsb) {
            argv.push_back("--usb");
            env.push_back("QUORVANE_VIRTUAL_USB=" + m_strSocket);
        } else {
            argv.insert(argv.end(), {"--port", sim->PtyPath()});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 60000, env);
    }

    std::string m_strDir, m_strSocket;
    std::unique_ptr<SimProcess> sim;
};

TEST_P(BulkFaults, EndsSoonNamesTheSlotAndKeepsTheBackup)
{
    const Case c = GetParam();
    m_strSocket = m_strDir + "/usb.sock";
    sim = std::make_unique<SimProcess>(
        std::vector<std::string>{"--capacity", "500", "--seed", "7", "--usb-socket", m_strSocket});
    ASSERT_TRUE(sim->Running()) << sim->Error();
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(sim->Control(psz), "ok") << psz;

    // The previous backup, made over the serial line while all is well.
    const std::string strBackup = m_strDir + "/bk";
    auto r = Cli({"backup", strBackup}, false);
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    const std::string strPlain = m_strDir + "/plain";  // the same files as the dialog writes them
    ASSERT_EQ(::mkdir(strPlain.c_str(), 0700), 0);
    for (const char* pszName : {"0001.fpt", "0002.fpt", "0003.fpt"}) {
        std::ofstream(strPlain + "/" + pszName, std::ios::binary) << FolderSnapshot(strBackup)[pszName];
    }

    std::vector<std::string> args;
    std::string strFault;
    switch (c.op) {
    case Op::Backup:
        // A new backup would differ from the old one in slot 1 too.
        ASSERT_EQ(sim->Control("store 1 4"), "ok");
        args = {"backup", strBackup};
        strFault = "load 2";
        break;
    case Op::RestoreManifest:
    case Op::RestorePlain:
    case Op::RestoreVerify:
        ASSERT_EQ(Cli({"delete", "--all"}, false).nExit, 0);
        args = {"restore", c.op == Op::RestorePlain ? strPlain : strBackup};
        if (c.op == Op::RestoreVerify) args.push_back("--verify");
        // --verify reads each slot back: the fault meets that read.
        strFault = c.op == Op::RestoreVerify ? "load 2" : "store 2";
        break;
    case Op::Diff:
        args = {"diff", strBackup};
        strFault = "load 2";
        break;
    }
    switch (c.fault) {
    case Fault::Corrupt: strFault += " corrupt"; break;
    case Fault::ModuleError: strFault += " 0x1c"; break;  // memory error
    case Fault::Silent: strFault += " silent"; break;
    case Fault::Cut: strFault += " cut"; break;
    }
    ASSERT_EQ(sim->Control("fault " + strFault), "ok") << strFault;
    const auto before = FolderSnapshot(strBackup);
    const auto beforePlain = FolderSnapshot(strPlain);

    const auto t0 = std::chrono::steady_clock::now();
    r = Cli(args, c.bUsb);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);

    EXPECT_FALSE(r.bTimedOut);
    EXPECT_LT(seconds.count(), 20) << r.strOut;
    // A module's refusal is a failure; no valid answer is a link failure.
    EXPECT_EQ(r.nExit, c.fault == Fault::ModuleError ? 1 : 3) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"ok\":false"), std::string::npos) << r.strOut;
    if (c.fault == Fault::ModuleError) {
        // The slot, with the module's reason.
        EXPECT_TRUE(std::regex_search(r.strOut, std::regex("\"(slot|stopped_at)\":2[,}]"))) << r.strOut;
        EXPECT_NE(r.strOut.find("Memory Error"), std::string::npos) << r.strOut;
    } else {
        // Nothing more is tried after a link failure.
        EXPECT_NE(r.strOut.find("\"stopped_at\":2,"), std::string::npos) << r.strOut;
    }
    // Nothing claims a whole backup that is not: the folders are as they were.
    EXPECT_EQ(FolderSnapshot(strBackup), before);
    EXPECT_EQ(FolderSnapshot(strPlain), beforePlain);
}

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (bool bUsb : {false, true})
        for (Op op : {Op::Backup, Op::RestoreManifest, Op::RestorePlain, Op::RestoreVerify, Op::Diff})
            for (Fault f : {Fault::Corrupt, Fault::ModuleError, Fault::Silent, Fault::Cut}) cases.push_back({op, f, bUsb});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, BulkFaults, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return OpName(info.param.op) + FaultName(info.param.fault) +
                                    (info.param.bUsb ? "OverTheDrive" : "OverSerial");
                         });

// Every file of a folder is read before anything is sent: a restore that
// stops at its first slot still names the files it could not have restored.
TEST(BulkRestore, StoppedEarlyItStillNamesEveryFileItCouldNotRead)
{
    char sz[] = "/tmp/quorvane-bulk-XXXXXX";
    ASSERT_NE(::mkdtemp(sz), nullptr);
    const std::string strDir = sz;
    {
        SimProcess sim({"--capacity", "500"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        for (const char* psz : {"store 1 1", "store 2 2"}) ASSERT_EQ(sim.Control(psz), "ok") << psz;
        const std::string strBackup = strDir + "/bk";
        auto cli = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{QUORVANE_CLI_PATH, "--capacity", "500", "--json", "--port", sim.PtyPath()};
            argv.insert(argv.end(), args.begin(), args.end());
            return RunProcess(argv, 60000);
        };
        ASSERT_EQ(cli({"backup", strBackup}).nExit, 0);
        ASSERT_EQ(::unlink((strBackup + "/manifest.json").c_str()), 0);  // restored by position
        ASSERT_EQ(::mkdir((strBackup + "/0003.fpt").c_str(), 0700), 0);   // after the slot it stops at

        // Slot 1 is taken: the first file stops the restore.
        const auto r = cli({"restore", strBackup});
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"stopped_at\":1,"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strOut.find("\"skipped\":[{\"file\":\"0003.fpt\",\"reason\":\"not a regular file\"}]"),
                  std::string::npos)
            << r.strOut;
    }
    std::system(("rm -rf '" + strDir + "'").c_str());
}

}  // namespace
