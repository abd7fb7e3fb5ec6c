// What a failed USB connect tells the operator about the drive it was pointed
// at: the first line stays, the second says what was tried and what to do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "protocol/Communication.h"
#include "protocol/Packet.h"
#include "scsi/Scsi.h"

namespace {

// A socket bound but never listening: a connect to it is refused at once.
class DeadSocket {
public:
    // The path matters only for AF_UNIX. For AF_INET the system chooses the port, and Port()
    // reports it.
    explicit DeadSocket(int nFamily, const std::string& strPath = "") : m_fd(::socket(nFamily, SOCK_STREAM, 0))
    {
        if (nFamily == AF_INET) {
            // The zeroed port asks the system for any free one, so getsockname has to be called
            // after bind to learn which it was.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof addr;
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &n);
            m_wPort = ntohs(addr.sin_port);
        } else {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", strPath.c_str());
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
    }
    // Closing frees the port, but the file of a Unix socket stays on disk until it is unlinked, so
    // the test has to do that itself.
    ~DeadSocket() { ::close(m_fd); }
    uint16_t Port() const { return m_wPort; }

private:
    int m_fd;
    uint16_t m_wPort = 0;
};

std::vector<std::string> ConnectUsb(const std::string& strAddress)
{
    ScopedEnv env(VIRTUAL_USB_ENV, strAddress.c_str());
    std::vector<std::string> shown;
    // The callback holds a reference to the local vector, so it must be taken out again before
    // this function returns.
    SetProtocolMessageBox([&](const std::string& strText, const std::string&) { shown.push_back(strText); });
    CCommunication comm;
    // EXPECT rather than ASSERT, because the function returns a value and because the reset below
    // has to run even after a failure.
    EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 3) << strAddress;
    SetProtocolMessageBox(nullptr);
    return shown;
}

TEST(UsbConnectText, SaysWhatWasTriedAndWhatToDo)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char szDir[] = "/tmp/quorvane-usbtext-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string strDir = szDir;
    // Both sockets must stay open during the loop. Holding the TCP port keeps another process from
    // listening on it, which would turn the expected refusal into a connection.
    const DeadSocket tcp(AF_INET);
    const std::string strTcp = "tcp:127.0.0.1:" + std::to_string(tcp.Port());
    const DeadSocket unixSocket(AF_UNIX, strDir + "/stale.sock");
    const std::string strForms = "QUORVANE_VIRTUAL_USB must look like tcp:127.0.0.1:PORT or a socket path, not ";

    // The path in the last row has 201 characters, more than the 108 bytes Linux has for a socket
    // path, so it can't be an address and gets the same wording as the mistyped ones.
    const struct {
        std::string strAddress;
        std::string strSecondLine;
    } cases[] = {
        {strTcp, "The virtual drive at " + strTcp + " refused the connection (is the simulator running?)"},
        // A socket file left behind by a simulator that has gone.
        {strDir + "/stale.sock",
         "The virtual drive at " + strDir + "/stale.sock refused the connection (is the simulator running?)"},
        {strDir + "/absent.sock", "There is no virtual drive at " + strDir + "/absent.sock (is the simulator running?)"},
        // Mistyped addresses: a host other than the loopback, no port, no "tcp:", no path.
        {"tcp:localhost:47190", strForms + "\"tcp:localhost:47190\"."},
        {"tcp:127.0.0.1:", strForms + "\"tcp:127.0.0.1:\"."},
        {"127.0.0.1:47190", strForms + "\"127.0.0.1:47190\"."},
        {"/" + std::string(200, 'x'), strForms + "\"/" + std::string(200, 'x') + "\"."},
    };
    for (const auto& c : cases) {
        // Comparing the whole list also checks that exactly one message was shown.
        EXPECT_EQ(ConnectUsb(c.strAddress), std::vector<std::string>{"Failed to open USB port!\n" + c.strSecondLine})
            << c.strAddress;
    }
    ::unlink((strDir + "/stale.sock").c_str());
    ::rmdir(szDir);
}

TEST(UsbConnectText, ARefusedDriveKeepsItsOwnExplanation)
{
    char szPath[] = "/tmp/quorvane-usbtext-XXXXXX";
    const int fd = ::mkstemp(szPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string strPath = szPath;
    // The path exists but is a plain file, so two messages are expected in this order: the reason
    // for the refusal, then the general failure that points back to it.
    EXPECT_EQ(ConnectUsb(strPath),
              (std::vector<std::string>{strPath + " is not a socket; refused",
                                        "Failed to open USB port!\nThe virtual drive at " + strPath +
                                            " was not trusted; see the message before this one."}));
    ::unlink(szPath);
}

}  // namespace
