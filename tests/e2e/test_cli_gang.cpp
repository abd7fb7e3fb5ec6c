// quorvane-cli on several modules at once: a tray of simulators, one command.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RunProcess.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "util/Json.h"

// Runs the quorvane-cli binary on several simulators at once and judges it by its exit status, its
// port-prefixed lines and the table that closes the run. The fixture gives a test its own
// directory as XDG_RUNTIME_DIR: the simulators are started under it and Run() hands the same one
// to the CLI, so both work on the same tray. A test prepares modules with Control(), runs one
// command, then reads the output text and the modules' Status(). The SIGTERM test starts the CLI
// by itself, because it has to signal the process while it is still running.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Line ends are dropped and a final newline adds no empty entry: "a\nb\n" gives two lines, empty
// text gives none. The exact line counts below depend on this.
std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    return lines;
}

// A text shorter than the head compares unequal, so short and empty lines are simply no match.
bool StartsWith(const std::string& s, const std::string& strHead) { return s.compare(0, strHead.size(), strHead) == 0; }

// The table's row for a port: "PORT  RESULT  TIME", or "".
std::string Row(const std::string& strOut, const std::string& strPort)
{
    // The space after the port matters twice: /dev/pts/1 does not match the row of /dev/pts/12,
    // and a module's own lines, which go on with ": ", are not taken for its row.
    for (const std::string& s : Lines(strOut))
        if (StartsWith(s, strPort + " ")) return s;
    return {};
}

class CliGang : public ::testing::Test {
protected:
    // Simulators of their own: --all-ports must not see another test's.
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char sz[] = "/tmp/quorvane-gang-XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_strDir = sz;
        // Set before a test starts its first simulator, so that the simulators come up with the
        // private directory in their environment.
        m_env = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", m_strDir.c_str());
    }
    void TearDown() override
    {
        // The order counts: the simulators end while their directory and the variable still exist,
        // then the variable is put back, and the directory goes last.
        m_sims.clear();
        m_env.reset();
        std::system(("rm -rf '" + m_strDir + "'").c_str());
    }

    // The reference stays valid while later calls add simulators: the vector may move its pointers
    // when it grows, but not the objects they own. Extra arguments go to the simulator as they
    // are.
    SimProcess& Sim(std::vector<std::string> args = {})
    {
        m_sims.push_back(std::make_unique<SimProcess>(args));
        // EXPECT and not ASSERT, since ASSERT returns without a value and this method must return
        // a reference.
        EXPECT_TRUE(m_sims.back()->Running()) << m_sims.back()->Error();
        return *m_sims.back();
    }

    // The directory is passed again by name, so the CLI looks where the simulators of this test
    // live. The arguments follow the program path unchanged, which lets callers put options before
    // or after the command.
    ProcessResult Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{QUORVANE_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 60000, {"XDG_RUNTIME_DIR=" + m_strDir});
    }

    std::string m_strDir;
    std::unique_ptr<ScopedEnv> m_env;
    std::vector<std::unique_ptr<SimProcess>> m_sims;
};

