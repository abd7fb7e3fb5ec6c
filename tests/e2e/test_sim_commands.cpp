// Every command of the module, with its data phases, from the host's command
// layer to a running quorvane-sim over its pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "SimProcess.h"
#include "TestKeys.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "protocol/Packet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects progress reports as pairs of percentage and kind, in the order in which they arrive,
// and ignores other protocol messages. The image upload test reads the last pair.
struct ProgressLog : IProtocolWindow {
    std::vector<std::pair<int, int>> events;
    void OnProtocolMessage(unsigned nMsg, int wParam, int lParam) override
    {
        if (nMsg == WM_PROTOCOL_PROGRESS) events.emplace_back(wParam, lParam);
    }
};

// Tests work over two channels: comm carries the protocol over the pseudo-terminal, while sim's
// Control() and Status() act on the simulator directly. Checking a result through Status()
// therefore does not depend on the link under test.
class SimCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetProtocolMessageBox([this](const std::string& t, const std::string& c) { messages.push_back(c + "|" + t); });
        // The id range the host works with, here 1 to 3000; a test that starts a smaller simulator
        // sets it to match before it asks for the id list.
        comm.g_nFpCount = 3000;
    }
    void TearDown() override
    {
        // The link is dropped before the simulator stops. A test that failed before Start() has no
        // simulator, hence the check that follows.
        comm.Disconnect();
        // Whatever the test did, the simulator ends cleanly.
        if (sim) {
            EXPECT_EQ(sim->Stop(), 0);
        }
        comm.SetEnvelopeOn(false);
        SetProtocolMessageBox(nullptr);
    }
    // A simulator with these options, and the link to it.
    void Start(const std::vector<std::string>& args = {"--manual"}, uint8_t byDst = 1)
    {
        // Assigning a new simulator destroys an earlier one, so a test that calls this in a loop
        // disconnects first. The ASSERTs return from this helper alone, which is why callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->Running()) << sim->Error();
        ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, byDst), 0);
        comm.SetProgressWindow(&progress);
    }
    // A press of this finger, made into a template in RAM buffer wBuf.
    void Capture(int nFinger, uint16_t wBuf)
    {
        // Just the first two characters are compared, as the reply goes on with the finger, for
        // instance "ok finger=4".
        ASSERT_EQ(sim->Control("press " + std::to_string(nFinger)).compare(0, 2, "ok"), 0);
        ASSERT_EQ(comm.GetImage(), 0);
        ASSERT_EQ(comm.Generate(wBuf), 0);
    }
    // Returns a value, so it cannot use ASSERT_*. If the upload fails without setting the size,
    // the result is an empty vector and the caller's comparison fails too.
    std::vector<uint8_t> UpTemplate(uint16_t wBuf)
    {
        std::vector<uint8_t> t(4096);
        int nSize = 0;
        EXPECT_EQ(comm.UpTemplate(wBuf, t.data(), &nSize, static_cast<int>(t.size())), 0);
        t.resize(static_cast<size_t>(nSize));
        return t;
    }
    // One command packet built here, for parameters the host's operations never send.
    int RawCommand(uint16_t wCode, const std::vector<uint8_t>& params)
    {
        // The answer replaces the command in the same buffer, so the result word at offset 8 must
        // be read before another packet is built. -1 means that the exchange failed and cannot be
        // mistaken for a 16-bit result code.
        comm.BuildCommandPacket(wCode, 0, 1, params.data(), static_cast<uint16_t>(params.size()));
        if (!comm.SendCommandPacket(wCode, 0, 1)) return -1;
        return GetU16(comm.g_abPacket + 8);
    }
    // The data phase to go with RawCommand(). The module takes it when the matching command was
    // accepted just before.
    int RawData(uint16_t wCode, const std::vector<uint8_t>& data)
    {
        comm.BuildDataPacket(wCode, 0, 1, data.data(), static_cast<uint16_t>(data.size()));
        if (!comm.SendDataPacket(wCode, 0, 1)) return -1;
        return GetU16(comm.g_abPacket + 8);
    }

    std::unique_ptr<SimProcess> sim;
    CCommunication comm;
    ProgressLog progress;
    std::vector<std::string> messages;
};

