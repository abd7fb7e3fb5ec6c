// The virtual drive over loopback TCP, the form Windows hosts use: the
// address the client accepts, and a simulator that serves it and refuses to
// listen anywhere but the loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "RunProcess.h"
#include "SimProcess.h"
#include "protocol/Communication.h"
#include "protocol/Usb.h"
#include "scsi/VirtualScsi.h"
#include "LoopbackPort.h"

namespace {

TEST(UsbTcpAddress, OnlyLoopbackWithAPort)
{
    struct Case {
        const char* pszAddress;
        bool bOk;
        uint16_t wPort;
    } cases[] = {
        {"tcp:127.0.0.1:5555", true, 5555},   {"tcp:127.0.0.1:1", true, 1},
        {"tcp:127.0.0.1:65535", true, 65535}, {"tcp:127.0.0.1:0", false, 0},
        {"tcp:127.0.0.1:65536", false, 0},    {"tcp:127.0.0.1:", false, 0},
        {"tcp:127.0.0.1:12ab", false, 0},     {"tcp:0.0.0.0:5555", false, 0},
        {"tcp:10.0.0.1:5555", false, 0},      {"tcp:localhost.evil:5555", false, 0},
        {"tcp:127.0.0.10:5555", false, 0},    {"/tmp/drive.sock", false, 0},
    };
    for (const Case& c : cases) {
        uint16_t wPort = 0;
        EXPECT_EQ(ParseVirtualDriveTcp(c.pszAddress, &wPort), c.bOk) << c.pszAddress;
        if (c.bOk) {
            EXPECT_EQ(wPort, c.wPort) << c.pszAddress;
        }
    }
}

TEST(UsbTcp, ConnectsAndTestsTheModuleOverTcp)
{
    const std::string strPort = std::to_string(FreePort());
    SimProcess sim({"--manual", "--usb-tcp", strPort});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ::setenv(VIRTUAL_USB_ENV, ("tcp:127.0.0.1:" + strPort).c_str(), 1);
    CCommunication comm;
    EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 1), 0);
    EXPECT_NE(comm.m_hUsb, USB_INVALID_HANDLE);
    EXPECT_EQ(comm.TestConnection(), 0);
    comm.Disconnect();
    // The same port on another host's address is never dialled.
    ::setenv(VIRTUAL_USB_ENV, ("tcp:127.0.0.2:" + strPort).c_str(), 1);
    EXPECT_NE(comm.Connect(COMM_MODE_USB, "", 0, 0, 1), 0);
    ::unsetenv(VIRTUAL_USB_ENV);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(UsbTcp, SimulatorListensOnLoopbackOnly)
{
    for (const char* pszArg : {"0.0.0.0:5555", "192.168.1.1:5555", "::1:5555", "x", "70000"}) {
        const ProcessResult r = RunProcess({QUORVANE_SIM_PATH, "--usb-tcp", pszArg});
        EXPECT_EQ(r.nExit, 2) << pszArg << ": " << r.strErr;
    }
}

}  // namespace
