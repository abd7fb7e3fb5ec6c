// Every command of the module over the USB transport, from the host's command
// layer to a running quorvane-sim through its virtual drive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "SimProcess.h"
#include "TestKeys.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "protocol/Usb.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the host's command layer in USB mode against a simulator process that serves a virtual
// drive on a socket. The fixture picks the socket path, and each test calls Start to launch the
// simulator and connect before it sends commands that should succeed. Control puts fingers on the
// sensor or injects faults, and Status reads the module's side, so results are checked from both
// ends. Progress messages and message box texts are recorded, because several tests require that
// none of a kind appeared.
struct ProgressLog : IProtocolWindow {
    std::vector<unsigned> msgs;
    void OnProtocolMessage(unsigned nMsg, int, int) override { msgs.push_back(nMsg); }
};

// 32-bit FNV-1a: each byte is XORed in before the multiplication, and unsigned overflow wraps as
// the hash needs. Empty input gives 0x811c9dc5. The text form matters too, since it is compared
// with the simulator's own string: 0x and eight lowercase digits.
std::string Fnv(const std::vector<uint8_t>& d)
{
    uint32_t h = 0x811C9DC5u;
    for (uint8_t b : d) h = (h ^ b) * 0x01000193u;
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08x", h);
    return sz;
}

class UsbCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test programs apart and the counter keeps the tests of one
        // program apart, so no two share a socket path.
        static std::atomic<int> s_nSocket{0};
        strSocket = "/tmp/quorvane-e2e-usb-" + std::to_string(::getpid()) + "-" + std::to_string(++s_nSocket) + ".sock";
        ::setenv(VIRTUAL_USB_ENV, strSocket.c_str(), 1);
        SetProtocolMessageBox([this](const std::string& t, const std::string&) { messages.push_back(t); });
        comm.g_nFpCount = 3000;
    }
    void TearDown() override
    {
        // The link is closed before its simulator is stopped. Some tests have stopped the
        // simulator already, so a repeated Stop must return 0 as well.
        comm.Disconnect();
        if (sim) {
            EXPECT_EQ(sim->Stop(), 0);
        }
        comm.SetEnvelopeOn(false);
        // The handler captured this fixture, so it must be removed before the fixture is
        // destroyed.
        SetProtocolMessageBox(nullptr);
        ::unsetenv(VIRTUAL_USB_ENV);
    }
    // A simulator with its drive on our socket, and the link to it.
    void Start(std::vector<std::string> args = {"--manual"}, uint8_t byDst = 1)
    {
        args.push_back("--usb-socket");
        args.push_back(strSocket);
        // The old simulator has to be gone before the new one starts on the same socket path.
        // Assignment alone would build the new process first and destroy the old one afterwards.
        sim.reset();
        sim = std::make_unique<SimProcess>(args);
        // A failed ASSERT returns from Start but not from the test, which is why callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(sim->Running()) << sim->Error();
        ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, byDst), 0);
        ASSERT_NE(comm.m_hUsb, USB_INVALID_HANDLE);
        comm.SetProgressWindow(&progress);
    }
    void Capture(int nFinger, uint16_t wBuf)
    {
        // Only the first two characters are compared, so a reply may carry more text after "ok".
        ASSERT_EQ(sim->Control("press " + std::to_string(nFinger)).compare(0, 2, "ok"), 0);
        ASSERT_EQ(comm.GetImage(), 0);
        ASSERT_EQ(comm.Generate(wBuf), 0);
    }
    std::vector<uint8_t> UpTemplate(uint16_t wBuf)
    {
        std::vector<uint8_t> t(4096);
        int nSize = 0;
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded and
        // the test goes on. If nSize is still 0 by then, the result is an empty vector.
        EXPECT_EQ(comm.UpTemplate(wBuf, t.data(), &nSize, static_cast<int>(t.size())), 0);
        t.resize(static_cast<size_t>(nSize));
        return t;
    }

    std::string strSocket;
    std::unique_ptr<SimProcess> sim;
    CCommunication comm;
    ProgressLog progress;
    std::vector<std::string> messages;
};

