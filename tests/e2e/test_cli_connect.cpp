// The CLI's word on a connection that failed, and its port list, as an
// operator at a terminal sees them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "RunProcess.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "scsi/Scsi.h"

#ifdef QUORVANE_CLI_PATH

namespace {

std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CliConnect, UsbFailureSaysWhatWasTried)
{
    // Bound, never listening: nobody serves the drive at this address.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
    const std::string strTcp = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // No simulator of another test may stand in for the missing module.
    char szRuntime[] = "/tmp/quorvane-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(szRuntime), nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", szRuntime);

    const struct {
        const char* pszVirtual;  // null: the scan of the system's drives
        std::string strReason;
    } cases[] = {
        {strTcp.c_str(), "The virtual drive at " + strTcp + " refused the connection (is the simulator running?)"},
        {"tcp:localhost:47190",
         "QUORVANE_VIRTUAL_USB must look like tcp:127.0.0.1:PORT or a socket path, not \"tcp:localhost:47190\"."},
        {nullptr, "No removable drive answered the module's inquiry (is the module plugged in, or the simulator "
                  "running?)"},
    };
    for (const auto& c : cases) {
        ScopedEnv drive(VIRTUAL_USB_ENV, c.pszVirtual);
        const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--usb", "test"});
        EXPECT_EQ(r.nExit, 3) << r.strErr;
        EXPECT_EQ(Lines(r.strErr), (std::vector<std::string>{"Quorvane: Failed to open USB port!", c.strReason}))
            << r.strErr;
    }
    ::close(fd);
    ::rmdir(szRuntime);
}

TEST(CliConnect, MissingPortNamesThePortsPresent)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--port", "/dev/quorvane-absent", "test"});
    EXPECT_EQ(r.nExit, 3);
    const std::vector<std::string> lines = Lines(r.strErr);
    ASSERT_EQ(lines.size(), 2u) << r.strErr;
    EXPECT_EQ(lines[0], "Quorvane: Failed to open /dev/quorvane-absent port!");
    const std::string strHead = "/dev/quorvane-absent does not exist on this computer (present: ";
    EXPECT_EQ(lines[1].compare(0, strHead.size(), strHead), 0) << lines[1];
    EXPECT_NE(lines[1].find(sim.PtyPath()), std::string::npos) << lines[1];
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(CliConnect, PortsListsEachPortOnceWithWhatItIs)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "ports"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    int nSeen = 0;
    for (const std::string& line : Lines(r.strOut)) {
        std::istringstream words(line);
        std::string strPath, strRest;
        words >> strPath;
        std::getline(words >> std::ws, strRest);
        EXPECT_EQ(strRest.find(strPath), std::string::npos) << "named twice: " << line;
        if (strPath != sim.PtyPath()) continue;
        ++nSeen;
        EXPECT_EQ(strRest, "quorvane-sim (pid " + std::to_string(sim.Pid()) + ")") << line;
    }
    EXPECT_EQ(nSeen, 1) << r.strOut;
    EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace

#endif
