// CSerial on a pseudo-terminal: the same device interface as a USB serial adapter.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "PtyPeer.h"
#include "ScopedEnv.h"
#include "util/Trace.h"
#include "serial/PortList.h"
#include "serial/Serial.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Opens ports through CSerial, mostly on the path a PtyPeer offers, and checks return codes, the
// stored last error, the DCB and time-outs the port reports, and the exact trace text on stderr.
// The peer plays the far end of the line: it sends bytes, or hangs up to take the device away.
// Tests that compare trace text set TRACE_ENV through ScopedEnv first, then put the call between
// CaptureStderr and GetCapturedStderr. Each test builds its own port, so no port state passes from
// one to the next.
TEST(Serial, OpenSetsIntervalReadsAndTheDefaultMask)
{
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str(), 2048, 2048, true), 0);
    EXPECT_EQ(port.GetTimeouts().ReadIntervalTimeout, 30u);
    // In Win32 terms a constant of 0 sets no overall limit, so only a pause between bytes ends a
    // read early; the overall limit is the time-out passed to Read.
    EXPECT_EQ(port.GetTimeouts().ReadTotalTimeoutConstant, 0u);
    // With the Win32 event values this is EV_RXCHAR (0x01), EV_BREAK (0x40) and EV_ERR (0x80)
    // together.
    EXPECT_EQ(port.GetEventMask(), 0xC1u);
    EXPECT_EQ(port.Close(), 0);
}

TEST(Serial, OpenTwiceKeepsThePortAsItWas)
{
    ScopedEnv trace(TRACE_ENV, "1");
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    // Compared again after the refused Open: an unchanged descriptor shows that the second call
    // did not replace the first one.
    const int hBefore = port.GetHandle();
    CaptureStderr();
    EXPECT_EQ(port.Open(peer.Path().c_str()), ERROR_ALREADY_INITIALIZED_);
    EXPECT_EQ(GetCapturedStderr(), "CSerial::Open - Port already opened\n");
    EXPECT_EQ(port.GetHandle(), hBefore);
    EXPECT_EQ(port.GetLastError(), ERROR_ALREADY_INITIALIZED_);
    port.Close();
}

TEST(Serial, OpenOfAMissingPortGivesTheSystemError)
{
    ScopedEnv trace(TRACE_ENV, "1");
    CSerial port;
    CaptureStderr();
    EXPECT_EQ(port.Open("/dev/quorvane-missing"), ERROR_FILE_NOT_FOUND_);
    EXPECT_EQ(GetCapturedStderr(), "CSerial::Open - Unable to open port\n");
    EXPECT_FALSE(port.IsOpen());
}

// A file is no terminal: the Win32 value comes back, and the system's words for the operator.
TEST(Serial, OpenOfANonTerminalGivesTheSystemsWords)
{
    // Must be a writable array, because mkstemp overwrites the X's in place; afterwards szPath
    // names the real file.
    char szPath[] = "/tmp/quorvane-not-a-tty-XXXXXX";
    const int fd = ::mkstemp(szPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    CSerial port;
    const LONG lError = port.Open(szPath, 2048, 2048, true);
    EXPECT_EQ(lError, 50);  // ERROR_NOT_SUPPORTED
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(PortOpenFailureText(szPath, lError),
              "Failed to open " + std::string(szPath) + " port!\nInappropriate ioctl for device");
    ::unlink(szPath);
}

// The trace lines are for developers: without QUORVANE_TRACE nobody sees them.
TEST(Serial, TraceLinesAppearOnlyWhenTheTraceIsOn)
{
    // A null pszValue stands for the variable being unset. Unset, empty and "0" must all keep the
    // trace off.
    const struct {
        const char* pszValue;
        const char* pszExpected;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"0", ""},
        {"1", "CSerial::Close - Method called when device is not open\n"},
    };
    for (const auto& c : cases) {
        ScopedEnv trace(TRACE_ENV, c.pszValue);
        CSerial port;
        CaptureStderr();
        // The result is 0 in each row: the trace setting changes what is printed, not what Close
        // returns.
        EXPECT_EQ(port.Close(), 0);
        EXPECT_EQ(GetCapturedStderr(), c.pszExpected) << (c.pszValue ? c.pszValue : "(unset)");
    }
}

TEST(Serial, PortHeldByAnotherProgramIsBusy)
{
    PtyPeer peer;
    // Both objects live in one process, so the exclusion has to work between two opens, not merely
    // between two processes.
    CSerial first, second;
    ASSERT_EQ(first.Open(peer.Path().c_str()), 0);
    EXPECT_EQ(second.Open(peer.Path().c_str()), ERROR_BUSY_);
    first.Close();
}