TEST_F(CliGang, RestoresOneBackupOntoATray)
{
    SimProcess& master = Sim();
    // Slots 1, 2 and 7 leave a gap, so the backup and restore have to go by slot number and not by
    // a plain run from 1 to 3.
    for (int nSlot : {1, 2, 7}) ASSERT_EQ(master.Control("store " + std::to_string(nSlot) + " " + std::to_string(nSlot)), "ok");
    const std::string strLib = m_strDir + "/lib";
    ASSERT_EQ(Run({"--port", master.PtyPath(), "backup", strLib}).nExit, 0);

    SimProcess& a = Sim();
    SimProcess& b = Sim();
    SimProcess& c = Sim();
    auto r = Run({"--port", a.PtyPath(), "--port", b.PtyPath(), "--port", c.PtyPath(), "restore", strLib, "--verify"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    for (SimProcess* p : {&a, &b, &c}) {
        EXPECT_EQ(p->Status("enrolled"), "3") << p->PtyPath();
        EXPECT_NE(Row(r.strOut, p->PtyPath()).find(" ok "), std::string::npos) << r.strOut;
    }
    // Every line is its module's until the table, which has a row a module.
    const std::vector<std::string> lines = Lines(r.strOut);
    // Counts the lines before the table's header. Without a header it ends at lines.size(), and
    // the size check below then fails instead of the loop running past the end.
    size_t nHeader = 0;
    while (nHeader < lines.size() && !StartsWith(lines[nHeader], "PORT ")) ++nHeader;
    // One header and three rows follow the modules' lines: with 9 lines before the header the
    // output has 13. A stray line after the table fails here.
    ASSERT_EQ(lines.size(), nHeader + 4) << r.strOut;
    // Without this the prefix loop could pass by having nothing to look at.
    ASSERT_GT(nHeader, 0u) << r.strOut;
    for (size_t i = 0; i < nHeader; ++i)
        EXPECT_TRUE(StartsWith(lines[i], a.PtyPath() + ": ") || StartsWith(lines[i], b.PtyPath() + ": ") ||
                    StartsWith(lines[i], c.PtyPath() + ": "))
            << lines[i];
    for (SimProcess* p : {&a, &b, &c})
        EXPECT_NE(r.strOut.find(p->PtyPath() + ": Restored 3 templates"), std::string::npos) << r.strOut;
}

TEST_F(CliGang, BackupGivesEachModuleItsOwnFolder)
{
    SimProcess& a = Sim();
    SimProcess& b = Sim();
    // The modules hold different slots, 1 against 2 and 3, so two folders that were swapped or
    // merged would show up in the diffs.
    ASSERT_EQ(a.Control("store 1"), "ok");
    ASSERT_EQ(b.Control("store 2"), "ok");
    ASSERT_EQ(b.Control("store 3"), "ok");
    const std::string strDir = m_strDir + "/tray";
    auto r = Run({"--port", a.PtyPath(), "--port", b.PtyPath(), "backup", strDir});
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    // Builds the folder name from the last part of the port: /dev/pts/5 becomes <dir>/pts-5.
    auto folder = [&](SimProcess& sim) { return strDir + "/pts-" + sim.PtyPath().substr(sim.PtyPath().rfind('/') + 1); };
    // Each folder is a whole backup of its own module, as diff says.
    for (SimProcess* p : {&a, &b}) {
        auto d = Run({"--port", p->PtyPath(), "diff", folder(*p)});
        EXPECT_EQ(d.nExit, 0) << folder(*p) << "\n" << d.strOut << d.strErr;
    }
    // The cross check: module a compared with b's folder must differ, which shows that the exit
    // status 0 above is not given for just whatever folder.
    EXPECT_EQ(Run({"--port", a.PtyPath(), "diff", folder(b)}).nExit, 1);
}

TEST_F(CliGang, JsonIsOneObjectAModuleWithItsPort)
{
    SimProcess& a = Sim();
    SimProcess& b = Sim();
    ASSERT_EQ(b.Control("store 4"), "ok");
    auto r = Run({"--json", "--port", a.PtyPath(), "--port", b.PtyPath(), "list"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    const std::vector<std::string> lines = Lines(r.strOut);
    ASSERT_EQ(lines.size(), 2u) << r.strOut;  // no table
    // Keyed by port, because the two modules run together and their lines may come in either
    // order.
    std::map<std::string, std::string> ids;
    for (const std::string& s : lines) {
        JsonValue v;
        std::string strError;
        ASSERT_TRUE(JsonParse(s, v, strError)) << s << ": " << strError;
        // Fatal, as the pointer is followed below to count the ids.
        ASSERT_NE(v.Get("ids"), nullptr) << s;
        EXPECT_EQ(v.Get("ok")->b, true) << s;
        ids[v.Str("port")] = std::to_string(v.Get("ids")->items.size());
    }
    // A port that printed no object yields "" from the map, which equals neither "0" nor "1", so a
    // missing module fails here too.
    EXPECT_EQ(ids[a.PtyPath()], "0") << r.strOut;
    EXPECT_EQ(ids[b.PtyPath()], "1") << r.strOut;
}

// One way for a module to fail during a restore, with what the run must then report.
struct FaultCase {
    const char* name;
    std::vector<std::string> controls;  // for the failing module
    // The status of the whole run. In the silent case one module ends with 3 and the refusing one
    // with 1, and the run must give 3.
    int nExit;
    const char* pszRow;  // its result in the table
};

// gtest finds this by argument lookup and prints the case name in a failure; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const FaultCase& f, std::ostream* os) { *os << f.name; }

class CliGangFault : public CliGang, public ::testing::WithParamInterface<FaultCase> {};

// Three modules share one restore: one succeeds, one fails as the parameter says, one refuses slot
// 2. The failing one is named second, so the run also has to serve a module that comes after it.
TEST_P(CliGangFault, OneFailingModuleGivesItsStatusAndTheOthersSucceed)
{
    const FaultCase& f = GetParam();
    SimProcess& master = Sim();
    ASSERT_EQ(master.Control("store 1"), "ok");
    ASSERT_EQ(master.Control("store 2"), "ok");
    const std::string strLib = m_strDir + "/lib";
    ASSERT_EQ(Run({"--port", master.PtyPath(), "backup", strLib}).nExit, 0);

    SimProcess& good = Sim();
    SimProcess& bad = Sim();
    SimProcess& refusing = Sim();
    ASSERT_EQ(refusing.Control("fault store 2 1"), "ok");  // slot 2 is not saved: exit 1
    for (const std::string& s : f.controls) ASSERT_EQ(bad.Control(s), "ok") << s;
    auto r = Run({"--port", good.PtyPath(), "--port", bad.PtyPath(), "--port", refusing.PtyPath(), "restore", strLib});
    EXPECT_EQ(r.nExit, f.nExit) << f.name << "\n" << r.strOut << r.strErr;
    // Both templates of the backup arrived, so the neighbours' failures cost this module nothing.
    EXPECT_EQ(good.Status("enrolled"), "2");
    EXPECT_NE(Row(r.strOut, good.PtyPath()).find(" ok "), std::string::npos) << r.strOut;
    EXPECT_NE(Row(r.strOut, bad.PtyPath()).find(f.pszRow), std::string::npos) << r.strOut;
    EXPECT_NE(Row(r.strOut, refusing.PtyPath()).find("failed (exit 1)"), std::string::npos) << r.strOut;
    // What went wrong is told on the failing module's own lines.
    // (a silent module is told on stderr; a refusal is its result line)
    if (f.nExit == 3) {
        EXPECT_NE(r.strErr.find(bad.PtyPath() + ": "), std::string::npos) << r.strErr;
    }
    // No line on stderr may lack a port, or a reader could not tell which module it is about. An
    // empty stderr passes.
    for (const std::string& s : Lines(r.strErr))
        EXPECT_TRUE(StartsWith(s, good.PtyPath() + ": ") || StartsWith(s, bad.PtyPath() + ": ") ||
                    StartsWith(s, refusing.PtyPath() + ": "))
            << s;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliGangFault,
    ::testing::Values(FaultCase{"silent", {"fault silent on"}, 3, "no link (exit 3)"},
                      FaultCase{"refuses", {"fault store 1 1"}, 1, "failed (exit 1)"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(CliGang, AllPortsFindsTheModulesThatAnswer)
{
    SimProcess& a = Sim();
    SimProcess& b = Sim();
    SimProcess& silent = Sim();
    // The simulator is running and its port exists, but it does not answer, so the search has to
    // talk to a port before counting it as a module.
    ASSERT_EQ(silent.Control("fault silent on"), "ok");
    auto r = Run({"--all-ports", "test"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(Row(r.strOut, a.PtyPath()).find(" ok "), std::string::npos) << r.strOut;
    EXPECT_NE(Row(r.strOut, b.PtyPath()).find(" ok "), std::string::npos) << r.strOut;
    // A port that does not answer is left out and not reported as a failure: no row, no line on
    // stdout, and the exit status stays 0.
    EXPECT_EQ(Row(r.strOut, silent.PtyPath()), "") << r.strOut;
    EXPECT_EQ(r.strOut.find(silent.PtyPath()), std::string::npos) << r.strOut;
}

TEST_F(CliGang, AllPortsWithNoModuleHasNoLink)
{
    SimProcess& silent = Sim();
    ASSERT_EQ(silent.Control("fault silent on"), "ok");
    auto r = Run({"--all-ports", "count"});
    // The same status that the table calls "no link" for a single silent module, here for a search
    // that ends with nothing.
    EXPECT_EQ(r.nExit, 3) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("no module answered"), std::string::npos) << r.strErr;
}

TEST_F(CliGang, CommandsForOneModuleAreRefused)
{
    // Each entry is appended to two --port options. They are refused for different reasons: a
    // command that is not about one module's data, a second way to choose the link, or one output
    // path shared by two modules.
    const std::vector<std::vector<std::string>> cases = {
        {"ports"}, {"scan"}, {"keygen", "-o", "/tmp/quorvane-gang-never"},
        {"--usb", "count"},
        // one output file for every module: all but the last module's would be lost
        {"image", "capture", "-o", "/tmp/quorvane-gang-never.bmp"},
        {"template", "get", "1", "-o", "/tmp/quorvane-gang-never.fpt"},
    };
    SimProcess& a = Sim();
    SimProcess& b = Sim();
    for (const auto& args : cases) {
        std::vector<std::string> all{"--port", a.PtyPath(), "--port", b.PtyPath()};
        all.insert(all.end(), args.begin(), args.end());
        auto r = Run(all);
        EXPECT_EQ(r.nExit, 2) << args[0] << " " << r.strErr;
        EXPECT_NE(r.strErr.find("quorvane-cli: "), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strOut, "") << args[0];
    }
    // Read after the whole loop: the packet counters still stand at 0, so the refusals came before
    // the CLI sent anything to a module.
    EXPECT_EQ(a.Status("packets"), "0");
    EXPECT_EQ(b.Status("packets"), "0");
    // Naming one port twice is refused as well; two workers would otherwise share one line.
    auto r = Run({"--port", a.PtyPath(), "--port", a.PtyPath(), "count"});
    EXPECT_EQ(r.nExit, 2) << r.strErr;
}

TEST_F(CliGang, IdentifiesOneImageOnEveryModule)
{
    SimProcess& source = Sim();
    const std::string strBmp = m_strDir + "/finger.bmp";
    ASSERT_EQ(Run({"--port", source.PtyPath(), "image", "capture", "-o", strBmp}).nExit, 0);
    SimProcess& a = Sim();
    SimProcess& b = Sim();
    // Both modules get the same finger under different slots, 4 and 9, so an answer printed for
    // the wrong module would carry the wrong number.
    ASSERT_EQ(a.Control("store 4 1"), "ok");
    ASSERT_EQ(b.Control("store 9 1"), "ok");
    auto r = Run({"--port", a.PtyPath(), "--port", b.PtyPath(), "identify", "--image", strBmp});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    // The comma ends the number, so slot 4 is not confused with 40.
    EXPECT_NE(r.strOut.find(a.PtyPath() + ": Template No : 4,"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(b.PtyPath() + ": Template No : 9,"), std::string::npos) << r.strOut;
}

TEST_F(CliGang, SigtermStopsEveryModule)
{
    // With --manual the simulator puts no finger down by itself, which keeps identify waiting
    // until the signal.
    SimProcess& a = Sim({"--manual"});
    SimProcess& b = Sim({"--manual"});
    const std::string strLog = m_strDir + "/cli.log";
    std::vector<std::string> args{QUORVANE_CLI_PATH, "--port", a.PtyPath(), "--port", b.PtyPath(), "identify"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the order they were added: stdout is opened on the log first, then
    // stderr is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // These pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Both wait for a finger that never comes.
    const auto tStart = Clock::now();
    // Text that is no number counts as 0, so the loop below just keeps polling until its 10 s are
    // over.
    auto packets = [](SimProcess& sim) { return std::atoi(sim.Status("packets").c_str()); };
    while ((packets(a) < 2 || packets(b) < 2) && Clock::now() - tStart < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both at once: a run of one module after the other would leave b untouched.
    const bool bBothWaiting = packets(a) >= 2 && packets(b) >= 2;
    ::kill(pid, SIGTERM);
    int nStatus = 0;
    pid_t done = 0;
    const auto t0 = Clock::now();
    // WNOHANG makes waitpid return 0 while the CLI runs, so a hang ends after 20 s here and not in
    // a blocked test.
    while ((done = ::waitpid(pid, &nStatus, WNOHANG)) == 0 && Clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A CLI that did not stop is killed and reaped before the assertions, so a failure leaves no
    // process behind. done stays 0 and tells the checks below.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &nStatus, 0);
    }
    EXPECT_TRUE(bBothWaiting) << "the modules were not asked at the same time";
    ASSERT_NE(done, 0) << "still waiting for a finger";
    ASSERT_TRUE(WIFEXITED(nStatus));
    // SIGTERM is 15, so the status is 143, the number the table rows show. WIFEXITED above demands
    // that the CLI exited by itself and was not ended by the signal.
    EXPECT_EQ(WEXITSTATUS(nStatus), 128 + SIGTERM);
    std::ifstream log(strLog);
    // The extra parentheses round the first iterator keep this from being read as a function
    // declaration.
    const std::string strOut((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(Row(strOut, a.PtyPath()).find("stopped (exit 143)"), std::string::npos) << strOut;
    EXPECT_NE(Row(strOut, b.PtyPath()).find("stopped (exit 143)"), std::string::npos) << strOut;
}

}  // namespace