TEST_F(SimCommands, ParametersKeepTheirRanges)
{
    // Addressed to 0, so that changing the device id does not cut the link.
    ASSERT_NO_FATAL_FAILURE(Start({"--manual"}, 0));
    // Rows run in order against one simulator and build on each other. The limits are 1 to 255 for
    // type 0, 1 to 10 for type 1, 0 to 1 for types 2 and 4, and 1 to 8 for type 3; type 5 does not
    // exist.
    struct Case {
        uint8_t byType;
        uint32_t dwValue;
        int nResult;
    } cases[] = {
        {0, 0, RES_INVALID_PARAMETER}, {0, 255, 0}, {0, 256, RES_INVALID_PARAMETER}, {0, 1, 0},
        {1, 0, RES_INVALID_PARAMETER}, {1, 1, 0},   {1, 10, 0},                     {1, 11, RES_INVALID_PARAMETER},
        {2, 0, 0},                     {2, 1, 0},   {2, 2, RES_INVALID_PARAMETER},  {3, 0, RES_INVALID_PARAMETER},
        {3, 1, 0},                     {3, 8, 0},   {3, 9, RES_INVALID_PARAMETER},  {4, 0, 0},
        {4, 1, 0},                     {4, 2, RES_INVALID_PARAMETER},               {5, 1, RES_INVALID_PARAMETER},
        {1, 0xFFFFFFFFu, RES_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.byType) << " value " << c.dwValue);
        uint32_t dwBefore = 0;
        const bool bKnownType = c.byType <= 4;
        if (bKnownType) {
            ASSERT_EQ(comm.GetParam(c.byType, &dwBefore), 0);
        }
        EXPECT_EQ(comm.SetParam(c.byType, c.dwValue), c.nResult);
        if (!bKnownType) continue;
        uint32_t dwAfter = 0;
        ASSERT_EQ(comm.GetParam(c.byType, &dwAfter), 0);
        // An accepted value must read back and a refused one must leave the old value. After type
        // 0 took 255, for example, the attempt with 256 has to leave 255 and not a truncated 0.
        EXPECT_EQ(dwAfter, c.nResult == 0 ? c.dwValue : dwBefore);
    }
    uint32_t dw = 0;
    EXPECT_EQ(comm.GetParam(5, &dw), RES_INVALID_PARAMETER);
}

TEST_F(SimCommands, ModuleAnswersOnlyItsOwnIdAndTheCommonOne)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--device-id", "7"}, 7));
    EXPECT_EQ(comm.TestConnection(), 0);
    // Connecting again changes the id the host addresses: 0 reaches the module whatever its own
    // id, while 3 gets no answer and ends as a communication failure.
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 0), 0);
    EXPECT_EQ(comm.TestConnection(), 0);
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 3), 0);
    EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL);
    // A new device id holds from the next packet on.
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 7), 0);
    // Sent to id 7 and still answered under it; from then on the module listens to 3.
    EXPECT_EQ(comm.SetParam(0, 3), 0);
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 3), 0);
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_EQ(sim->Status("device_id"), "3");
}

TEST_F(SimCommands, BaudRateChangeThenReconnectAtTheNewRate)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The parameter counts rates from 1 and Connect() counts them from 0, so value 8 here goes
    // with index 7 in the next call.
    ASSERT_EQ(comm.SetParam(3, 8), 0);
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 7, 0, 1), 0);
    uint32_t dw = 0;
    EXPECT_EQ(comm.GetParam(3, &dw), 0);
    EXPECT_EQ(dw, 8u);
}

TEST_F(SimCommands, SerialNumberRoundTrip)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--serial", "QV-TEST-0042"}));
    uint8_t sn[16];
    ASSERT_EQ(comm.GetModuleSN(sn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 12), "QV-TEST-0042");
    // The name has 12 characters; the rest of the 16-byte field is filled with zeros.
    EXPECT_EQ(sn[12], 0);

    // Fills the whole field with no terminator and ends in a byte outside ASCII, so treating the
    // number as a C string anywhere on the way would show.
    const uint8_t full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 0xB5};
    ASSERT_EQ(comm.SetModuleSN(full), 0);
    ASSERT_EQ(comm.GetModuleSN(sn), 0);
    EXPECT_EQ(0, std::memcmp(sn, full, 16));

    // The announced length must be 16, and the data packet must carry 16 bytes.
    EXPECT_EQ(RawCommand(CMD_SET_MODULE_SN, {15, 0}), RES_INVALID_PARAMETER);
    // The command is accepted this time, so the refusal that follows comes from the data packet's
    // 15 bytes. The stored number must survive both attempts.
    ASSERT_EQ(RawCommand(CMD_SET_MODULE_SN, {16, 0}), 0);
    EXPECT_EQ(RawData(CMD_SET_MODULE_SN, std::vector<uint8_t>(15, 'x')), RES_INVALID_PARAMETER);
    ASSERT_EQ(comm.GetModuleSN(sn), 0);
    EXPECT_EQ(0, std::memcmp(sn, full, 16));
}