TEST_F(UsbCommands, ScanFindsTheDriveOnlyWhenItAnswersForTheId)
{
    // No simulator behind the socket yet.
    EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 1), 3);
    EXPECT_EQ(messages, (std::vector<std::string>{"Failed to open USB port!\nThere is no virtual drive at " +
                                                  strSocket + " (is the simulator running?)"}));

    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--device-id", "7"}, 7));
    EXPECT_EQ(comm.TestConnection(), 0);
    ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);  // 0 reaches every module
    // A module that ignores the test leaves the drive not ready until the poll limit.
    messages.clear();
    EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 3), 3);
    EXPECT_EQ(messages, (std::vector<std::string>{"Failed to open USB port!\nThe virtual drive at " + strSocket +
                                                  " did not answer the module's inquiry (is the device id the "
                                                  "module's own?)"}));
    // The failed attempt must not leave the handle of the earlier, working connection behind; the
    // next Connect starts from nothing.
    EXPECT_EQ(comm.m_hUsb, USB_INVALID_HANDLE);
    ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 7), 0);
    EXPECT_EQ(comm.TestConnection(), 0);
    // The advert names the drive of this simulator.
    bool bAdvertised = false;
    // Other simulators may be running on the computer, so both the process id and the socket must
    // match.
    for (const VirtualDriveAdvert& a : ListVirtualDrives())
        bAdvertised = bAdvertised || (a.nPid == sim->Pid() && a.strSocket == strSocket);
    EXPECT_TRUE(bAdvertised);

    // A clean stop takes the socket and the advert away.
    const std::string strAdvert = VirtualDriveAdvertPath(sim->Pid());
    EXPECT_EQ(sim->Stop(), 0);
    // access returns a value other than 0 when the path cannot be found.
    EXPECT_NE(::access(strSocket.c_str(), F_OK), 0);
    EXPECT_NE(::access(strAdvert.c_str(), F_OK), 0);
}

TEST_F(UsbCommands, SettingsSerialNumberClockAndCalibration)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--serial", "QV-USB-7", "--calibration-ms", "400"}));
    EXPECT_EQ(comm.SetParam(1, 7), 0);
    uint32_t dw = 0;
    ASSERT_EQ(comm.GetParam(1, &dw), 0);
    EXPECT_EQ(dw, 7u);
    EXPECT_EQ(comm.SetParam(1, 11), RES_INVALID_PARAMETER);

    uint8_t sn[16];
    ASSERT_EQ(comm.GetModuleSN(sn), 0);
    // The 8-character number is read as a C string, which relies on a zero byte after it within
    // the 16. The next number fills all 16 bytes with no terminator, so it is compared with
    // memcmp.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn)), "QV-USB-7");
    const uint8_t full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 0xB5};
    ASSERT_EQ(comm.SetModuleSN(full), 0);
    ASSERT_EQ(comm.GetModuleSN(sn), 0);
    EXPECT_EQ(0, std::memcmp(sn, full, 16));

    const uint8_t rtc[8] = {0xE8, 0x07, 6, 15, 12, 30, 0, 0};
    ASSERT_EQ(comm.SetRtc(rtc), 0);
    uint8_t back[8];
    ASSERT_EQ(comm.GetRtc(back), 0);
    // The clock may run on between the two calls, so the last three bytes are left out of the
    // comparison.
    EXPECT_EQ(0, std::memcmp(back, rtc, 5));
    const uint8_t bad[8] = {0xE8, 0x07, 13, 1, 0, 0, 0, 0};
    EXPECT_EQ(comm.SetRtc(bad), RES_INVALID_PARAMETER);

    EXPECT_EQ(comm.LedControl(1), 0);
    EXPECT_EQ(sim->Status("led"), "1");
    EXPECT_EQ(comm.EnterStandby(), 0);
    EXPECT_EQ(sim->Status("standby"), "1");
    // An ordinary command is enough to bring the module out of standby, as the status below shows.
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_EQ(sim->Status("standby"), "0");

    // The drive says "not ready" while it calibrates; the host keeps asking.
    const auto t0 = Clock::now();
    EXPECT_EQ(comm.AdjustSensor(), 0);
    // The simulator was told to calibrate for 400 ms, so a shorter time would mean that
    // AdjustSensor returned before the work was done.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(sim->Status("calibrations"), "1");
    EXPECT_TRUE(messages.empty());
}

