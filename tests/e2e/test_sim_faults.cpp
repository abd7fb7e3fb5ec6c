// Injected faults reach the host as failures and nothing hangs; line noise and
// malformed packets do not break the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "SimProcess.h"
#include "protocol/Communication.h"
#include "protocol/Packet.h"
#include "serial/Serial.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class SimFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        comm.g_nFpCount = 3000;
        SetProtocolMessageBox([this](const std::string& t, const std::string& c) { messages.push_back(c + "|" + t); });
    }
    void TearDown() override
    {
        comm.Disconnect();
        // Whatever the test did, the simulator ends cleanly.
        if (sim) {
            EXPECT_EQ(sim->Stop(), 0);
        }
        SetProtocolMessageBox(nullptr);
    }
    void Start(const std::vector<std::string>& args = {"--manual"})
    {
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->Running()) << sim->Error();
        ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 1), 0);
    }
    // The result of fn and how long it took.
    template <typename Fn>
    std::pair<int, Ms> Timed(Fn fn)
    {
        const auto t0 = Clock::now();
        const int r = fn();
        return {r, std::chrono::duration_cast<Ms>(Clock::now() - t0)};
    }
    // Raw bytes onto the line, as line noise or a broken host would put them.
    void Write(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(comm.g_serial.Write(bytes.data(), bytes.size(), nullptr, nullptr, 1000), 0);
    }
    static std::vector<uint8_t> Command(uint16_t wCode, uint8_t byDst = 1, const std::vector<uint8_t>& params = {})
    {
        std::vector<uint8_t> p(26, 0);
        PutU16(&p[0], PREFIX_COMMAND);
        p[3] = byDst;
        PutU16(&p[4], wCode);
        PutU16(&p[6], static_cast<uint16_t>(params.size()));
        if (!params.empty()) std::memcpy(&p[8], params.data(), std::min<size_t>(16, params.size()));
        PutU16(&p[24], PacketChecksum(p.data(), 24));
        return p;
    }
    static std::vector<uint8_t> Data(uint16_t wCode, const std::vector<uint8_t>& data, uint8_t byDst = 1)
    {
        std::vector<uint8_t> p(data.size() + 10, 0);
        PutU16(&p[0], PREFIX_COMMAND_DATA);
        p[3] = byDst;
        PutU16(&p[4], wCode);
        PutU16(&p[6], static_cast<uint16_t>(data.size()));
        if (!data.empty()) std::memcpy(&p[8], data.data(), data.size());
        PutU16(&p[8 + data.size()], PacketChecksum(p.data(), static_cast<int>(8 + data.size())));
        return p;
    }
    int Answers() { return std::stoi(sim->Status("answers")); }
    // The host stopped reading an answer still on its way. As on a real line,
    // bytes already sent may reach the first exchange after the purge (the
    // simulator drops the rest when the new command comes); by the second the
    // line is clean. Nothing waits for a time-out either way.
    void ExpectCleanAfterAbandonedTransfer()
    {
        auto [r, t] = Timed([&] { return comm.TestConnection(); });
        EXPECT_TRUE(r == 0 || r == RES_COMM_FAIL) << r;
        EXPECT_LT(t, Ms(1000));
        EXPECT_EQ(comm.TestConnection(), 0);
    }

    std::unique_ptr<SimProcess> sim;
    CCommunication comm;
    std::vector<std::string> messages;
};

TEST_F(SimFaults, SilentModuleTimesOutAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(sim->Control("fault silent"), "ok");
    auto [r, t] = Timed([&] { return comm.TestConnection(); });
    EXPECT_EQ(r, RES_COMM_FAIL);
    EXPECT_GE(t, Ms(1900));
    EXPECT_LT(t, Ms(4000));
    EXPECT_EQ(sim->Control("fault silent off"), "ok");
    EXPECT_EQ(comm.TestConnection(), 0);
}

TEST_F(SimFaults, SilentFromTheStart)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--silent"}));
    EXPECT_EQ(sim->Status("silent"), "1");
    Write(Command(CMD_TEST_CONNECTION));
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(sim->Status("packets"), "1");
    EXPECT_EQ(sim->Status("answers"), "0");
    EXPECT_EQ(sim->Control("fault clear"), "ok");
    EXPECT_EQ(comm.TestConnection(), 0);
}

TEST_F(SimFaults, DroppedByteLeavesTheAnswerShort)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--fault-drop", "1"}));
    auto [r, t] = Timed([&] { return comm.TestConnection(); });
    EXPECT_EQ(r, RES_COMM_FAIL);
    EXPECT_LT(t, Ms(4000));
    EXPECT_EQ(comm.TestConnection(), 0);  // one answer only

    // Armed at run time, inside an image upload: the short packet takes a
    // byte of the next one, which the host sees at once.
    ASSERT_EQ(sim->Control("press 1"), "ok finger=1");
    ASSERT_EQ(comm.GetImage(), 0);
    EXPECT_EQ(sim->Control("fault drop 3 0"), "ok");
    std::vector<uint8_t> img(100000);
    int w = 0, h = 0;
    std::tie(r, t) = Timed([&] { return comm.UpImage(0, img.data(), &w, &h, static_cast<int>(img.size())); });
    EXPECT_EQ(r, RES_COMM_FAIL);
    EXPECT_LT(t, Ms(1000));
    ExpectCleanAfterAbandonedTransfer();
    EXPECT_EQ(comm.UpImage(0, img.data(), &w, &h, static_cast<int>(img.size())), 0);
}

