// The developer's trace from the outside: quorvane-cli against the simulator
// with and without QUORVANE_TRACE, and enveloped packets on the monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RunProcess.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "TestKeys.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "protocol/Packet.h"
#include "util/Trace.h"

namespace {

bool Has(const std::string& str, const std::string& strPart) { return str.find(strPart) != std::string::npos; }

#ifdef QUORVANE_CLI_PATH
TEST(Trace, CliShowsPacketsOnlyWhenAsked)
{
    ScopedEnv clean(TRACE_ENV, nullptr);
    SimProcess sim({"--manual"});
    ASSERT_TRUE(sim.Running()) << sim.Error();

    auto r = RunProcess({QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "test"}, 60000, {"QUORVANE_TRACE=1"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    // Out, then in, each with its time, its bytes and what they mean.
    const size_t nOut = r.strErr.find(" ms -> 55 AA 00 ");
    const size_t nIn = r.strErr.find(" ms <- AA 55 ");
    ASSERT_NE(nOut, std::string::npos) << r.strErr;
    ASSERT_NE(nIn, std::string::npos) << r.strErr;
    EXPECT_LT(nOut, nIn);
    EXPECT_TRUE(Has(r.strErr, "command CMD_TEST_CONNECTION (0x0001) 0->")) << r.strErr;
    EXPECT_TRUE(Has(r.strErr, "response CMD_TEST_CONNECTION (0x0001) ")) << r.strErr;
    EXPECT_TRUE(Has(r.strErr, "result 0x0000 \"Succcess\"")) << r.strErr;

    r = RunProcess({QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "test"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_FALSE(Has(r.strErr, " ms -> ")) << r.strErr;
    EXPECT_FALSE(Has(r.strErr, "CMD_TEST_CONNECTION")) << r.strErr;
}

// The serial class's trace lines are the developer's; the operator's message is not.
TEST(Trace, CliKeepsSerialTraceLinesOffTheOperatorsScreen)
{
    ScopedEnv clean(TRACE_ENV, nullptr);
    const std::string strPort = "/dev/quorvane-no-such-port";
    auto r = RunProcess({QUORVANE_CLI_PATH, "--port", strPort, "test"});
    EXPECT_NE(r.nExit, 0);
    EXPECT_TRUE(Has(r.strErr, "Failed to open " + strPort + " port!")) << r.strErr;
    EXPECT_TRUE(Has(r.strErr, strPort + " does not exist on this computer (present: ")) << r.strErr;
    EXPECT_FALSE(Has(r.strErr, "CSerial::")) << r.strErr;

    r = RunProcess({QUORVANE_CLI_PATH, "--port", strPort, "test"}, 60000, {"QUORVANE_TRACE=1"});
    EXPECT_TRUE(Has(r.strErr, "CSerial::Open - Unable to open port\n")) << r.strErr;
    EXPECT_TRUE(Has(r.strErr, "Failed to open " + strPort + " port!")) << r.strErr;
}
#endif

// An enveloped exchange shows the packet in clear, then as it crossed the
// wire, both ways.
TEST(Trace, EnvelopedPacketsShowBothAsSentAndAsOpened)
{
    SimProcess sim({"--manual"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim.PtyPath(), 4, 0, 1), 0);
    std::memcpy(comm.g_abHostKeyN, TEST_HOST_KEY_N, 64);
    std::memcpy(comm.g_abHostKeyE, TEST_HOST_KEY_E, 64);
    std::memcpy(comm.g_abHostKeyD, TEST_HOST_KEY_D, 64);
    ASSERT_EQ(comm.SetHostKey(comm.g_abHostKeyN, comm.g_abHostKeyE, 64), 0);
    int nLen = 0;
    ASSERT_EQ(comm.GetModuleKey(comm.g_abModuleKeyN, comm.g_abModuleKeyE, &nLen), 0);
    comm.SetEnvelopeOn(true);

    std::string strTrace;
    SetTraceSink([&](const std::string& s) { strTrace += s; });
    {
        ScopedEnv on(TRACE_ENV, "1");
        int n = -1;
        EXPECT_EQ(comm.GetStatus(1, &n), 0);
    }
    SetTraceSink(nullptr);
    comm.SetEnvelopeOn(false);
    comm.Disconnect();

    const char* apszOrder[] = {
        " ms -> 55 AA 00 01 46 00",          // in clear
        "command CMD_GET_STATUS (0x0046)",
        " ms -> (enveloped) 55 AA 00 01 0F 33",  // on the wire
        "envelope 0->1, ",
        " ms <- (enveloped) ",
        " ms <- (opened) AA 55 ",
        "response CMD_GET_STATUS (0x0046) ",
    };
    size_t nAt = 0;
    for (const char* psz : apszOrder) {
        const size_t nFound = strTrace.find(psz, nAt);
        ASSERT_NE(nFound, std::string::npos) << psz << "\n" << strTrace;
        nAt = nFound;
    }
    EXPECT_EQ(sim.Status("enveloped"), "1");
}

}  // namespace
