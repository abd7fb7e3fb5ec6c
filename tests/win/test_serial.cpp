// CSerial on a real COM port under Windows (a silent simulator behind it),
// checked against the port's own state as the system reports it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "serial/Serial.h"

namespace {

// Takes the port name from the environment and falls back to COM6 when the variable is unset or
// empty. It returns a string of its own, so no caller holds the pointer getenv gave.
std::string TestPort()
{
    const char* psz = std::getenv("QUORVANE_TEST_PORT");
    return psz && *psz ? psz : "COM6";
}

class SerialWin32 : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown asks IsOpen before it closes.
    void SetUp() override { ASSERT_EQ(port.Open(TestPort().c_str(), 2048, 2048), 0) << TestPort(); }
    void TearDown() override
    {
        if (port.IsOpen()) port.Close();
    }
    // Asks the system for the port's state instead of using the block CSerial keeps, so a test
    // sees what the driver accepted.
    DCB Dcb()
    {
        DCB dcb = {};
        // GetCommState needs the structure's size filled in beforehand.
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(port.GetHandle(), &dcb));
        return dcb;
    }
    CSerial port;
};

// Has a suite name of its own because gtest does not allow TEST and TEST_F in one suite, and the
// fixture would open the port first.
TEST(SerialWin32Closed, MissingPortAndClosedPort)
{
    CSerial port;
    // Holds only on a machine that has no COM31.
    EXPECT_EQ(port.Open("COM31"), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.GetHandle(), nullptr);
    EXPECT_EQ(port.Close(), 0);
    uint8_t ab[4];
    EXPECT_EQ(port.Read(ab, 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.Write(ab, 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.Purge(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.Setup(9600), ERROR_INVALID_HANDLE);
}

TEST_F(SerialWin32, OpenSetsIntervalTimeoutsAndEventMask)
{
    COMMTIMEOUTS to = {};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &to));
    // With both totals at zero, only a gap of 30 ms after a first byte ends a read. A line that
    // sends nothing never ends it, so the silent-line test depends on the timeout passed to Read.
    EXPECT_EQ(to.ReadIntervalTimeout, 30u);
    EXPECT_EQ(to.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 0u);
    DWORD dwMask = 0;
    ASSERT_TRUE(GetCommMask(port.GetHandle(), &dwMask));
    // 0xC1 is EV_RXCHAR (0x01), EV_BREAK (0x40) and EV_ERR (0x80) together.
    EXPECT_EQ(dwMask, 0xC1u);
}

TEST_F(SerialWin32, SecondOpenKeepsThePort)
{
    const HANDLE hBefore = port.GetHandle();
    EXPECT_EQ(port.Open(TestPort().c_str()), ERROR_ALREADY_INITIALIZED);
    // The refused second open must neither replace nor close the handle; the purge then shows that
    // it still works.
    EXPECT_EQ(port.GetHandle(), hBefore);
    EXPECT_EQ(port.Purge(), 0);
}

TEST_F(SerialWin32, ReadOfASilentLineTimesOut)
{
    uint8_t ab[26];
    // Zeroed first, so the 0xDC expected below can only have been written by Read. The 99 in
    // dwRead likewise shows that the count is set even on a timeout.
    std::memset(ab, 0, sizeof ab);
    DWORD dwRead = 99;
    EXPECT_EQ(port.Read(ab, sizeof ab, &dwRead, nullptr, 300), ERROR_TIMEOUT);
    EXPECT_EQ(dwRead, 0u);
    for (uint8_t b : ab) EXPECT_EQ(b, 0xDC);
    // The cancelled read leaves the port usable.
    DWORD dwWritten = 0;
    EXPECT_EQ(port.Write("ping", 4, &dwWritten, nullptr, 1000), 0);
    EXPECT_EQ(dwWritten, 4u);
}

TEST_F(SerialWin32, CallersOwnRecordStaysPendingUntilTheCallerWaits)
{
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint8_t ab[26];
    DWORD dwRead = 0;
    // Although INFINITE is passed, Read returns 0 at once: with the caller's own record the
    // waiting is left to the caller.
    EXPECT_EQ(port.Read(ab, sizeof ab, &dwRead, &ov, INFINITE), 0);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    CancelIo(port.GetHandle());
    // Waits until the cancelled read has really ended. Both ov and ab are on the stack, and the
    // system may write to them until then.
    GetOverlappedResult(port.GetHandle(), &ov, &dwRead, TRUE);
    CloseHandle(ov.hEvent);
}

TEST_F(SerialWin32, ModesOutsideTheirTablesChangeNothing)
{
    // Software handshaking turns fOutX on, so a rejected mode that reset the port to "off" would
    // show up as a difference.
    ASSERT_EQ(port.SetupHandshaking(CSerial::HANDSHAKE_SOFTWARE), 0);
    const DCB before = Dcb();
    EXPECT_TRUE(before.fOutX);
    EXPECT_EQ(port.SetupHandshaking(3), E_INVALIDARG_);
    const DCB after = Dcb();
    EXPECT_EQ(after.fOutX, before.fOutX);
    EXPECT_EQ(after.fInX, before.fInX);
    EXPECT_EQ(after.fRtsControl, before.fRtsControl);

    EXPECT_EQ(port.SetupReadTimeouts(2), E_INVALIDARG_);
    COMMTIMEOUTS to = {};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &to));
    EXPECT_EQ(to.ReadIntervalTimeout, 30u);
}