TEST_F(UsbCommands, ImagesMoveAsRawBlocksWithoutProgress)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int nPresent = -1;
    EXPECT_EQ(comm.GetImage(), RES_FINGER_NOT_DETECTED);
    ASSERT_EQ(sim->Control("press 2").compare(0, 2, "ok"), 0);
    ASSERT_EQ(comm.FingerDetect(&nPresent), 0);
    EXPECT_EQ(nPresent, 1);
    ASSERT_EQ(comm.GetImage(), 0);

    // 92,160 pixels: two pieces; a quarter image of 23,040: one read.
    std::vector<uint8_t> full(100000), quarter(100000);
    int w = 0, h = 0, qw = 0, qh = 0;
    ASSERT_EQ(comm.UpImage(0, full.data(), &w, &h, static_cast<int>(full.size())), 0);
    ASSERT_EQ(w * h, 256 * 360);
    ASSERT_EQ(comm.UpImage(1, quarter.data(), &qw, &qh, static_cast<int>(quarter.size())), 0);
    ASSERT_EQ(qw * qh, 128 * 180);
    // A quarter image pixel is the rounded mean of a 2x2 block; index 256 starts the second row of
    // the full image. Pixels 201, 202, 202 and 202 add up to 807, and (807 + 2) / 4 gives 202,
    // where plain division would give 201.
    const int sum = full[0] + full[1] + full[256] + full[257];
    EXPECT_EQ(quarter[0], (sum + 2) / 4);
    EXPECT_GT(full[0], 200);  // background at the corner...
    int nDark = 0;
    for (int i = 0; i < w * h; ++i) nDark += full[static_cast<size_t>(i)] < 100;
    // For 92,160 pixels the bound is 11,520 dark ones.
    EXPECT_GT(nDark, w * h / 8);  // ...ridges in the middle

    const struct {
        int w, h;
    } sizes[] = {{256, 360}, {128, 180}, {31, 32}, {1, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        std::vector<uint8_t> img(static_cast<size_t>(s.w * s.h));
        // Without the shifted term the pattern would repeat every 256 bytes and could hide a
        // misplaced block. With it, index 0 gives 0 and index 256 gives 2.
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
        ASSERT_EQ(comm.DownImage(img.data(), s.w, s.h), 0);
        EXPECT_EQ(sim->Status("image"), std::to_string(s.w) + "x" + std::to_string(s.h));
        std::vector<uint8_t> back(100000);
        ASSERT_EQ(comm.UpImage(0, back.data(), &w, &h, static_cast<int>(back.size())), 0);
        ASSERT_EQ(w, s.w);
        ASSERT_EQ(h, s.h);
        EXPECT_EQ(0, std::memcmp(back.data(), img.data(), img.size()));
    }
    for (unsigned nMsg : progress.msgs) EXPECT_NE(nMsg, WM_PROTOCOL_PROGRESS);
}

TEST_F(UsbCommands, FirmwareGoesInChunksByItsTag)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The sizes test the ends of chunks: 122,880 is exactly two times 61,440, the next untagged
    // size leaves 7 bytes over, and 24,577 leaves one byte over three times 8,192.
    const struct {
        size_t nSize;
        bool bTagged;
    } cases[] = {{1000, false}, {122880, false}, {122880, true}, {61440 * 2 + 7, false}, {8192 * 3 + 1, true}};
    int nLoads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nSize << (c.bTagged ? " tagged" : ""));
        std::vector<uint8_t> fw(c.nSize);
        for (size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
        // The tag overwrites the last five bytes before sending, so the size stays the same and
        // the hash below covers the tag.
        if (c.bTagged) std::memcpy(fw.data() + fw.size() - 5, "VN417", 5);
        ASSERT_EQ(comm.DownFirmware(fw.data(), static_cast<uint32_t>(fw.size())), 0);
        EXPECT_EQ(sim->Status("firmware_bytes"), std::to_string(c.nSize));
        EXPECT_EQ(sim->Status("firmware_fnv"), Fnv(fw));
        // One simulator serves all cases, so its count must rise by exactly one for each image,
        // however many chunks carried it.
        EXPECT_EQ(sim->Status("firmware_loads"), std::to_string(++nLoads));
    }
    for (unsigned nMsg : progress.msgs) EXPECT_NE(nMsg, WM_PROTOCOL_PROGRESS);
}