TEST(Serial, PortIsNotShared)
{
    PtyPeer peer;
    CSerial first, second;
    ASSERT_EQ(first.Open(peer.Path().c_str()), 0);
    // Swallows whatever the refused Open may print; this test does not compare the text.
    CaptureStderr();
    EXPECT_NE(second.Open(peer.Path().c_str()), 0);
    GetCapturedStderr();
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    // The same object that was refused can open once the first has closed: the refusal left
    // nothing behind in it, and Close gave up the hold on the device.
    EXPECT_EQ(second.Open(peer.Path().c_str()), 0);
    second.Close();
}

TEST(Serial, CloseOfAClosedPortSucceedsWithATrace)
{
    ScopedEnv trace(TRACE_ENV, "1");
    CSerial port;
    CaptureStderr();
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(GetCapturedStderr(), "CSerial::Close - Method called when device is not open\n");
}

TEST(Serial, DestructorClosesAnOpenPort)
{
    ScopedEnv trace(TRACE_ENV, "1");
    PtyPeer peer;
    // Capturing has to start before the inner scope, since the expected line is printed when port
    // is destroyed at that scope's end.
    CaptureStderr();
    {
        CSerial port;
        ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    }
    EXPECT_EQ(GetCapturedStderr(), "CSerial::~CSerial - Serial port not closed\n");
}

TEST(Serial, OperationsOnAClosedPort)
{
    ScopedEnv trace(TRACE_ENV, "1");
    CSerial port;
    uint8_t ab[4];
    struct Case {
        const char* trace;
        // The lambdas capture by reference, so port and ab must outlive the table.
        std::function<LONG()> call;
    } cases[] = {
        {"CSerial::Setup - Device is not opened\n", [&] { return port.Setup(9600); }},
        {"CSerial::SetupHandshaking - Device is not opened\n", [&] { return port.SetupHandshaking(0); }},
        {"CSerial::SetupReadTimeouts - Device is not opened\n", [&] { return port.SetupReadTimeouts(0); }},
        {"CSerial::SetMask - Device is not opened\n", [&] { return port.SetMask(EV_RXCHAR); }},
        {"CSerial::WaitEvent - Device is not opened\n", [&] { return port.WaitEvent(nullptr, 10); }},
        {"CSerial::Write - Device is not opened\n", [&] { return port.Write(ab, 4, nullptr, nullptr, 10); }},
        {"CSerial::Read - Device is not opened\n", [&] { return port.Read(ab, 4, nullptr, nullptr, 10); }},
        {"CSerial::Purge - Device is not opened\n", [&] { return port.Purge(); }},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.call(), ERROR_INVALID_HANDLE_) << c.trace;
        EXPECT_EQ(GetCapturedStderr(), c.trace);
        // The stored error must agree with the returned one after each refused call, not just
        // after Open.
        EXPECT_EQ(port.GetLastError(), ERROR_INVALID_HANDLE_);
    }
}

TEST(Serial, TimeOutsNeedOverlappedOperation)
{
    ScopedEnv trace(TRACE_ENV, "1");
    PtyPeer peer;
    CSerial port;
    // The last argument turns overlapped operation off. Ports opened with the path alone accept
    // time-outs, as the read tests below show.
    ASSERT_EQ(port.Open(peer.Path().c_str(), 0, 0, false), 0);
    uint8_t ab[4];
    struct Case {
        const char* trace;
        std::function<LONG()> call;
    } cases[] = {
        {"CSerial::Read - Overlapped I/O is disabled, specified parameters are illegal.\n",
         [&] { return port.Read(ab, 4, nullptr, nullptr, 100); }},
        {"CSerial::Write - Overlapped I/O is disabled, specified parameters are illegal.\n",
         [&] { return port.Write(ab, 4, nullptr, nullptr, 100); }},
        {"CSerial::WaitEvent - Overlapped I/O is disabled, specified parameters are illegal.\n",
         [&] { return port.WaitEvent(nullptr, 100); }},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.call(), ERROR_INVALID_FUNCTION_);
        EXPECT_EQ(GetCapturedStderr(), c.trace);
    }
    // without a time-out the blocking calls are fine
    EXPECT_EQ(port.Write("ok", 2), 0);
    port.Close();
}

