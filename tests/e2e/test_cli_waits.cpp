// quorvane-cli: --timeout on the finger commands, and the capacity a module has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunProcess.h"
#include "ScriptedUi.h"
#include "SimProcess.h"

namespace {

class CliWaits : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args)
    {
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->Running()) << sim->Error();
    }
    ProcessResult Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--port", sim->PtyPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 60000);
    }
    std::unique_ptr<SimProcess> sim;
    TempDir dir;
};

}  // namespace

// Every finger command ends a wait that sees no finger after --timeout, with
// exit status 1, and leaves the LED as a command that ends normally leaves it.
TEST_F(CliWaits, TimeoutEndsEachFingerCommand)
{
    Start({"--manual"});
    ASSERT_EQ(sim->Control("store 1 1"), "ok");
    const std::string strTemplate = dir / "t.fpt";
    ASSERT_EQ(Run({"template", "get", "1", "-o", strTemplate}).nExit, 0);
    ASSERT_EQ(Run({"finger"}).nExit, 0);
    const std::string strIdleLed = sim->Status("led");

    const std::vector<std::vector<std::string>> commands = {
        {"verify", "1"},
        {"identify"},
        {"identify", "--repeat"},
        {"enroll", "2"},
        {"verify-template", strTemplate},
        {"image", "capture", "-o", dir / "i.bmp"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
        std::vector<std::string> args{"--timeout", "0.3"};
        args.insert(args.end(), command.begin(), command.end());
        ProcessResult r = Run(args);
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("Timed out: no finger within 0.3 s"), std::string::npos) << r.strOut << r.strErr;
        EXPECT_EQ(sim->Status("led"), strIdleLed);

        args.insert(args.begin(), "--json");
        r = Run(args);
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"timed_out\":true"), std::string::npos) << r.strOut;
    }
    EXPECT_EQ(sim->Status("enrolled"), "1");

    // A finger within the limit is taken as without one.
    ASSERT_EQ(sim->Control("press 1"), "ok finger=1");
    const ProcessResult r = Run({"--timeout", "5", "verify", "1"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(r.strOut.rfind("Result : Success", 0), 0u) << r.strOut;
}

TEST_F(CliWaits, TimeoutTakesSecondsAboveZero)
{
    Start({"--manual"});
    for (const char* value : {"0", "-1", "abc", "1s", "100000"}) {
        SCOPED_TRACE(value);
        const ProcessResult r = Run({"--timeout", value, "identify"});
        EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
        EXPECT_NE(r.strErr.find("--timeout takes seconds"), std::string::npos) << r.strErr;
    }
}

// Without --capacity the module's own slots; a --capacity it lacks is bad usage.
TEST_F(CliWaits, CapacityIsTheModulesOwn)
{
    Start({"--manual", "--capacity", "500"});
    ASSERT_EQ(sim->Control("store 500 1"), "ok");
    ProcessResult r = Run({"count"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("Enroll Count = 1"), std::string::npos) << r.strOut;
    r = Run({"--json", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[500]"), std::string::npos) << r.strOut;

    r = Run({"--capacity", "3000", "count"});
    EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
    EXPECT_NE((r.strOut + r.strErr).find("The module has 500 template slots, not 3000"), std::string::npos)
        << r.strOut << r.strErr;
}