// One response-data packet below 1,024 bytes, chunks of 496 from there on.
TEST_F(UsbCommands, TemplatesInOnePacketAndInChunks)
{
    // 1,023 and 1,024 lie on either side of the limit. In chunks of 496, 1,024 bytes make two full
    // ones and 32 over, and 1,500 make three and 12 over.
    for (int nSize : {498, 1023, 1024, 1500}) {
        SCOPED_TRACE(nSize);
        // Start replaces the simulator on each pass, so the link to the old one is closed first.
        comm.Disconnect();
        ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--template-size", std::to_string(nSize)}));
        ASSERT_NO_FATAL_FAILURE(Capture(3, 0));
        const std::vector<uint8_t> t = UpTemplate(0);
        ASSERT_EQ(t.size(), static_cast<size_t>(nSize));
        ASSERT_EQ(comm.DownTemplate(4, t.data(), nSize), 0);
        EXPECT_EQ(UpTemplate(4), t);
        int nScore = 0;
        EXPECT_EQ(comm.Match(0, 4, &nScore), 0);
        std::vector<uint8_t> broken = t;
        // One flipped bit in the middle, byte 249 of 498 for example, must be enough for the
        // module to refuse the template.
        broken[static_cast<size_t>(nSize / 2)] ^= 0x40;
        EXPECT_EQ(comm.DownTemplate(5, broken.data(), nSize), RES_INVALID_TEMPLATE_DATA);
    }
}

TEST_F(UsbCommands, EnrollStoreSearchAndTheStore)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint16_t b = 0; b < 3; ++b) ASSERT_NO_FATAL_FAILURE(Capture(1, b));
    // Merges the three captures of finger 1 into buffer 0. Buffers 1 and 2 are free for new
    // captures after this.
    ASSERT_EQ(comm.Merge(0, 3), 0);
    int nDup = -1, n = -1, nLearn = -1;
    ASSERT_EQ(comm.StoreTemplate(5, 0, &nDup), 0);
    // The same finger under another number is refused, and nDup names the number that already
    // holds it.
    EXPECT_EQ(comm.StoreTemplate(6, 0, &nDup), RES_DUPLICATED_ID);
    EXPECT_EQ(nDup, 5);
    ASSERT_NO_FATAL_FAILURE(Capture(2, 1));
    ASSERT_EQ(comm.StoreTemplate(3000, 1, &nDup), 0);
    ASSERT_EQ(comm.GetStatus(5, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(comm.GetEnrollCount(1, 3000, &n), 0);
    EXPECT_EQ(n, 2);
    // In the range 5 to 7, number 5 is taken, so 6 is the first free one.
    ASSERT_EQ(comm.GetEmptyId(5, 7, &n), 0);
    EXPECT_EQ(n, 6);

    int ids[3000], nCount = 0;
    ASSERT_EQ(comm.GetEnrolledIdList(&nCount, ids, 3000), 0);
    ASSERT_EQ(nCount, 2);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 3000);

    ASSERT_NO_FATAL_FAILURE(Capture(1, 2));
    EXPECT_EQ(comm.Verify(5, 2, &nLearn), 0);
    // Number 3000 holds finger 2, while buffer 2 has a fresh capture of finger 1.
    EXPECT_EQ(comm.Verify(3000, 2, &nLearn), RES_VERIFY_NG);
    ASSERT_EQ(comm.Search(2, 1, 3000, &n, &nLearn), 0);
    EXPECT_EQ(n, 5);
    int nScore = -1;
    ASSERT_EQ(comm.LoadTemplate(3000, 3), 0);
    EXPECT_EQ(comm.Match(2, 3, &nScore), RES_VERIFY_NG);

    int nBroken = -1, nFirst = -1;
    // The call is made once on a sound store, so that the hit after the break command can only
    // come from that command.
    EXPECT_EQ(comm.GetBrokenId(1, 3000, &nBroken, &nFirst), RES_NO_BROKEN_ID);
    ASSERT_EQ(sim->Control("break 3000"), "ok");
    ASSERT_EQ(comm.GetBrokenId(1, 3000, &nBroken, &nFirst), 0);
    EXPECT_EQ(nFirst, 3000);

    EXPECT_EQ(comm.DeleteTemplate(1, 3000), 0);
    // Deleting from a range that is already empty is reported as a result of its own, while
    // listing an empty store succeeds with a count of 0.
    EXPECT_EQ(comm.DeleteTemplate(1, 3000), RES_ALL_EMPTY);
    ASSERT_EQ(comm.GetEnrolledIdList(&nCount, ids, 3000), 0);
    EXPECT_EQ(nCount, 0);
    EXPECT_TRUE(messages.empty());
}