TEST_F(SimCommands, StandbyLedAndCalibration)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--calibration-ms", "300"}));
    EXPECT_EQ(comm.LedControl(1), 0);
    EXPECT_EQ(sim->Status("led"), "1");
    // Standby also switches the LED off. Asking for the status does not wake the module, so both
    // values can be read before the next packet does.
    EXPECT_EQ(comm.EnterStandby(), 0);
    EXPECT_EQ(sim->Status("standby"), "1");
    EXPECT_EQ(sim->Status("led"), "0");
    EXPECT_EQ(comm.TestConnection(), 0);  // any packet wakes it
    EXPECT_EQ(sim->Status("standby"), "0");

    const auto t0 = Clock::now();
    EXPECT_EQ(comm.AdjustSensor(), 0);
    // The call has to wait for the calibration to finish, so it cannot return before the 300 ms
    // given at the start.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(sim->Status("calibrations"), "1");
}

TEST_F(SimCommands, ClockKeepsTimeAndRefusesImpossibleDates)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    uint8_t rec[8];
    ASSERT_EQ(comm.GetRtc(rec), 0);
    EXPECT_GE(GetU16(rec), 2020);

    // The last second of a leap day rolls into March.
    const uint8_t set[8] = {0xE8, 0x07, 2, 29, 23, 59, 59, 0};
    ASSERT_EQ(comm.SetRtc(set), 0);
    ASSERT_EQ(comm.GetRtc(rec), 0);
    // Compares year, month and day; the clock is already running, so the time is left out.
    EXPECT_EQ(0, std::memcmp(rec, set, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(comm.GetRtc(rec), 0);
    EXPECT_EQ(GetU16(rec), 2024);
    EXPECT_EQ(rec[2], 3);
    EXPECT_EQ(rec[3], 1);
    EXPECT_EQ(rec[4], 0);
    EXPECT_EQ(rec[5], 0);
    // The sleep passes midnight by a little over a tenth of a second at least; up to 2 leaves room
    // for a slow machine.
    EXPECT_LE(rec[6], 2);

    const uint8_t bad[][8] = {
        {0xE9, 0x07, 2, 29, 0, 0, 0, 0},   // 2025 has no 29 February
        {0xE8, 0x07, 13, 1, 0, 0, 0, 0},   // month 13
        {0xE8, 0x07, 1, 0, 0, 0, 0, 0},    // day 0
        {0xE8, 0x07, 1, 1, 24, 0, 0, 0},   // hour 24
        {0xE8, 0x07, 1, 1, 0, 60, 0, 0},   // minute 60
        {0x6C, 0x07, 1, 1, 0, 0, 0, 0},    // 1900
    };
    for (const auto& b : bad) EXPECT_EQ(comm.SetRtc(b), RES_INVALID_PARAMETER) << int(b[2]) << "/" << int(b[3]);
}

TEST_F(SimCommands, FirmwareIsKeptWholeAndSizeMismatchesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A 32-bit FNV-1a hash worked out on the test's side, written with eight hex digits so that it
    // can be compared with the simulator's status text.
    auto fnv = [](const std::vector<uint8_t>& d) {
        uint32_t h = 0x811C9DC5u;
        for (uint8_t b : d) h = (h ^ b) * 0x01000193u;
        char sz[16];
        std::snprintf(sz, sizeof sz, "0x%08x", h);
        return std::string(sz);
    };
    // 1536 is three times 512, 1000 is no multiple of it, and 7 fits in one short packet.
    for (size_t nSize : {1000u, 1536u, 7u}) {
        std::vector<uint8_t> fw(nSize);
        // The size is part of the pattern, so the three images start with 232, 0 and 7 and a
        // leftover from the previous download would change the hash.
        for (size_t i = 0; i < nSize; ++i) fw[i] = static_cast<uint8_t>(i * 7 + nSize);
        ASSERT_EQ(comm.DownFirmware(fw.data(), static_cast<uint32_t>(nSize)), 0) << nSize;
        EXPECT_EQ(sim->Status("firmware_bytes"), std::to_string(nSize));
        EXPECT_EQ(sim->Status("firmware_fnv"), fnv(fw));
    }
    EXPECT_EQ(sim->Status("firmware_loads"), "3");
    EXPECT_EQ(comm.DownFirmware(nullptr, 0), RES_INVALID_PARAMETER);

    // A chunk longer than what is left, or a short one before the end.
    ASSERT_EQ(RawCommand(CMD_DOWN_FIRMWARE, {100, 0, 0, 0}), 0);
    EXPECT_EQ(RawData(CMD_DOWN_FIRMWARE, std::vector<uint8_t>(512, 1)), RES_INVALID_PARAMETER);
    ASSERT_EQ(RawCommand(CMD_DOWN_FIRMWARE, {0, 4, 0, 0}), 0);  // 1024
    EXPECT_EQ(RawData(CMD_DOWN_FIRMWARE, std::vector<uint8_t>(500, 1)), RES_INVALID_PARAMETER);
    // The refused downloads left the last good image in place.
    EXPECT_EQ(sim->Status("firmware_bytes"), "7");
    EXPECT_EQ(sim->Status("firmware_loads"), "3");
    // Far beyond any module's flash.
    EXPECT_EQ(RawCommand(CMD_DOWN_FIRMWARE, {0, 0, 0, 0x10}), RES_INVALID_PARAMETER);
}

TEST_F(SimCommands, CaptureNeedsAFingerOnTheSensor)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // -1 is neither of the two answers, so the checks below show that the value was really
    // written.
    int nPresent = -1;
    EXPECT_EQ(comm.GetImage(), RES_FINGER_NOT_DETECTED);
    ASSERT_EQ(comm.FingerDetect(&nPresent), 0);
    EXPECT_EQ(nPresent, 0);
    // Nothing captured yet: the bare sensor gives no template.
    EXPECT_EQ(comm.Generate(0), RES_BAD_QUALITY);

    // With --manual the finger stays on the sensor until "lift", which is what lets the second
    // capture succeed.
    EXPECT_EQ(sim->Control("press 4"), "ok finger=4");
    ASSERT_EQ(comm.FingerDetect(&nPresent), 0);
    EXPECT_EQ(nPresent, 1);
    EXPECT_EQ(comm.GetImage(), 0);
    EXPECT_EQ(comm.GetImage(), 0);  // a finger held there is captured again
    EXPECT_EQ(sim->Control("lift"), "ok");
    ASSERT_EQ(comm.FingerDetect(&nPresent), 0);
    EXPECT_EQ(nPresent, 0);
    EXPECT_EQ(comm.GetImage(), RES_FINGER_NOT_DETECTED);
}

