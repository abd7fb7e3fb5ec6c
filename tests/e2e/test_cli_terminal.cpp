// quorvane-cli as a line engineer sees it in a terminal: output files that
// cannot be written are refused before the module is asked, error lines never
// land on the progress bar's line, and several modules show their progress.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "Folders.h"
#include "PtyPeer.h"
#include "RunProcess.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "TerminalProcess.h"
#include "protocol/Protocol.h"

namespace {

bool StartsWith(const std::string& s, const std::string& strHead) { return s.compare(0, strHead.size(), strHead) == 0; }

std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

bool IsBar(const std::string& strLine)
{
    return strLine.find(" [#") != std::string::npos || strLine.find(" [.") != std::string::npos;
}

// Simulators of its own: a port scan of another test would count among the
// packets a module was sent, or hold its port.
class CliTerminal : public ::testing::Test {
protected:
    CliTerminal() : m_env("XDG_RUNTIME_DIR", m_adverts.Path().c_str()) {}

    TempDir m_adverts;
    ScopedEnv m_env;
};

// The save's failure as it always read (status 1, the dialog's words), only
// now before the finger wait or the transfer rather than after it.
TEST_F(CliTerminal, OutputFileThatCannotBeWrittenFailsBeforeTheModuleIsAsked)
{
    TempDir dir;
    SimProcess sim({"--capacity", "500"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 1 1"), "ok");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "sub.fpt").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (dir / "link.bmp").c_str()), 0);

    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* pszText;
    } cases[] = {
        {"no such folder", {"image", "capture", "-o", dir / "gone/f.bmp"}, "Save Fail!!!\nNo such file or directory\n"},
        {"a folder at the name", {"image", "capture", "-o", dir / "sub"}, "Save Fail!!!\nIs a directory\n"},
        {"a link at the name", {"image", "capture", "-o", dir / "link.bmp"},
         "Save Fail!!!\nnot a regular file (a symbolic link)\n"},
        {"template, no such folder", {"template", "get", "1", "-o", dir / "gone/t"},
         "Error creating template file!\nNo such file or directory\n"},
        {"template, a folder at the name", {"template", "get", "1", "-o", dir / "sub"},
         "Error creating template file!\nIs a directory\n"},
    };
    for (const auto& c : cases) {
        const std::string strBefore = sim.Status("packets");
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "--capacity", "500"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = RunProcess(argv);
        EXPECT_EQ(r.nExit, 1) << c.name << ": " << r.strOut << r.strErr;
        EXPECT_EQ(r.strOut, c.pszText) << c.name;
        EXPECT_EQ(r.strErr, c.pszText) << c.name;
        EXPECT_EQ(sim.Status("packets"), strBefore) << c.name << ": the module was asked";
    }
    EXPECT_EQ(FolderEntries(dir / "sub"), std::vector<std::string>{});

    // A writable name is only tried, never taken: a read that fails leaves nothing behind.
    const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "--capacity", "500", "template",
                                        "get", "2", "-o", dir / "sub/t.fpt"});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_EQ(FolderEntries(dir / "sub"), std::vector<std::string>{});
}