// The key exchange over the drive, then commands and data phases inside
// envelopes, which come back through the header-then-body reads.
TEST_F(UsbCommands, KeyExchangeThenEnvelopedTraffic)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--template-size", "1500"}));
    std::memcpy(comm.g_abHostKeyN, TEST_HOST_KEY_N, 64);
    std::memcpy(comm.g_abHostKeyE, TEST_HOST_KEY_E, 64);
    std::memcpy(comm.g_abHostKeyD, TEST_HOST_KEY_D, 64);
    // The order matters: the host's public key goes to the module, the module's key comes back,
    // and only then are envelopes switched on.
    ASSERT_EQ(comm.SetHostKey(comm.g_abHostKeyN, comm.g_abHostKeyE, 64), 0);
    int nLen = 0;
    ASSERT_EQ(comm.GetModuleKey(comm.g_abModuleKeyN, comm.g_abModuleKeyE, &nLen), 0);
    EXPECT_EQ(nLen, 64);
    comm.SetEnvelopeOn(true);

    EXPECT_EQ(comm.TestConnection(), 0);  // never enveloped
    int n = -1;
    EXPECT_EQ(comm.GetStatus(1, &n), 0);
    ASSERT_NO_FATAL_FAILURE(Capture(2, 0));
    const std::vector<uint8_t> t = UpTemplate(0);
    ASSERT_EQ(t.size(), 1500u);
    ASSERT_EQ(comm.DownTemplate(3, t.data(), 1500), 0);
    EXPECT_EQ(UpTemplate(3), t);
    const uint8_t sn[16] = {'s', 'e', 'a', 'l', 'e', 'd'};
    uint8_t back[16];
    ASSERT_EQ(comm.SetModuleSN(sn), 0);
    ASSERT_EQ(comm.GetModuleSN(back), 0);
    EXPECT_EQ(0, std::memcmp(sn, back, 16));
    EXPECT_EQ(comm.GetStatus(0, &n), RES_INVALID_TEMPLATE_NO);
    // Fourteen matches what the host sent in envelopes: nine commands, four chunks for the
    // 1,500-byte template and one data packet for the serial number. TestConnection is not among
    // them.
    EXPECT_EQ(sim->Status("enveloped"), "14");

    // An answer the host cannot open fails the exchange.
    comm.g_abHostKeyD[10] ^= 0x5A;
    // One changed byte of the private key is enough. XOR with the same value restores it, and the
    // last call shows that the failed exchange did not spoil the link.
    EXPECT_EQ(comm.GetStatus(1, &n), RES_COMM_FAIL);
    comm.g_abHostKeyD[10] ^= 0x5A;
    EXPECT_EQ(comm.GetStatus(1, &n), 0);
}

TEST_F(UsbCommands, FaultsOfTheModuleReachTheHostAsResults)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int n = -1;
    // Each fault is set for a single use, so the first GetStatus meets it and the second must
    // succeed. In the last row 0x46 is the code of GetStatus itself, and 0x1c comes back to the
    // host as the memory error.
    const struct {
        const char* fault;
        int nResult;
    } cases[] = {
        {"fault delay 300 1", 0},  // thirty-odd "not ready" answers, then the response
        {"fault corrupt 1 12", RES_COMM_FAIL},
        {"fault drop 1", RES_COMM_FAIL},
        {"fault result 0x46 0x1c 1", RES_MEMORY_ERROR},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sim->Control(c.fault).compare(0, 2, "ok"), 0) << c.fault;
        EXPECT_EQ(comm.GetStatus(1, &n), c.nResult) << c.fault;
        EXPECT_EQ(comm.GetStatus(1, &n), 0) << "after " << c.fault;
    }
    // A module that stops answering: the wait ends at the poll limit.
    ASSERT_EQ(sim->Control("fault silent on").compare(0, 2, "ok"), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(comm.GetStatus(1, &n), RES_COMM_FAIL);
    // A lower bound of 10 ms for each allowed poll: the host must use up its full limit before it
    // gives up.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(USB_POLL_LIMIT * 10));
    EXPECT_TRUE(messages.empty());
}

TEST_F(UsbCommands, ModuleThatGoesAwayFailsTheNextCommandAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(comm.TestConnection(), 0);
    sim->Stop();
    const auto t0 = Clock::now();
    EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL);
    int w = 0, h = 0;
    uint8_t img[16];
    EXPECT_EQ(comm.UpImage(0, img, &w, &h, 16), RES_COMM_FAIL);
    // Both failed commands together must take under a second. Unlike a silent module, a closed
    // drive must not cost the host the polling wait.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