TEST_F(SimCommands, ImageUploadFullAndQuarter)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(sim->Control("press 2").compare(0, 2, "ok"), 0);
    ASSERT_EQ(comm.GetImage(), 0);

    // Large enough for the full image of 256 x 360 = 92,160 pixels.
    std::vector<uint8_t> full(100000), quarter(100000);
    int w = 0, h = 0;
    ASSERT_EQ(comm.UpImage(0, full.data(), &w, &h, static_cast<int>(full.size())), 0);
    ASSERT_EQ(w, 256);
    ASSERT_EQ(h, 360);
    ASSERT_FALSE(progress.events.empty());
    EXPECT_EQ(progress.events.back(), std::make_pair(100, int(PROGRESS_KIND_UP_IMAGE)));
    // A print on light glass: dark ridges in the middle, background at the corners.
    int nDark = 0;
    for (int i = 0; i < w * h; ++i) nDark += full[static_cast<size_t>(i)] < 100;
    // At least an eighth of the pixels, 11,520, must be darker than 100; a blank or nearly blank
    // image would fail here.
    EXPECT_GT(nDark, w * h / 8);
    EXPECT_GT(full[0], 200);
    EXPECT_GT(full[static_cast<size_t>(w * h - 1)], 200);

    int qw = 0, qh = 0;
    // No new capture is made in between, so the two uploads can be compared pixel by pixel.
    ASSERT_EQ(comm.UpImage(1, quarter.data(), &qw, &qh, static_cast<int>(quarter.size())), 0);
    ASSERT_EQ(qw, 128);
    ASSERT_EQ(qh, 180);
    // The same capture, each pixel the mean of a 2 x 2 block.
    for (int y = 0; y < qh; y += 17)
        for (int x = 0; x < qw; x += 13) {
            // Pixel (x, y) of the small image covers columns 2x and 2x + 1 of rows 2y and 2y + 1.
            // Adding 2 before dividing by 4 rounds to the nearest value: a sum of 9 gives 2 and a
            // sum of 10 gives 3.
            const int sum = full[static_cast<size_t>(2 * y * w + 2 * x)] + full[static_cast<size_t>(2 * y * w + 2 * x + 1)] +
                            full[static_cast<size_t>((2 * y + 1) * w + 2 * x)] +
                            full[static_cast<size_t>((2 * y + 1) * w + 2 * x + 1)];
            ASSERT_EQ(quarter[static_cast<size_t>(y * qw + x)], (sum + 2) / 4) << x << "," << y;
        }
    EXPECT_EQ(comm.UpImage(2, quarter.data(), &qw, &qh, static_cast<int>(quarter.size())), RES_INVALID_PARAMETER);
}