TEST_F(SimFaults, CorruptedByteFailsTheChecksum)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--fault-corrupt", "1:8"}));
    auto [r, t] = Timed([&] { return comm.TestConnection(); });
    EXPECT_EQ(r, RES_COMM_FAIL);
    EXPECT_LT(t, Ms(1000));  // a whole packet came, just a wrong one
    EXPECT_EQ(comm.TestConnection(), 0);

    // In the middle of an image upload: the host stops there, and the rest of
    // the image does not disturb what follows.
    ASSERT_EQ(sim->Control("press 1"), "ok finger=1");
    ASSERT_EQ(comm.GetImage(), 0);
    EXPECT_EQ(sim->Control("fault corrupt 3"), "ok");
    std::vector<uint8_t> img(100000);
    int w = 0, h = 0;
    EXPECT_EQ(comm.UpImage(0, img.data(), &w, &h, static_cast<int>(img.size())), RES_COMM_FAIL);
    ExpectCleanAfterAbandonedTransfer();
    EXPECT_EQ(comm.UpImage(0, img.data(), &w, &h, static_cast<int>(img.size())), 0);
    EXPECT_EQ(w * h, 256 * 360);
}

TEST_F(SimFaults, LateAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--fault-delay", "300:1"}));
    auto [r, t] = Timed([&] { return comm.TestConnection(); });
    EXPECT_EQ(r, 0);
    EXPECT_GE(t, Ms(300));
    std::tie(r, t) = Timed([&] { return comm.TestConnection(); });
    EXPECT_EQ(r, 0);
    EXPECT_LT(t, Ms(300));

    // Later than the connection test waits: the host gives up, and the late
    // answer does not spoil the next command.
    EXPECT_EQ(sim->Control("fault delay 2600 1"), "ok");
    std::tie(r, t) = Timed([&] { return comm.TestConnection(); });
    EXPECT_EQ(r, RES_COMM_FAIL);
    EXPECT_LT(t, Ms(2500));
    int nOccupied = -1;
    EXPECT_EQ(comm.GetStatus(1, &nOccupied), 0);
    EXPECT_EQ(nOccupied, 0);
    std::this_thread::sleep_for(Ms(700));
    EXPECT_EQ(comm.TestConnection(), 0);

    // Until cleared.
    EXPECT_EQ(sim->Control("fault delay 50"), "ok");
    for (int i = 0; i < 2; ++i) {
        std::tie(r, t) = Timed([&] { return comm.TestConnection(); });
        EXPECT_EQ(r, 0);
        EXPECT_GE(t, Ms(50));
    }
    EXPECT_EQ(sim->Control("fault clear"), "ok");
}

TEST_F(SimFaults, ChosenResultForACommand)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--fault-result", "0x20:0x1B"}));
    EXPECT_EQ(sim->Control("press 1"), "ok finger=1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(comm.GetImage(), RES_NOT_AUTHORIZED);
    // Once, for another command; then it answers as before.
    EXPECT_EQ(sim->Control("fault result 70 0x1C 1"), "ok");
    int n = -1;
    EXPECT_EQ(comm.GetStatus(1, &n), RES_MEMORY_ERROR);
    EXPECT_EQ(comm.GetStatus(1, &n), 0);
    // A merge asking for one more press, as the dialog's Enroll expects it.
    EXPECT_EQ(sim->Control("fault clear"), "ok");
    EXPECT_EQ(comm.GetImage(), 0);
    ASSERT_EQ(comm.Generate(0), 0);
    ASSERT_EQ(comm.Generate(1), 0);
    EXPECT_EQ(sim->Control("fault result 0x61 0x32 1"), "ok");
    EXPECT_EQ(comm.Merge(0, 2), RES_TEMPLATE_INFO_LEAK);
    EXPECT_EQ(comm.Merge(0, 2), 0);
}

TEST_F(SimFaults, FaultCommandsAreChecked)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* bad : {"fault", "fault drop", "fault drop 0", "fault drop x", "fault corrupt 1 2 3",
                            "fault delay -5", "fault silent maybe", "fault result 0x20", "fault result 0x20 0x10000",
                            "fault frob"}) {
        EXPECT_EQ(sim->Control(bad).substr(0, 6), "error ") << bad;
    }
    EXPECT_EQ(comm.TestConnection(), 0);
}

