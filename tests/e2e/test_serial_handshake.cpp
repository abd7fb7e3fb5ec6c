// Flow control on a pseudo-terminal: termios keeps it, so what each handshake
// mode asked for can be read back from the device itself.
#include <gtest/gtest.h>

#include <termios.h>

#include "PtyPeer.h"
#include "serial/Serial.h"

namespace {

TEST(SerialHandshake, EachModeSetsItsFlowControlOnTheDevice)
{
    PtyPeer peer;
    CSerial port;
    ASSERT_EQ(port.Open(peer.Path().c_str()), 0);
    const struct {
        int nMode;
        bool bRtsCts;  // CTS holds output back, RTS tells the module to wait
        bool bXonXoff;
        BYTE byDtr, byRts;
    } rows[] = {
        {CSerial::HANDSHAKE_HARDWARE, true, false, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE},
        {CSerial::HANDSHAKE_OFF, false, false, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        {CSerial::HANDSHAKE_SOFTWARE, false, true, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        // back again: hardware after software must also drop XON/XOFF
        {CSerial::HANDSHAKE_HARDWARE, true, false, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(port.SetupHandshaking(r.nMode), 0) << r.nMode;
        termios tio{};
        ASSERT_EQ(tcgetattr(port.GetHandle(), &tio), 0);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, r.bRtsCts) << r.nMode;
        EXPECT_EQ((tio.c_iflag & IXON) != 0, r.bXonXoff) << r.nMode;
        EXPECT_EQ((tio.c_iflag & IXOFF) != 0, r.bXonXoff) << r.nMode;
        // What the port reports it set, as the Windows side reads it from its DCB.
        const SerialDcb& dcb = port.GetDcb();
        EXPECT_EQ(dcb.fOutxCtsFlow, r.bRtsCts) << r.nMode;
        EXPECT_EQ(dcb.fOutxDsrFlow, r.bRtsCts) << r.nMode;
        EXPECT_EQ(dcb.fOutX, r.bXonXoff) << r.nMode;
        EXPECT_EQ(dcb.fInX, r.bXonXoff) << r.nMode;
        EXPECT_EQ(dcb.fDtrControl, r.byDtr) << r.nMode;
        EXPECT_EQ(dcb.fRtsControl, r.byRts) << r.nMode;
        // the line's other settings are left as they were
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << r.nMode;
    }
    port.Close();
}

}  // namespace