TEST_F(SerialWin32, HandshakeModesSetTheirRow)
{
    struct Row {
        int nMode;
        bool bCts, bDsr;
        DWORD dwDtr;
        bool bOutX, bInX;
        DWORD dwRts;
    } rows[] = {
        {CSerial::HANDSHAKE_OFF, false, false, DTR_CONTROL_DISABLE, false, false, RTS_CONTROL_DISABLE},
        {CSerial::HANDSHAKE_HARDWARE, true, true, DTR_CONTROL_HANDSHAKE, false, false, RTS_CONTROL_HANDSHAKE},
        {CSerial::HANDSHAKE_SOFTWARE, false, false, DTR_CONTROL_DISABLE, true, true, RTS_CONTROL_DISABLE},
    };
    for (const Row& r : rows) {
        // Each row starts from the state the previous one left, so the software row also has to
        // clear the CTS flow the hardware row set.
        ASSERT_EQ(port.SetupHandshaking(r.nMode), 0) << r.nMode;
        // A pseudo-terminal has no modem lines: Wine keeps only the flow
        // control termios can hold, so the line controls are checked on the
        // block we handed over.
        const DCB dcb = Dcb();
        EXPECT_EQ(dcb.fOutxCtsFlow != 0, r.bCts) << r.nMode;
        EXPECT_EQ(dcb.fOutX != 0, r.bOutX) << r.nMode;
        EXPECT_EQ(dcb.fInX != 0, r.bInX) << r.nMode;
        const SerialDcb& sent = port.GetDcb();
        EXPECT_EQ(sent.fOutxDsrFlow, r.bDsr) << r.nMode;
        EXPECT_EQ(sent.fDtrControl, r.dwDtr) << r.nMode;
        EXPECT_EQ(sent.fRtsControl, r.dwRts) << r.nMode;
    }
}

TEST_F(SerialWin32, SetupSetsLineAndParityFlag)
{
    // NOPARITY comes again at the end to check that fParity is cleared after a mode that set it.
    for (BYTE byParity : {NOPARITY, EVENPARITY, ODDPARITY, NOPARITY}) {
        ASSERT_EQ(port.Setup(115200, 8, byParity, ONESTOPBIT), 0) << int(byParity);
        const DCB dcb = Dcb();
        EXPECT_EQ(dcb.BaudRate, 115200u);
        EXPECT_EQ(dcb.ByteSize, 8);
        // Wine does not read a pseudo-terminal's parity back: the block handed over.
        EXPECT_EQ(port.GetDcb().Parity, byParity);
        EXPECT_EQ(port.GetDcb().fParity, byParity != NOPARITY) << int(byParity);
    }
}

TEST_F(SerialWin32, ReopenAfterClose)
{
    EXPECT_EQ(port.Close(), 0);
    EXPECT_FALSE(port.IsOpen());
    // The device form of the name, such as \\.\COM6, must open the same port as the plain name.
    EXPECT_EQ(port.Open(("\\\\.\\" + TestPort()).c_str()), 0);
    EXPECT_TRUE(port.IsOpen());
}

}  // namespace