// Noise before, between and inside packets: the module answers exactly the
// packets that are its own and whole, and nothing else.
TEST_F(SimFaults, LineNoiseIsSkipped)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const int nBefore = Answers();
    std::vector<uint8_t> bad = Command(CMD_TEST_CONNECTION);
    bad[25] ^= 1;
    std::vector<uint8_t> foreign = Command(CMD_TEST_CONNECTION, 9);
    std::vector<uint8_t> answerLike = Command(CMD_TEST_CONNECTION);
    PutU16(&answerLike[0], PREFIX_RESPONSE);
    PutU16(&answerLike[24], PacketChecksum(answerLike.data(), 24));
    std::vector<uint8_t> truncated = Command(CMD_GET_STATUS, 1, {1, 0});
    truncated.resize(20);
    const std::vector<uint8_t> noise = {0x00, 0xFF, 0x55, 0x55, 0xAA, 0x5A, 0x13, 0xA5, 0x5A};
    for (const auto& chunk : {noise, bad, foreign, answerLike, truncated, noise}) Write(chunk);
    std::this_thread::sleep_for(Ms(300));
    EXPECT_EQ(Answers(), nBefore);
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_EQ(Answers(), nBefore + 1);
}

TEST_F(SimFaults, ImplausibleHeaderDoesNotSwallowTheNextPacket)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A header promising 4,096 data bytes that never come, and one promising far more.
    const std::vector<uint8_t> longData = {0x5A, 0xA5, 0x00, 0x01, 0x43, 0x00, 0x00, 0x10};
    const std::vector<uint8_t> hugeData = {0x5A, 0xA5, 0x00, 0x01, 0x43, 0x00, 0xFF, 0xFF};
    const std::vector<uint8_t> envelope = {0x55, 0xAA, 0x00, 0x01, 0x0F, 0x33, 0x41, 0x00};
    for (const auto& head : {longData, hugeData, envelope}) {
        // The test's own command follows at once, inside what the header claimed.
        comm.g_serial.Purge();
        std::vector<uint8_t> both = head;
        const auto cmd = Command(CMD_TEST_CONNECTION);
        both.insert(both.end(), cmd.begin(), cmd.end());
        Write(both);
        uint8_t answer[26];
        ASSERT_TRUE(comm.ReadExact(answer, 26, 2000)) << int(head[6]) << "," << int(head[7]);
        EXPECT_TRUE(CheckPacket(answer, 26, PREFIX_RESPONSE, CMD_TEST_CONNECTION));
        EXPECT_EQ(GetU16(answer + 8), 0);
    }
    EXPECT_EQ(comm.TestConnection(), 0);
}

// Packets that are whole and well framed but say anything at all.
TEST_F(SimFaults, RandomPacketsDoNotBreakTheModule)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint16_t codes[] = {CMD_TEST_CONNECTION, CMD_SET_PARAM, CMD_GET_PARAM, CMD_SET_MODULE_SN, CMD_GET_MODULE_SN,
                              CMD_DOWN_FIRMWARE, CMD_GET_IMAGE, CMD_FINGER_DETECT, CMD_UP_IMAGE, CMD_DOWN_IMAGE,
                              CMD_LED_CONTROL, CMD_STORE_TEMPLATE, CMD_LOAD_TEMPLATE, CMD_UP_TEMPLATE,
                              CMD_DOWN_TEMPLATE, CMD_DELETE_TEMPLATE, CMD_GET_EMPTY_ID, CMD_GET_STATUS,
                              CMD_GET_BROKEN_ID, CMD_GET_ENROLL_COUNT, CMD_GET_ENROLLED_ID_LIST, CMD_GENERATE,
                              CMD_MERGE, CMD_MATCH, CMD_SEARCH, CMD_VERIFY, CMD_SET_RTC, CMD_GET_RTC,
                              CMD_GET_MODULE_KEY, CMD_SET_HOST_KEY, CMD_ENVELOPE, 0x0000, 0xFFFF, 0x1234};
    EXPECT_EQ(sim->Control("store 1 1"), "ok");
    EXPECT_EQ(sim->Control("press 2"), "ok finger=2");
    std::mt19937 rng(12345);
    for (int i = 0; i < 400; ++i) {
        const uint16_t wCode = codes[rng() % (sizeof codes / sizeof codes[0])];
        std::vector<uint8_t> params(rng() % 17);
        for (auto& b : params) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
        // Addressed to every module, so that a new device id does not end the test.
        Write(Command(wCode, 0, params));
        if (rng() % 2) {
            std::vector<uint8_t> data(rng() % 600);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            if (data.size() >= 2 && rng() % 2) data[0] = data[1] = 0;
            Write(Data(wCode, data, 0));
        }
        if (i % 50 == 0) std::this_thread::sleep_for(Ms(20));
    }
    std::this_thread::sleep_for(Ms(300));
    // Whatever those did, the module still answers the host.
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 0), 0);
    EXPECT_EQ(comm.SetParam(0, 1), 0);
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 1), 0);
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_EQ(sim->Control("fault clear"), "ok");
    EXPECT_EQ(sim->Control("press 2"), "ok finger=2");
    EXPECT_EQ(comm.GetImage(), 0);
    EXPECT_EQ(comm.Generate(0), 0);
    comm.Disconnect();
    EXPECT_EQ(sim->Stop(), 0);  // a clean exit, not a crash
}

}  // namespace
