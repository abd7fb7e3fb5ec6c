// The console control handler, called as Windows calls it: first Ctrl-C
// asks the flow to stop, a second one (or the console going away) closes.
#include <gtest/gtest.h>

#include "CliPlatform.h"
#include "CtrlCWin32.h"
#include "util/LinkStop.h"

#include <cstdlib>

TEST(ConsoleCtrl, CountsPressesAndClosesOnWindowClose)
{
    ASSERT_EQ(InterruptCount(), 0);
    EXPECT_TRUE(CliConsoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_EQ(InterruptCount(), 1);  // stop
    // Only the flow stops: the exchange under way may finish.
    EXPECT_FALSE(LinkStopRequested());
    EXPECT_EQ(SignalExitStatus(), 0);
    // The console closing means close now, however often it is said.
    EXPECT_TRUE(CliConsoleCtrlHandler(CTRL_CLOSE_EVENT));
    EXPECT_EQ(InterruptCount(), 2);
    EXPECT_TRUE(LinkStopRequested());
    EXPECT_EQ(SignalExitStatus(), 143);
    EXPECT_TRUE(CliConsoleCtrlHandler(CTRL_CLOSE_EVENT));
    EXPECT_EQ(InterruptCount(), 2);
    EXPECT_TRUE(CliConsoleCtrlHandler(CTRL_BREAK_EVENT));
    EXPECT_EQ(InterruptCount(), 3);
    // Events it does not know go on to the next handler.
    EXPECT_FALSE(CliConsoleCtrlHandler(0x1234));
    EXPECT_EQ(InterruptCount(), 3);
    EXPECT_EQ(SignalExitStatus(), 143);  // the first reason to close is the one told
    ClearLinkStop();
}

TEST(ConsoleCtrl, SetEnvReachesTheEnvironment)
{
    ASSERT_TRUE(CliSetEnv("QUORVANE_TEST_VAR", "1"));
    const char* psz = std::getenv("QUORVANE_TEST_VAR");
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, "1");
}
