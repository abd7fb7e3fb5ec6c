// Two connections in one process, each on its own thread and to its own
// simulator: nothing one link holds (packet buffer, port, envelope and keys,
// stop request) may reach the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedUi.h"
#include "SimProcess.h"
#include "TestKeys.h"
#include "crypt/HostKeyFile.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "scsi/Scsi.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int BAUD_INDEX_921600 = 7;

class LinksAtOnce : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strError;
        ASSERT_TRUE(WriteHostKeyFile(dir / "host-key", TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false,
                                     strError))
            << strError;
        ::setenv("QUORVANE_HOST_KEY", (dir / "host-key").c_str(), 1);
        SetProtocolMessageBox([](const std::string&, const std::string&) {});
    }
    void TearDown() override
    {
        SetProtocolMessageBox(nullptr);
        ::unsetenv("QUORVANE_HOST_KEY");
    }
    TempDir dir;
};

// What one thread did on its link: the first thing that went wrong, if anything.
struct Outcome {
    std::string strFailure;
    int nRounds = 0;
};

// Fetches the template the simulator enrolled in nSlot.
Bytes StoredTemplate(CCommunication& comm, uint16_t nSlot)
{
    Bytes t(4096);
    int nSize = 0;
    if (comm.LoadTemplate(nSlot, 0) != 0) return {};
    if (comm.UpTemplate(0, t.data(), &nSize, static_cast<int>(t.size())) != 0) return {};
    t.resize(static_cast<size_t>(nSize));
    return t;
}

// Round after round: the template down into a RAM buffer and read back from
// it; every byte must come back.
void Shuttle(CCommunication& comm, const Bytes& tmpl, int nRounds, Outcome& out)
{
    for (int i = 0; i < nRounds; ++i) {
        const uint16_t wBuf = static_cast<uint16_t>(1 + i % 2);
        const std::string strRound = "round " + std::to_string(i) + ": ";
        int r = comm.DownTemplate(wBuf, tmpl.data(), static_cast<int>(tmpl.size()));
        if (r != 0) {
            out.strFailure = strRound + "download result " + std::to_string(r);
            return;
        }
        Bytes back(4096, 0xEE);
        int nSize = 0;
        if ((r = comm.UpTemplate(wBuf, back.data(), &nSize, static_cast<int>(back.size()))) != 0) {
            out.strFailure = strRound + "upload result " + std::to_string(r);
            return;
        }
        back.resize(static_cast<size_t>(nSize));
        if (back != tmpl) {
            out.strFailure = strRound + "template came back changed";
            return;
        }
        out.nRounds = i + 1;
    }
}

TEST_F(LinksAtOnce, TemplatesCrossTwoLinksUnchangedWhileOneIsEnveloped)
{
    // Different template sizes: one goes in a single packet, the other in chunks.
    SimProcess simPlain({"--template-size", "498", "--seed", "11"});
    SimProcess simSecure({"--template-size", "1500", "--seed", "22"});
    ASSERT_TRUE(simPlain.Running()) << simPlain.Error();
    ASSERT_TRUE(simSecure.Running()) << simSecure.Error();
    ASSERT_EQ(simPlain.Control("store 1 3"), "ok");
    ASSERT_EQ(simSecure.Control("store 1 5"), "ok");

    CCommunication plain, secure;
    ASSERT_EQ(plain.Connect(COMM_MODE_SERIAL, simPlain.PtyPath(), BAUD_INDEX_921600, 0, 1), 0);
    ASSERT_EQ(secure.Connect(COMM_MODE_SERIAL, simSecure.PtyPath(), BAUD_INDEX_921600, 0, 1), 0);
    std::string strReason;
    ASSERT_TRUE(RunKeyExchange(secure, strReason)) << strReason;
    EXPECT_FALSE(plain.IsEnvelopeOn());
    const Bytes tmplPlain = StoredTemplate(plain, 1);
    const Bytes tmplSecure = StoredTemplate(secure, 1);
    ASSERT_EQ(tmplPlain.size(), 498u);
    ASSERT_EQ(tmplSecure.size(), 1500u);

    const int nRounds = 40;
    Outcome outPlain, outSecure;
    std::thread a([&] { Shuttle(plain, tmplPlain, nRounds, outPlain); });
    std::thread b([&] { Shuttle(secure, tmplSecure, nRounds, outSecure); });
    a.join();
    b.join();
    EXPECT_EQ(outPlain.strFailure, "");
    EXPECT_EQ(outSecure.strFailure, "");
    EXPECT_EQ(outPlain.nRounds, nRounds);
    EXPECT_EQ(outSecure.nRounds, nRounds);
    // The envelope stayed where it was switched on, and was used there.
    EXPECT_TRUE(secure.IsEnvelopeOn());
    EXPECT_FALSE(plain.IsEnvelopeOn());
    EXPECT_EQ(simPlain.Status("enveloped"), "0");
    EXPECT_NE(simSecure.Status("enveloped"), "0");
    plain.Disconnect();
    secure.Disconnect();
}

// One link's stop request ends its own wait and leaves the other link alone,
// whether the waiting link is a serial port or the USB drive.
TEST_F(LinksAtOnce, StopFlagEndsOnlyItsOwnLinksWait)
{
    const std::string strSocket = dir / "drive.sock";
    for (const bool bUsb : {false, true}) {
        SCOPED_TRACE(bUsb ? "usb" : "serial");
        SimProcess simSilent(bUsb ? std::vector<std::string>{"--usb-socket", strSocket} : std::vector<std::string>{});
        SimProcess simAnswering;
        ASSERT_TRUE(simSilent.Running()) << simSilent.Error();
        ASSERT_TRUE(simAnswering.Running()) << simAnswering.Error();
        if (bUsb) ::setenv(VIRTUAL_USB_ENV, strSocket.c_str(), 1);
        CCommunication waiting, working;
        std::atomic<bool> bStopWaiting{false}, bStopWorking{false};
        waiting.SetStopFlag(&bStopWaiting);
        working.SetStopFlag(&bStopWorking);
        ASSERT_EQ(waiting.Connect(bUsb ? COMM_MODE_USB : COMM_MODE_SERIAL, simSilent.PtyPath(), BAUD_INDEX_921600, 0,
                                  1),
                  0);
        ASSERT_EQ(working.Connect(COMM_MODE_SERIAL, simAnswering.PtyPath(), BAUD_INDEX_921600, 0, 1), 0);
        ASSERT_EQ(simSilent.Control("fault silent on"), "ok");

        // Calibration is given 30 s and more to answer; the stop must end the wait long before.
        int nResult = -1;
        const auto tStart = std::chrono::steady_clock::now();
        std::thread t([&] { nResult = waiting.AdjustSensor(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bStopWaiting = true;
        // The other link works on, its own flag down.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(working.TestConnection(), 0) << i;
        t.join();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
        EXPECT_EQ(nResult, RES_COMM_FAIL);
        EXPECT_LT(ms.count(), 15000);
        // A raised flag keeps its link quiet until it is lowered again.
        ASSERT_EQ(simSilent.Control("fault silent off"), "ok");
        EXPECT_EQ(waiting.TestConnection(), RES_COMM_FAIL);
        bStopWaiting = false;
        EXPECT_EQ(waiting.TestConnection(), 0);
        EXPECT_EQ(working.TestConnection(), 0);
        waiting.Disconnect();
        working.Disconnect();
        ::unsetenv(VIRTUAL_USB_ENV);
    }
}

}  // namespace