TEST(Serial, ReadTimesOutWithTheFillPattern)
{
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    // Zeroed first, so that 0xDC found afterwards can only have been written by Read.
    uint8_t ab[26] = {};
    // Starts at 99 so that a 0 proves Read stored the count even though it timed out.
    DWORD dwRead = 99;
    EXPECT_EQ(port.Read(ab, 26, &dwRead, nullptr, 100), ERROR_TIMEOUT_);
    EXPECT_EQ(dwRead, 0u);
    for (uint8_t b : ab) ASSERT_EQ(b, 0xDC);
    port.Close();
}

TEST(Serial, ReadEndsWhenTheLineGoesQuiet)
{
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    peer.Send(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    uint8_t ab[26];
    DWORD dwRead = 0;
    // Only 10 of the 26 bytes come. The 30 ms interval ends the read with success and a short
    // count, long before the 2000 ms limit; the bytes from ab[10] on keep the fill pattern.
    EXPECT_EQ(port.Read(ab, 26, &dwRead, nullptr, 2000), 0);
    EXPECT_EQ(dwRead, 10u);
    EXPECT_EQ(ab[9], 10);
    EXPECT_EQ(ab[10], 0xDC);

    // in blocking mode the read waits for the whole count
    ASSERT_EQ(port.SetupReadTimeouts(CSerial::READ_TIMEOUT_BLOCKING), 0);
    std::thread late([&] {
        peer.Send(Bytes(10, 1));
        // The pause is longer than the 30 ms interval, which would have ended the read at 10
        // bytes; in blocking mode it goes on to 10 + 16 = 26.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        peer.Send(Bytes(16, 2));
    });
    // EXPECT rather than ASSERT matters here: returning before the join would destroy a joinable
    // thread, which ends the program.
    EXPECT_EQ(port.Read(ab, 26, &dwRead, nullptr, 2000), 0);
    late.join();
    EXPECT_EQ(dwRead, 26u);
    EXPECT_EQ(ab[25], 2);
    port.Close();
}

TEST(Serial, BadModesAreRefusedAndChangeNothing)
{
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    // Sets a mode that shows in the DCB, so that fOutX still being true proves the refused mode 3
    // changed nothing.
    ASSERT_EQ(port.SetupHandshaking(CSerial::HANDSHAKE_SOFTWARE), 0);
    EXPECT_EQ(port.SetupHandshaking(3), E_INVALIDARG_);
    EXPECT_TRUE(port.GetDcb().fOutX);
    EXPECT_EQ(port.SetupReadTimeouts(2), E_INVALIDARG_);
    EXPECT_EQ(port.GetTimeouts().ReadIntervalTimeout, 30u);
    port.Close();
}

TEST(Serial, ParityTurnsParityCheckingOn)
{
    ScopedEnv trace(TRACE_ENV, "1");
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    for (BYTE byParity : {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY}) {
        ASSERT_EQ(port.Setup(115200, 8, byParity, ONESTOPBIT), 0);
        // The cast makes a failure print the parity as a number; a BYTE would come out as a
        // character.
        EXPECT_EQ(port.GetDcb().fParity, byParity != NOPARITY) << int(byParity);
    }
    CaptureStderr();
    EXPECT_NE(port.Setup(12345), 0);  // not a rate this line can run
    EXPECT_EQ(GetCapturedStderr(), "CSerial::Setup - Unable to set DCB information\n");
    // The refused rate must not stay in the DCB: it still reports the last one that was set.
    EXPECT_EQ(port.GetDcb().BaudRate, 115200u);
    port.Close();
}

TEST(Serial, WaitEventSeesArrivingCharacters)
{
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    ASSERT_EQ(port.SetMask(EV_RXCHAR), 0);
    EXPECT_EQ(port.WaitEvent(nullptr, 50), ERROR_TIMEOUT_);
    peer.Send(Bytes{0x42});
    // The wait reports the byte but does not take it, so 0x42 is still there for Purge to drop.
    EXPECT_EQ(port.WaitEvent(nullptr, 1000), 0);
    EXPECT_TRUE(port.GetLastEvent() & EV_RXCHAR);
    EXPECT_EQ(port.Purge(), 0);
    uint8_t b;
    EXPECT_EQ(port.Read(&b, 1, nullptr, nullptr, 50), ERROR_TIMEOUT_);  // purged
    port.Close();
}

TEST(Serial, ReadOfAVanishedDeviceFails)
{
    ScopedEnv trace(TRACE_ENV, "1");
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    peer.Hangup();
    uint8_t ab[8];
    CaptureStderr();
    // The error value is left open; the trace line below pins the failure to the read itself.
    EXPECT_NE(port.Read(ab, 8, nullptr, nullptr, 1000), 0);
    EXPECT_EQ(GetCapturedStderr(), "CSerial::Read - Unable to read the data\n");
    port.Close();
}

}  // namespace