TEST_F(SimCommands, ImageDownloadReplacesTheModulesImage)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Chunks carry 496 pixels: 185 x 496 + 400 = 92,160 and 46 x 496 + 224 = 23,040. The 1 x 1
    // case must stay last, as the check at the end of the test expects that image.
    struct Case {
        int w, h;
    } cases[] = {
        {256, 360},  // 185 full chunks and one of 400 pixels
        {128, 180},  // ends in a short chunk of 224
        {31, 32},    // exactly two chunks
        {1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::vector<uint8_t> img(static_cast<size_t>(c.w * c.h));
        // The product alone repeats after 256 pixels; the shifted term changes along the image, so
        // pixel 0 is 0 and pixel 256 is 2. Chunks stored in the wrong place would show.
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
        ASSERT_EQ(comm.DownImage(img.data(), c.w, c.h), 0);
        EXPECT_EQ(sim->Status("image"), std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint8_t> back(100000);
        int w = 0, h = 0;
        ASSERT_EQ(comm.UpImage(0, back.data(), &w, &h, static_cast<int>(back.size())), 0);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        EXPECT_EQ(0, std::memcmp(back.data(), img.data(), img.size()));
    }
    // Sizes no sensor has, and chunks out of order.
    EXPECT_EQ(comm.DownImage(nullptr, 0, 10), RES_INVALID_PARAMETER);
    EXPECT_EQ(RawCommand(CMD_DOWN_IMAGE, {0, 8, 0, 8}), RES_INVALID_PARAMETER);  // 2048 x 2048
    ASSERT_EQ(RawCommand(CMD_DOWN_IMAGE, {0, 1, 0, 1}), 0);                       // 256 x 256
    // Two bytes of chunk number, low byte first, and 496 pixels.
    std::vector<uint8_t> chunk(498, 0);
    chunk[0] = 1;  // chunk 1 first
    EXPECT_EQ(RawData(CMD_DOWN_IMAGE, chunk), RES_INVALID_PARAMETER);
    // The last complete image is still there, so neither the refused sizes nor the abandoned
    // download touched it.
    EXPECT_EQ(sim->Status("image"), "1x1");
}

TEST_F(SimCommands, DataPacketWithoutItsCommandIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(RawData(CMD_DOWN_TEMPLATE, std::vector<uint8_t>(100, 0)), RES_INVALID_PARAMETER);
    // A command in between ends a transfer the host gave up on.
    ASSERT_EQ(RawCommand(CMD_SET_MODULE_SN, {16, 0}), 0);
    ASSERT_EQ(comm.TestConnection(), 0);
    EXPECT_EQ(RawData(CMD_SET_MODULE_SN, std::vector<uint8_t>(16, 'z')), RES_INVALID_PARAMETER);
    EXPECT_EQ(comm.TestConnection(), 0);
}

// Templates move whole in both directions, in one packet below 1,024 bytes and
// in chunks of 496 from there on.
TEST_F(SimCommands, TemplateTransfersAtEverySize)
{
    // 1023 is the largest single packet and 1024 the smallest chunked transfer, with 2 x 496 + 32
    // bytes; 1488 is three full chunks with no remainder.
    for (int nSize : {498, 1023, 1024, 1488}) {
        SCOPED_TRACE(nSize);
        comm.Disconnect();
        ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--template-size", std::to_string(nSize)}));
        ASSERT_NO_FATAL_FAILURE(Capture(3, 0));
        const std::vector<uint8_t> t = UpTemplate(0);
        ASSERT_EQ(t.size(), static_cast<size_t>(nSize));
        ASSERT_EQ(comm.DownTemplate(4, t.data(), nSize), 0);
        EXPECT_EQ(UpTemplate(4), t);
        // The copy is as good as the original: it matches the finger again.
        int nScore = 0;
        EXPECT_EQ(comm.Match(0, 4, &nScore), 0);
        EXPECT_GE(nScore, 90);

        std::vector<uint8_t> broken = t;
        // Flips a single bit in the middle, away from header and length, so the module must check
        // the content to notice.
        broken[static_cast<size_t>(nSize / 2)] ^= 0x40;
        EXPECT_EQ(comm.DownTemplate(5, broken.data(), nSize), RES_INVALID_TEMPLATE_DATA);
        std::vector<uint8_t> junk(static_cast<size_t>(nSize), 0xA5);
        EXPECT_EQ(comm.DownTemplate(5, junk.data(), nSize), RES_INVALID_TEMPLATE_DATA);
        // The bytes are good but one is missing from the end, so a template cut short is refused
        // as well.
        EXPECT_EQ(comm.DownTemplate(5, t.data(), nSize - 1), RES_INVALID_TEMPLATE_DATA);
        EXPECT_EQ(comm.DownTemplate(11, t.data(), nSize), RES_INVALID_BUFFER_ID);
        // Buffer 5 was the target of the refused downloads and must still be empty. The junk
        // vector merely serves as space for the output.
        EXPECT_EQ(comm.UpTemplate(5, junk.data(), nullptr, nSize), RES_TEMPLATE_EMPTY);
    }
}

TEST_F(SimCommands, ChunkedTemplateOutOfOrderIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--template-size", "1024"}));
    ASSERT_NO_FATAL_FAILURE(Capture(1, 0));
    const std::vector<uint8_t> t = UpTemplate(0);
    // The announced length counts the 4 bytes in front of the first chunk's data: 0x0404 is 1028.
    ASSERT_EQ(RawCommand(CMD_DOWN_TEMPLATE, {0x04, 0x04}), 0);  // 1024 + 4
    auto chunk = [&](int k, size_t off, size_t n) {
        // Buffer number 1 and chunk number k, both low byte first, precede the template bytes.
        std::vector<uint8_t> d = {1, 0, static_cast<uint8_t>(k), 0};
        d.insert(d.end(), t.begin() + static_cast<long>(off), t.begin() + static_cast<long>(off + n));
        return RawData(CMD_DOWN_TEMPLATE, d);
    };
    EXPECT_EQ(chunk(0, 0, 496), 0);
    EXPECT_EQ(chunk(2, 992, 32), RES_INVALID_PARAMETER);  // chunk 1 skipped
    // This is the chunk that was due, yet it comes too late: one chunk out of order ends the whole
    // transfer, and the host has to start again with the command.
    EXPECT_EQ(chunk(1, 496, 496), RES_INVALID_PARAMETER);  // the transfer is over
    // The chunk accepted earlier must not leave half a template in buffer 1. The temporary vector
    // lives until the end of the full expression, so the pointer holds during the call.
    EXPECT_EQ(comm.UpTemplate(1, std::vector<uint8_t>(2048).data(), nullptr, 2048), RES_TEMPLATE_EMPTY);
}

TEST_F(SimCommands, TemplateStore)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Capture(1, 0));
    int nDup = -1, n = -1;

    // From here on the steps depend on each other. After the stores, finger 1 is in slots 5 and 6
    // and finger 2 is in slot 3000; the counts, lists and deletions below rely on exactly that.
    EXPECT_EQ(comm.StoreTemplate(5, 0, &nDup), 0);
    ASSERT_EQ(comm.GetStatus(5, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(comm.GetStatus(6, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(comm.StoreTemplate(5, 0, &nDup), RES_TEMPLATE_EXISTS);
    // The duplication check finds the same finger under another id.
    EXPECT_EQ(comm.StoreTemplate(6, 0, &nDup), RES_DUPLICATED_ID);
    EXPECT_EQ(nDup, 5);
    // Parameter 2 switches the duplication check, so the store that was just refused now goes
    // through.
    ASSERT_EQ(comm.SetParam(2, 0), 0);
    EXPECT_EQ(comm.StoreTemplate(6, 0, &nDup), 0);
    ASSERT_NO_FATAL_FAILURE(Capture(2, 1));
    EXPECT_EQ(comm.StoreTemplate(3000, 1, &nDup), 0);

    ASSERT_EQ(comm.GetEnrollCount(1, 3000, &n), 0);
    EXPECT_EQ(n, 3);
    // Slots 5 and 3000 lie just outside this range and slot 6 is its first id, so the lower bound
    // counts as inside.
    ASSERT_EQ(comm.GetEnrollCount(6, 2999, &n), 0);
    EXPECT_EQ(n, 1);
    int ids[3000], nCount = 0;
    ASSERT_EQ(comm.GetEnrolledIdList(&nCount, ids, 3000), 0);
    ASSERT_EQ(nCount, 3);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 6);
    EXPECT_EQ(ids[2], 3000);
    ASSERT_EQ(comm.GetEmptyId(1, 3000, &n), 0);
    EXPECT_EQ(n, 1);
    // 5 and 6 are taken and 7 is the last id of the range, so the upper bound counts as inside
    // too; the next call ends the range at 6 and finds nothing.
    ASSERT_EQ(comm.GetEmptyId(5, 7, &n), 0);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(comm.GetEmptyId(5, 6, &n), RES_NO_EMPTY_ID);

    EXPECT_EQ(comm.LoadTemplate(5, 2), 0);
    EXPECT_EQ(UpTemplate(2), UpTemplate(0));
    EXPECT_EQ(comm.LoadTemplate(7, 2), RES_TEMPLATE_EMPTY);

    int nBroken = -1, nFirst = -1;
    EXPECT_EQ(comm.GetBrokenId(1, 3000, &nBroken, &nFirst), RES_NO_BROKEN_ID);
    // Damages the stored template through the control channel. The slot still counts as occupied,
    // and loading or verifying it reports bad data rather than an empty slot.
    EXPECT_EQ(sim->Control("break 6"), "ok");
    EXPECT_EQ(sim->Control("break 7"), "error slot 7 is empty");
    ASSERT_EQ(comm.GetBrokenId(1, 3000, &nBroken, &nFirst), 0);
    EXPECT_EQ(nBroken, 1);
    EXPECT_EQ(nFirst, 6);
    EXPECT_EQ(comm.LoadTemplate(6, 2), RES_INVALID_TEMPLATE_DATA);
    int nLearn = -1;
    EXPECT_EQ(comm.Verify(6, 0, &nLearn), RES_INVALID_TEMPLATE_DATA);
    // Search passes a damaged template by and finds the sound one.
    ASSERT_EQ(comm.Search(0, 1, 3000, &n, &nLearn), 0);
    EXPECT_EQ(n, 5);

    EXPECT_EQ(comm.DeleteTemplate(5, 5), 0);
    // One empty slot named by itself and a longer range with nothing in it give different results,
    // as this line and the next show.
    EXPECT_EQ(comm.DeleteTemplate(5, 5), RES_TEMPLATE_EMPTY);
    EXPECT_EQ(comm.DeleteTemplate(1, 4), RES_ALL_EMPTY);
    // Also removes the damaged template in slot 6, which is why the broken-id query below finds
    // nothing.
    EXPECT_EQ(comm.DeleteTemplate(1, 3000), 0);
    EXPECT_EQ(comm.DeleteTemplate(1, 3000), RES_ALL_EMPTY);
    ASSERT_EQ(comm.GetEnrolledIdList(&nCount, ids, 3000), 0);
    EXPECT_EQ(nCount, 0);
    EXPECT_EQ(comm.GetBrokenId(1, 3000, &nBroken, &nFirst), RES_NO_BROKEN_ID);
    EXPECT_EQ(comm.Search(0, 1, 3000, &n, &nLearn), RES_ALL_EMPTY);
}

TEST_F(SimCommands, SlotAndBufferNumbersAreChecked)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--capacity", "500"}));
    ASSERT_NO_FATAL_FAILURE(Capture(1, 0));
    int n = 0, nLearn = 0;
    struct Case {
        const char* name;
        int nGot;
        int nWant;
    } cases[] = {
        {"status of 0", comm.GetStatus(0, &n), RES_INVALID_TEMPLATE_NO},
        {"status of 501", comm.GetStatus(501, &n), RES_INVALID_TEMPLATE_NO},
        {"store into 501", comm.StoreTemplate(501, 0, &n), RES_INVALID_TEMPLATE_NO},
        {"store from buffer 11", comm.StoreTemplate(1, 11, &n), RES_INVALID_BUFFER_ID},
        {"store an empty buffer", comm.StoreTemplate(1, 3, &n), RES_TEMPLATE_EMPTY},
        {"range backwards", comm.GetEnrollCount(10, 5, &n), RES_INVALID_PARAMETER},
        {"range past capacity", comm.GetEmptyId(1, 3000, &n), RES_INVALID_TEMPLATE_NO},
        {"delete past capacity", comm.DeleteTemplate(1, 501), RES_INVALID_TEMPLATE_NO},
        {"generate into 11", comm.Generate(11), RES_INVALID_BUFFER_ID},
        {"merge of none", comm.Merge(0, 0), RES_INVALID_GEN_COUNT},
        {"merge of eleven", comm.Merge(0, 11), RES_INVALID_GEN_COUNT},
        {"merge past the buffers", comm.Merge(5, 10), RES_INVALID_BUFFER_ID},
        {"merge of an empty buffer", comm.Merge(0, 2), RES_MERGE_FAILED},
        {"match an empty buffer", comm.Match(0, 1, &n), RES_TEMPLATE_EMPTY},
        {"verify an empty slot", comm.Verify(1, 0, &nLearn), RES_TEMPLATE_EMPTY},
        {"verify slot 501", comm.Verify(501, 0, &nLearn), RES_INVALID_TEMPLATE_NO},
        {"search past capacity", comm.Search(0, 1, 3000, &n, &nLearn), RES_INVALID_TEMPLATE_NO},
        {"load from buffer 11", comm.LoadTemplate(1, 11), RES_INVALID_BUFFER_ID},
        {"up template of 11", comm.UpTemplate(11, nullptr, nullptr, 0), RES_INVALID_BUFFER_ID},
    };
    for (const auto& c : cases) EXPECT_EQ(c.nGot, c.nWant) << c.name;

    // The bitmap covers ids 0 to 500, and id 500 is the last bit of its 63 bytes.
    comm.g_nFpCount = 500;
    EXPECT_EQ(sim->Control("store 500 2"), "ok");
    EXPECT_EQ(sim->Control("store 501 2").substr(0, 5), "error");
    int ids[500], nCount = 0;
    ASSERT_EQ(comm.GetEnrolledIdList(&nCount, ids, 500), 0);
    ASSERT_EQ(nCount, 1);
    EXPECT_EQ(ids[0], 500);
}

// The dialog's key exchange by hand (host key first, then the module's), then
// commands and both kinds of data phase inside envelopes both ways.
TEST_F(SimCommands, KeyExchangeThenEnvelopedTraffic)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--template-size", "1500"}));
    // The host's private part is set by hand as well, because the host needs it to open the
    // answers that the module seals under the public part.
    std::memcpy(comm.g_abHostKeyN, TEST_HOST_KEY_N, 64);
    std::memcpy(comm.g_abHostKeyE, TEST_HOST_KEY_E, 64);
    std::memcpy(comm.g_abHostKeyD, TEST_HOST_KEY_D, 64);
    uint8_t abZero[64] = {};
    EXPECT_EQ(comm.SetHostKey(abZero, comm.g_abHostKeyE, 64), RES_INVALID_PARAMETER);
    // A zero modulus was refused, and the module did not keep it as its host key.
    EXPECT_EQ(sim->Status("host_key"), "0");
    ASSERT_EQ(comm.SetHostKey(comm.g_abHostKeyN, comm.g_abHostKeyE, 64), 0);
    int nLen = 0;
    ASSERT_EQ(comm.GetModuleKey(comm.g_abModuleKeyN, comm.g_abModuleKeyE, &nLen), 0);
    EXPECT_EQ(nLen, 64);
    // The top bit of the first byte is set, so no leading bits of the 64 bytes are lost.
    EXPECT_GE(comm.g_abModuleKeyN[0], 0x80);  // a full 512-bit modulus
    EXPECT_EQ(sim->Status("host_key"), "1");
    // Switched on after both sides hold the other's key; the key commands themselves went in clear
    // and do not count in the total below.
    comm.SetEnvelopeOn(true);

    EXPECT_EQ(comm.TestConnection(), 0);  // never enveloped
    EXPECT_EQ(sim->Status("enveloped"), "0");
    int n = -1;
    EXPECT_EQ(comm.GetStatus(1, &n), 0);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(sim->Control("press 2"), "ok finger=2");
    ASSERT_EQ(comm.GetImage(), 0);
    ASSERT_EQ(comm.Generate(0), 0);
    const std::vector<uint8_t> t = UpTemplate(0);
    ASSERT_EQ(t.size(), 1500u);
    // 1500 bytes are 3 x 496 + 12, so this download takes a command and four chunks, five
    // envelopes in all.
    ASSERT_EQ(comm.DownTemplate(3, t.data(), 1500), 0);
    EXPECT_EQ(UpTemplate(3), t);
    const uint8_t sn[16] = {'s', 'e', 'a', 'l', 'e', 'd'};
    uint8_t back[16];
    ASSERT_EQ(comm.SetModuleSN(sn), 0);
    ASSERT_EQ(comm.GetModuleSN(back), 0);
    EXPECT_EQ(0, std::memcmp(sn, back, 16));
    EXPECT_EQ(comm.GetStatus(0, &n), RES_INVALID_TEMPLATE_NO);  // refusals come sealed too
    // status, capture, generate, up, down (command and 4 chunks), up, set SN (2), get SN, status
    EXPECT_EQ(sim->Status("enveloped"), "14");

    // A module answering under a key whose private half the host lacks cannot be understood.
    comm.g_abHostKeyD[10] ^= 0x5A;
    EXPECT_EQ(comm.GetStatus(1, &n), RES_COMM_FAIL);
    comm.g_abHostKeyD[10] ^= 0x5A;
    EXPECT_EQ(comm.GetStatus(1, &n), 0);
}

TEST_F(SimCommands, UnknownCodeIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(RawCommand(0x0077, {}), RES_INVALID_PARAMETER);
    EXPECT_EQ(RawCommand(CMD_GET_STATUS, {}), RES_INVALID_PARAMETER);  // parameters missing
    // The link is still in step after the two refusals, and they came back as plain result codes
    // without a message for the operator.
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