// A backup paced at the line's rate draws its bar, then meets an end it did
// not choose: each error line starts a line of its own.
TEST_F(CliTerminal, ErrorLinesStartALineOfTheirOwn)
{
    const struct {
        const char* name;
        const char* pszFault;  // control line, or none
        bool bCtrlC;
        const char* pszError;  // a line that must be on the terminal
    } cases[] = {
        {"lost link", "fault load 12 silent", false, "quorvane-cli: the backup is not whole"},
        {"Ctrl-C", nullptr, true, "quorvane-cli: the backup is not whole"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SimProcess sim({"--capacity", "500", "--pace"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        for (int i = 1; i <= 40; ++i) ASSERT_EQ(sim.Control("store " + std::to_string(i) + " " + std::to_string(i)), "ok");
        if (c.pszFault) {
            ASSERT_EQ(sim.Control(c.pszFault), "ok");
        }
        const ProcessResult r = RunOnTerminal(
            {QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "--capacity", "500", "backup", dir / "b"}, {},
            [&](const std::string& strErr) {
                // Once the bar has moved past its start.
                return c.bCtrlC && strErr.find("%  ") != std::string::npos && strErr.find("B/s") != std::string::npos
                           ? SIGINT
                           : 0;
            });
        EXPECT_NE(r.nExit, 0) << c.name;
        const std::vector<std::string> lines = ShownLines(r.strErr);
        bool bBar = false, bError = false;
        for (const std::string& s : lines) {
            bBar = bBar || IsBar(s);
            if (s.find(c.pszError) != std::string::npos) {
                bError = true;
                EXPECT_TRUE(StartsWith(s, c.pszError)) << c.name << ": " << s;
            }
            // Nothing else is written after a bar on its line.
            if (IsBar(s)) {
                EXPECT_EQ(s.find("quorvane-cli"), std::string::npos) << c.name << ": " << s;
            }
        }
        EXPECT_TRUE(bBar) << c.name << ":\n" << Joined(lines);
        EXPECT_TRUE(bError) << c.name << ":\n" << Joined(lines);
    }
}

TEST_F(CliTerminal, SeveralModulesShowTheirProgressAsLines)
{
    TempDir dir;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::string> argv{QUORVANE_CLI_PATH, "--capacity", "500"};
    for (int n = 0; n < 2; ++n) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--capacity", "500"}));
        ASSERT_TRUE(sims.back()->Running()) << sims.back()->Error();
        for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(sims.back()->Control(psz), "ok");
        argv.push_back("--port");
        argv.push_back(sims.back()->PtyPath());
    }
    argv.push_back("backup");
    argv.push_back(dir / "b");
    ProcessResult r = RunOnTerminal(argv);
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    // Lines, not a bar redrawn in place: two modules cannot share one line.
    EXPECT_EQ(r.strErr.find("\r\r"), std::string::npos);
    const std::vector<std::string> lines = ShownLines(r.strErr);
    for (const auto& sim : sims) {
        const std::string strHead = sim->PtyPath() + ": Backing up templates ";
        std::vector<std::string> mine;
        for (const std::string& s : lines)
            if (StartsWith(s, strHead)) mine.push_back(s.substr(strHead.size(), 4));
        // Three slots: 0, 33, 66 and 100 %, one line for each quarter reached.
        EXPECT_EQ(mine, (std::vector<std::string>{"  0%", " 33%", " 66%", "100%"})) << Joined(lines);
    }
    for (const std::string& s : lines) EXPECT_FALSE(IsBar(s)) << s;

    // Nothing of it where stderr is no terminal, nor with --quiet.
    argv.back() = dir / "c";
    r = RunProcess(argv);
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strErr.find("Backing up"), std::string::npos) << r.strErr;
    argv.insert(argv.begin() + 1, "--quiet");
    r = RunOnTerminal(argv);
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strErr.find("Backing up"), std::string::npos) << r.strErr;
}

// A module that answers the ID-list request but never sends its data packet:
// what the link says of it goes out under that module's port, beside a
// module that is fine.
TEST_F(CliTerminal, LinkMessagesOfSeveralModulesCarryTheirPort)
{
    PtyPeer peer;
    peer.SetHandler([](const Bytes& p) {
        if (CodeOf(p) == CMD_GET_ENROLLED_ID_LIST) return MakeResponse(CMD_GET_ENROLLED_ID_LIST, 0, {64, 0});
        return MakeResponse(CodeOf(p), 0);
    });
    SimProcess sim({"--capacity", "500"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const ProcessResult r = RunProcess(
        {QUORVANE_CLI_PATH, "--capacity", "500", "--port", peer.Path(), "--port", sim.PtyPath(), "list"});
    EXPECT_NE(r.nExit, 0) << r.strOut << r.strErr;
    bool bPeerSaid = false;
    size_t nStart = 0;
    while (nStart < r.strErr.size()) {
        size_t nEnd = r.strErr.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = r.strErr.size();
        const std::string s = r.strErr.substr(nStart, nEnd - nStart);
        EXPECT_TRUE(StartsWith(s, peer.Path() + ": ") || StartsWith(s, sim.PtyPath() + ": ")) << s;
        bPeerSaid = bPeerSaid || StartsWith(s, peer.Path() + ": ");
        nStart = nEnd + 1;
    }
    EXPECT_TRUE(bPeerSaid) << r.strErr;
}

}  // namespace
