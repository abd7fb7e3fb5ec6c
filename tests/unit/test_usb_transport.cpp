// The USB drive transport over a scripted SCSI back end: the requests it makes
// (CDBs, lengths, directions, time-outs), how it polls, and how it judges answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "FakeScsi.h"
#include "protocol/Communication.h"
#include "util/LinkStop.h"
#include "protocol/Usb.h"

namespace {

using Cdb = std::vector<uint8_t>;

// As a vector the six command bytes can be compared with a literal in one EXPECT_EQ, and a failure
// prints them all.
Cdb CdbOf(const ScsiCall& call) { return Cdb(call.abCdb, call.abCdb + 6); }

// Notes the order of the link's messages and what had arrived at each receive. Set pLink before
// the link can report a packet, because the receive branch reads through it.
struct Recorder : IProtocolWindow {
    std::vector<unsigned> msgs;
    std::vector<Bytes> received;  // the buffer at each WM_PROTOCOL_RECEIVE
    const CLink* pLink = nullptr;
    void OnProtocolMessage(unsigned nMsg, int, int) override
    {
        msgs.push_back(nMsg);
        // The bytes are copied now because the link uses the same buffer for the next packet.
        if (nMsg == WM_PROTOCOL_RECEIVE) received.emplace_back(pLink->g_abPacket, pLink->g_abPacket + pLink->g_nPacketLen);
    }
};

// One drive that answers every packet with a success response of the same code.
class UsbTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The drive looks up the fixture's module at each request, so a test can assign a new
        // script to it without adding or opening the drive again.
        scsi.AddDrive("/dev/sg0", [this](const ScsiCall& c) { return module(c); });
        h = scsi.Open("/dev/sg0");
    }

    CLink link;
    CFakeScsi scsi;
    // The default script echoes the command code with result 0. Tests that need data packets or
    // faulty answers replace it.
    CScriptedModule module{[](const Bytes& p) { return std::vector<Bytes>{MakeResponse(CodeOf(p), 0)}; }};
    int h = -1;
};

TEST_F(UsbTransport, CommandPacketGoesWithSubOperation11ThenResponseIsRead)
{
    Recorder rec;
    rec.pLink = &link;
    link.g_hMainWnd = &rec;
    link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
    EXPECT_TRUE(link.UsbSendCommand(h, CMD_GET_STATUS));
    // The recorder is a local and dies before the fixture's link does, so the link must not keep
    // pointing at it.
    link.g_hMainWnd = nullptr;

    ASSERT_EQ(scsi.calls.size(), 2u);
    // The packet length sits in bytes four and five, low byte first: 26 is 0x1A, 0x00.
    EXPECT_EQ(CdbOf(scsi.calls[0]), (Cdb{0xEF, 0x11, 0x00, 0x00, 0x1A, 0x00}));
    EXPECT_EQ(scsi.calls[0].direction, ScsiDirection::Write);
    EXPECT_EQ(scsi.calls[0].nLen, 26);
    EXPECT_EQ(scsi.calls[0].nTimeoutSec, 5);
    EXPECT_EQ(CodeOf(scsi.calls[0].written), CMD_GET_STATUS);
    // The read carries no length in its CDB; the 26 bytes wanted are stated only in the request's
    // own length.
    EXPECT_EQ(CdbOf(scsi.calls[1]), (Cdb{0xEF, 0x12, 0, 0, 0, 0}));
    EXPECT_EQ(scsi.calls[1].direction, ScsiDirection::Read);
    EXPECT_EQ(scsi.calls[1].nLen, 26);

    EXPECT_EQ(rec.msgs, (std::vector<unsigned>{WM_PROTOCOL_SEND, WM_PROTOCOL_RECEIVE}));
    EXPECT_EQ(rec.received.at(0), MakeResponse(CMD_GET_STATUS, 0));
    EXPECT_EQ(link.g_nPacketLen, 26);
}

TEST_F(UsbTransport, DataPacketOf510BytesCarriesItsLengthInBytesFourAndFive)
{
    // The answer is now a data packet, which is read in two steps: a header of 8 bytes, then a
    // body whose size the header announces.
    module = CScriptedModule(
        [](const Bytes& p) { return std::vector<Bytes>{MakeResponseData(CodeOf(p), 0, Bytes(30, 7))}; });
    Bytes data(500, 0x33);
    link.BuildDataPacket(CMD_DOWN_TEMPLATE, 0, 0, data.data(), 500);
    // 500 data bytes plus 10 bytes of framing make 510, or 0x01FE, hence 0xFE, 0x01 in the CDB
    // below.
    ASSERT_EQ(link.g_nPacketLen, 510);
    EXPECT_TRUE(link.UsbSendData(h, CMD_DOWN_TEMPLATE));

    ASSERT_EQ(scsi.calls.size(), 3u);
    EXPECT_EQ(CdbOf(scsi.calls[0]), (Cdb{0xEF, 0x13, 0x00, 0x00, 0xFE, 0x01}));
    EXPECT_EQ(scsi.calls[0].nLen, 510);
    EXPECT_EQ(CdbOf(scsi.calls[1]), (Cdb{0xEF, 0x15, 0, 0, 0, 0}));
    EXPECT_EQ(scsi.calls[1].nLen, 8);
    EXPECT_EQ(scsi.calls[1].nTimeoutSec, 5);
    EXPECT_EQ(CdbOf(scsi.calls[2]), (Cdb{0xEF, 0x14, 0, 0, 0, 0}));
    // The length field counts the 2 result bytes and 30 data bytes, 32 in all; the checksum adds
    // 2. With the header of 8 the packet comes to the 42 bytes checked below.
    EXPECT_EQ(scsi.calls[2].nLen, 32 + 2);
    EXPECT_EQ(scsi.calls[2].nTimeoutSec, 5);
    EXPECT_EQ(link.g_nPacketLen, 42);
    // The first data byte follows 8 header bytes and 2 result bytes, so it is at index 10.
    EXPECT_EQ(link.g_abPacket[10], 7);
}

// The same time per read whether the answer is a response or a packet read
// header first: no single read may hold the caller for long.
TEST_F(UsbTransport, ReadTimeOutDependsOnTheCommand)
{
    const struct {
        uint16_t wCode;
        int nSec;
    } cases[] = {{CMD_TEST_CONNECTION, 3}, {CMD_ADJUST_SENSOR, 30}, {CMD_GET_STATUS, 5}, {CMD_SEARCH, 5}};
    for (const auto& c : cases) {
        scsi.calls.clear();
        link.BuildCommandPacket(c.wCode, 0, 0, nullptr, 0);
        EXPECT_TRUE(link.UsbSendCommand(h, c.wCode));
        ASSERT_EQ(scsi.calls.size(), 2u);
        // The write keeps 5 seconds for every command; only the read that waits for the module's
        // answer varies.
        EXPECT_EQ(scsi.calls[0].nTimeoutSec, 5) << c.wCode;
        EXPECT_EQ(scsi.calls[1].nTimeoutSec, c.nSec) << c.wCode;
    }
    // Second round: the same commands answered by data packets. The wait is now in the header
    // read, so that is where the command's time-out must appear.
    module = CScriptedModule(
        [](const Bytes& p) { return std::vector<Bytes>{MakeResponseData(CodeOf(p), 0, Bytes(16, 1))}; });
    for (const auto& c : cases) {
        scsi.calls.clear();
        link.BuildDataPacket(c.wCode, 0, 0, nullptr, 0);
        EXPECT_TRUE(link.UsbSendData(h, c.wCode));
        ASSERT_EQ(scsi.calls.size(), 3u);
        EXPECT_EQ(scsi.calls[1].Op(), USB_OP_READ_HEADER);
        EXPECT_EQ(scsi.calls[1].nTimeoutSec, c.nSec) << c.wCode;
    }
}

// Each answer arrives as a successful SCSI read, so a refusal can only come from the checks on the
// packet. A response addressed to another id is still taken.
TEST_F(UsbTransport, ResponseIsJudgedByPrefixChecksumAndCodeButNotByDestination)
{
    const struct {
        const char* name;
        Bytes answer;
        bool bAccepted;
    } cases[] = {
        {"right", MakeResponse(CMD_GET_STATUS, 0), true},
        {"for another host", MakeResponse(CMD_GET_STATUS, 0, {}, 5), true},
        {"other code", MakeResponse(CMD_GET_EMPTY_ID, 0), false},
        {"bad checksum", [] { Bytes b = MakeResponse(CMD_GET_STATUS, 0); b[25] ^= 1; return b; }(), false},
        {"data prefix", [] { Bytes b = MakeResponse(CMD_GET_STATUS, 0); PutU16(&b[0], PREFIX_RESPONSE_DATA);
                             PutU16(&b[24], PacketChecksum(b.data(), 24)); return b; }(), false},
    };
    for (const auto& c : cases) {
        module = CScriptedModule([&](const Bytes&) { return std::vector<Bytes>{c.answer}; });
        link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
        EXPECT_EQ(link.UsbSendCommand(h, CMD_GET_STATUS), c.bAccepted) << c.name;
    }
}

TEST_F(UsbTransport, FailedRequestsEndTheExchangeAtOnce)
{
    // The write of the command, then the read of the response.
    for (size_t nFailAt : {size_t{0}, size_t{1}}) {
        scsi.calls.clear();
        const std::string strPath = "/dev/sg-flaky" + std::to_string(nFailAt);
        scsi.AddDrive(strPath, [this, nFailAt](const ScsiCall&) {
            // The number of calls less one is the index of the request being answered, which holds
            // only if the fake records a call before it runs the script. The 26 zero bytes matter
            // little, as the failed status has to end the exchange.
            return ScsiAnswer{scsi.calls.size() - 1 != nFailAt, Bytes(26, 0)};
        });
        const int hFlaky = scsi.Open(strPath);
        link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
        EXPECT_FALSE(link.UsbSendCommand(hFlaky, CMD_GET_STATUS));
        // A failed write leaves one call and a failed read two, so neither is repeated and no read
        // follows a failed write.
        EXPECT_EQ(scsi.calls.size(), nFailAt + 1);
    }
}

// Checks the low-level functions as well as the link, because each can be called by itself. The
// raw transfers report a bad argument as 3, while the packet functions return false.
TEST_F(UsbTransport, InvalidHandleMakesNoRequest)
{
    uint8_t abCdb[6] = {0xEF, 0x12};
    uint8_t ab[26];
    int nLen = 26;
    EXPECT_FALSE(UsbScsiRead(USB_INVALID_HANDLE, abCdb, ab, &nLen, 5));
    EXPECT_FALSE(UsbScsiWrite(USB_INVALID_HANDLE, abCdb, ab, 26, 5));
    link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
    EXPECT_FALSE(link.UsbSendCommand(USB_INVALID_HANDLE, CMD_GET_STATUS));
    EXPECT_EQ(UsbWriteBulk(USB_INVALID_HANDLE, ab, 26), 3);
    EXPECT_EQ(UsbDownloadFirmware(USB_INVALID_HANDLE, ab, 26), 3);
    // Here the handle is good and the image is null; that gives 3 too, and the empty call list
    // below shows it was refused before any request.
    EXPECT_EQ(UsbDownloadFirmware(h, nullptr, 26), 3);
    EXPECT_TRUE(scsi.calls.empty());
}

// The length is both input and output: 26 bytes are asked for, 10 arrive, and the read still
// counts as a success. Callers that need the full amount have to compare the length themselves.
TEST_F(UsbTransport, ReadLengthComesBackFromTheDevice)
{
    scsi.AddDrive("/dev/sg-short", [](const ScsiCall&) { return ScsiAnswer{true, Bytes(10, 1)}; });
    const int hShort = scsi.Open("/dev/sg-short");
    uint8_t abCdb[6] = {0xEF, 0x16};
    uint8_t ab[26];
    int nLen = 26;
    EXPECT_TRUE(UsbScsiRead(hShort, abCdb, ab, &nLen, 5));
    EXPECT_EQ(nLen, 10);
}

// The response wait: 150 reads at most, each followed by a 10 ms pause.
TEST_F(UsbTransport, ResponsePollLimitAcceptsThe150thReadButNotThe151st)
{
    // With 149 busy answers the 150th read brings the response and is accepted. With 150 the
    // response comes one read too late. At 10 ms a pause the wait lasts about 1.5 s, so the count
    // ends it and not the 5 second deadline.
    for (int nNotReady : {149, 150}) {
        scsi.calls.clear();
        module.nNotReady = nNotReady;
        link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
        const bool bOk = link.UsbSendCommand(h, CMD_GET_STATUS);
        EXPECT_EQ(bOk, nNotReady == 149) << nNotReady;
        // One write and nNotReady + 1 reads: the 151st read is made but not looked at.
        EXPECT_EQ(scsi.calls.size(), static_cast<size_t>(nNotReady + 2)) << nNotReady;
    }
}

TEST_F(UsbTransport, HeaderWaitIsBoundedLikeTheResponseWait)
{
    // A module that never gets ready.
    scsi.AddDrive("/dev/sg-busy", [](const ScsiCall& c) {
        // Every header read succeeds at the SCSI level but is filled with the not-ready byte, so
        // only the transport's own bound can end the loop.
        return ScsiAnswer{true, c.direction == ScsiDirection::Read ? Bytes(8, USB_NOT_READY) : Bytes{}};
    });
    const int hBusy = scsi.Open("/dev/sg-busy");
    scsi.calls.clear();
    EXPECT_FALSE(link.UsbReceivePacket(hBusy, CMD_GET_MODULE_SN));
    // As with the response wait, one read beyond the limit is made. All of them are header reads,
    // since a body is not asked for until a real header has come.
    EXPECT_EQ(scsi.calls.size(), static_cast<size_t>(USB_POLL_LIMIT + 1));
    for (const ScsiCall& c : scsi.calls) EXPECT_EQ(c.Op(), USB_OP_READ_HEADER);
}

// A module that answers "busy" for ever: the command fails with result 2
// after the poll limit, or at the next read once the process asks to stop,
// and nothing more is sent after that.
TEST(UsbCommands, BusyModuleFailsAfterTheBoundOrAtAStopRequest)
{
    struct Clear {
        // The stop request outlives the objects of this test. Clearing it in a destructor covers
        // an ASSERT that leaves the function early, which would otherwise make later tests fail.
        ~Clear() { ClearLinkStop(); }
    } clear;
    // 0 means no stop request: the counter is raised before it is compared, so it is 1 at the
    // first read and never equals 0.
    for (int nStopAt : {0, 5}) {
        CFakeScsi scsi;
        int nHeaderReads = 0;
        uint16_t wCode = 0;
        // Responses come at once; a packet read header first never does.
        scsi.AddDrive("/dev/sg0", [&](const ScsiCall& c) {
            if (c.direction == ScsiDirection::Write) {
                // The code of the last packet written is kept so that the response names the right
                // command. That lets the connection test inside Connect pass with the same script.
                wCode = GetU16(&c.written[4]);
                return ScsiAnswer{};
            }
            if (c.Op() == USB_OP_READ_RESPONSE) return ScsiAnswer{true, MakeResponse(wCode, 0, {16, 0})};
            // The stop is requested from inside a read, so it arrives while the transport is in
            // the middle of its wait.
            if (++nHeaderReads == nStopAt) RequestLinkStop();
            return ScsiAnswer{true, Bytes(static_cast<size_t>(c.nLen), USB_NOT_READY)};
        });
        CCommunication comm;
        ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);
        uint8_t sn[16];
        std::memset(sn, 0x11, sizeof sn);
        EXPECT_EQ(comm.GetModuleSN(sn), RES_COMM_FAIL) << nStopAt;
        // With the stop set during read 5 no sixth read follows; without it the wait runs to the
        // limit plus one.
        EXPECT_EQ(nHeaderReads, nStopAt ? nStopAt : USB_POLL_LIMIT + 1);
        // The first byte still holds the fill value, so nothing was written to the caller's
        // buffer.
        EXPECT_EQ(sn[0], 0x11);
        const size_t nCalls = scsi.calls.size();
        // Reaching the poll limit does not spoil the link, and the next command succeeds. While a
        // stop is pending the next command fails instead, and the unchanged call count shows it
        // sent nothing.
        EXPECT_EQ(comm.TestConnection(), nStopAt ? RES_COMM_FAIL : 0) << nStopAt;
        if (nStopAt) {
            EXPECT_EQ(scsi.calls.size(), nCalls);
        }
        // The next round connects anew, and that would fail with a stop still pending.
        ClearLinkStop();
    }
}

// A drive that says "not ready" only just before each request's time-out must
// not hold the exchange for the poll limit times that time-out: the wait has
// one deadline, the command's time-out counted from its start. The drive gives
// up by itself after 9 s so that a transport without the deadline still ends.
TEST(UsbDeadline, NotReadyJustBeforeEachTimeOutEndsTheWaitAtItsDeadline)
{
    using Clock = std::chrono::steady_clock;
    // One row for each place that waits, with different time-outs, so that both loops are shown to
    // use the time-out of the command at hand.
    const struct {
        uint16_t wCode;
        bool bData;  // the header wait of a data packet, else the response wait
        int nDeadlineSec;
    } cases[] = {
        {CMD_TEST_CONNECTION, false, 3},
        {CMD_GET_MODULE_SN, true, 5},
    };
    for (const auto& c : cases) {
        CFakeScsi scsi;
        const auto t0 = Clock::now();
        scsi.AddDrive("/dev/sg0", [&](const ScsiCall& call) {
            if (call.direction == ScsiDirection::Write) return ScsiAnswer{};
            if (Clock::now() - t0 > std::chrono::seconds(9)) return ScsiAnswer{false, {}};
            // The drive answers 100 ms before the time-out it was given. With 3 seconds the first
            // read takes 2.9 s; the next may get 1 second and takes 0.9 s, ending near 3.8 s. Were
            // the full 3 seconds granted again, the second read would end near 5.8 s and break the
            // upper bound.
            std::this_thread::sleep_for(std::chrono::milliseconds(call.nTimeoutSec * 1000 - 100));
            return ScsiAnswer{true, Bytes(static_cast<size_t>(call.nLen), USB_NOT_READY)};
        });
        CLink link;
        const int h = scsi.Open("/dev/sg0");
        // The header wait is entered directly, with no command sent first. In the other branch the
        // comma operator builds the packet before it is sent.
        const bool bOk = c.bData ? link.UsbReceivePacket(h, c.wCode)
                                 : (link.BuildCommandPacket(c.wCode, 0, 0, nullptr, 0), link.UsbSendCommand(h, c.wCode));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_FALSE(bOk) << c.wCode;
        // A request's time-out is whole seconds, so the last may run up to one past.
        EXPECT_LT(ms, (c.nDeadlineSec + 1) * 1000 + 500) << c.wCode;
        // The lower bound proves that the command was given its time. Its 200 ms of slack allow
        // for a wait that ends after the first read, 100 ms short of the deadline.
        EXPECT_GE(ms, c.nDeadlineSec * 1000 - 200) << c.wCode;
    }
}

// Calibration keeps its longer wait: a module busy for 6 s, longer than any
// other command may take, still answers within it.
TEST(UsbDeadline, CalibrationStillWaitsPastTheOtherCommandsTimeOut)
{
    using Clock = std::chrono::steady_clock;
    CFakeScsi scsi;
    const auto t0 = Clock::now();
    scsi.AddDrive("/dev/sg0", [&](const ScsiCall& call) {
        if (call.direction == ScsiDirection::Write) return ScsiAnswer{};
        // Each read takes 300 ms, so 6 seconds need only about 20 of them. The poll limit stays
        // far away and the time-out alone is tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (Clock::now() - t0 < std::chrono::seconds(6)) return ScsiAnswer{true, Bytes(26, USB_NOT_READY)};
        return ScsiAnswer{true, MakeResponse(CMD_ADJUST_SENSOR, 0)};
    });
    CLink link;
    const int h = scsi.Open("/dev/sg0");
    link.BuildCommandPacket(CMD_ADJUST_SENSOR, 0, 0, nullptr, 0);
    EXPECT_TRUE(link.UsbSendCommand(h, CMD_ADJUST_SENSOR));
}

TEST_F(UsbTransport, NotReadyHeadersArePolledUntilTheHeaderComes)
{
    Recorder rec;
    rec.pLink = &link;
    link.g_hMainWnd = &rec;
    module = CScriptedModule(
        [](const Bytes& p) { return std::vector<Bytes>{MakeResponseData(CodeOf(p), 0, Bytes(16, 9))}; });
    module.nNotReady = 3;
    link.BuildCommandPacket(CMD_GET_MODULE_SN, 0, 0, nullptr, 0);
    const uint8_t abCdb[6] = {0xEF, 0x11, 0, 0, 26, 0};
    // The command is written by hand because UsbSendCommand would go on to read a response, and
    // here the packet has to be left for UsbReceivePacket.
    ASSERT_TRUE(UsbScsiWrite(h, abCdb, link.g_abPacket, 26, 5));
    // Dropping the write from the list leaves only the reads to be counted below.
    scsi.calls.clear();
    EXPECT_TRUE(link.UsbReceivePacket(h, CMD_GET_MODULE_SN));
    link.g_hMainWnd = nullptr;
    ASSERT_EQ(scsi.calls.size(), 5u);  // three 0xAF headers, the header, the body
    EXPECT_EQ(scsi.calls[4].Op(), USB_OP_READ_BODY);
    // Only the real packet is reported.
    EXPECT_EQ(rec.msgs, (std::vector<unsigned>{WM_PROTOCOL_RECEIVE}));
    // Header and body were read separately, yet the window sees one joined packet, checksum
    // included.
    EXPECT_EQ(rec.received.at(0), MakeResponseData(CMD_GET_MODULE_SN, 0, Bytes(16, 9)));
}

// UsbReceivePacket takes both kinds of packet. The prefix tells it whether the total is the fixed
// 26 bytes or has to be worked out from the length field.
TEST_F(UsbTransport, VariablePacketLengthComesFromItsPrefix)
{
    Bytes odd = MakeResponse(CMD_GET_STATUS, 0);
    PutU16(&odd[0], 0x1234);
    // With a fresh checksum the unknown prefix is the only thing wrong with this packet.
    PutU16(&odd[24], PacketChecksum(odd.data(), 24));
    const struct {
        const char* name;
        Bytes packet;
        bool bOk;
        int nLen;
    } cases[] = {
        {"response", MakeResponse(CMD_GET_STATUS, 0), true, 26},
        {"response-data", MakeResponseData(CMD_GET_STATUS, 0, Bytes(100, 1)), true, 112},
        {"other prefix", odd, false, -1},
    };
    for (const auto& c : cases) {
        module = CScriptedModule([&](const Bytes&) { return std::vector<Bytes>{c.packet}; });
        link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
        const uint8_t abCdb[6] = {0xEF, 0x11, 0, 0, 26, 0};
        ASSERT_TRUE(UsbScsiWrite(h, abCdb, link.g_abPacket, 26, 5));
        EXPECT_EQ(link.UsbReceivePacket(h, CMD_GET_STATUS), c.bOk) << c.name;
        // A refused packet has no length to promise, so the -1 row skips this check.
        if (c.nLen > 0) {
            EXPECT_EQ(link.g_nPacketLen, c.nLen) << c.name;
        }
    }
}

TEST_F(UsbTransport, HeaderThatWouldRunPastTheBufferIsRefusedBeforeItsBody)
{
    const struct {
        uint16_t wLenField;
        bool bBodyRead;
    } cases[] = {{MAX_DATA_LEN, true}, {MAX_DATA_LEN + 1, false}, {0xFFFF, false}};
    // The limit itself is allowed and one more is not. 0xFFFF covers a field whose sum with the 2
    // checksum bytes no longer fits in 16 bits.
    for (const auto& c : cases) {
        Bytes header = {0xA5, 0x5A, 0, 0, 0x09, 0x00, 0, 0};
        PutU16(&header[6], c.wLenField);
        // The header is captured by value: the drive stays registered after this round, when the
        // local is gone.
        scsi.AddDrive("/dev/sg-big" + std::to_string(c.wLenField), [header](const ScsiCall& call) {
            if (call.Op() == USB_OP_READ_HEADER) return ScsiAnswer{true, header};
            return ScsiAnswer{true, Bytes(static_cast<size_t>(call.nLen), 0)};
        });
        const int hBig = scsi.Open("/dev/sg-big" + std::to_string(c.wLenField));
        scsi.calls.clear();
        // The zero body does not check out; what matters is whether it was asked for.
        EXPECT_FALSE(link.UsbReceivePacket(hBig, CMD_GET_MODULE_SN));
        ASSERT_EQ(scsi.calls.size(), c.bBodyRead ? 2u : 1u) << c.wLenField;
        if (c.bBodyRead) {
            // The body request covers the announced length plus the 2 checksum bytes.
            EXPECT_EQ(scsi.calls[1].nLen, c.wLenField + 2);
        }
    }
}

// Shared by the raw read and raw write tests: a block size and the requests it must be split into,
// in order.
struct PiecePlan {
    int nLen;
    std::vector<std::pair<int, int>> pieces;  // (index in CDB byte 3, length)
};

TEST_F(UsbTransport, RawBlockReadsInOneRequestBelow65536BytesAndIn60000BytePiecesFromThere)
{
    // The switch to pieces is at 65536, not at 60000: 65535 bytes still go in one request, while
    // one byte more is split into 60000 and 5536.
    const PiecePlan plans[] = {
        {100, {{0, 100}}},
        {65535, {{0, 65535}}},
        {65536, {{0, 60000}, {1, 5536}}},
        {180000, {{0, 60000}, {1, 60000}, {2, 60000}}},
    };
    for (const PiecePlan& plan : plans) {
        module.bulkOut.resize(static_cast<size_t>(plan.nLen));
        // The pattern differs between pieces: at offset 60000 the byte is 225, at offset 0 it is
        // 0. A piece repeated or stored at the wrong place therefore fails the comparison.
        for (size_t i = 0; i < module.bulkOut.size(); ++i) module.bulkOut[i] = static_cast<uint8_t>(i * 13 + i / 60000);
        scsi.calls.clear();
        std::vector<uint8_t> buf(static_cast<size_t>(plan.nLen));
        EXPECT_TRUE(link.UsbReadBulk(h, buf.data(), plan.nLen, 1));
        ASSERT_EQ(scsi.calls.size(), plan.pieces.size()) << plan.nLen;
        for (size_t i = 0; i < plan.pieces.size(); ++i) {
            const ScsiCall& c = scsi.calls[i];
            // Byte 2 carries the last argument of UsbReadBulk, here 1, and byte 3 the index of the
            // piece. Bytes four and five stay zero, unlike in a raw write.
            EXPECT_EQ(CdbOf(c), (Cdb{0xEF, 0x16, 1, static_cast<uint8_t>(plan.pieces[i].first), 0, 0}));
            EXPECT_EQ(c.nLen, plan.pieces[i].second);
            EXPECT_EQ(c.direction, ScsiDirection::Read);
            EXPECT_EQ(c.nTimeoutSec, 5);
        }
        EXPECT_EQ(buf, module.bulkOut) << plan.nLen;
    }
}

// A piece that carries fewer bytes than asked is a failed transfer, and the
// caller's buffer keeps what it held.
TEST_F(UsbTransport, ShortRawBlockFailsAndLeavesTheDestinationAsItWas)
{
    // Rows with more than one piece matter most. For 130000 bytes with 60100 delivered, the first
    // piece is complete and the second has 100 of its 60000, yet the complete piece must not reach
    // the caller either.
    const struct {
        int nLen;
        int nDelivered;  // bytes the module has for the whole block
    } cases[] = {
        {100, 99},
        {100, 0},
        {65535, 65000},          // the one request
        {65536, 59999},          // first piece
        {130000, 60000 + 100},   // a middle piece
        {130000, 129999},        // the last piece
    };
    for (const auto& c : cases) {
        // The module's fill differs from the buffer's, so even one copied byte would show.
        module.bulkOut.assign(static_cast<size_t>(c.nDelivered), 0x5A);
        std::vector<uint8_t> buf(static_cast<size_t>(c.nLen), 0x11);
        EXPECT_FALSE(link.UsbReadBulk(h, buf.data(), c.nLen, 0)) << c.nLen << "/" << c.nDelivered;
        EXPECT_EQ(buf, std::vector<uint8_t>(static_cast<size_t>(c.nLen), 0x11)) << c.nLen << "/" << c.nDelivered;
    }
}

// The second packet is the first again, cut short: the tail of the first,
// still in the buffer, would complete it into a packet that checks out.
TEST_F(UsbTransport, ShortHeaderOrBodyFailsThePacket)
{
    const Bytes packet = MakeResponseData(CMD_GET_MODULE_SN, 0, Bytes(16, 0x33));
    const struct {
        const char* name;
        uint8_t byOp;
    } cases[] = {{"short header", USB_OP_READ_HEADER}, {"short body", USB_OP_READ_BODY}};
    for (const auto& c : cases) {
        int nReads = 0;
        scsi.AddDrive(std::string("/dev/sg-") + c.name, [&](const ScsiCall& call) {
            const bool bHeader = call.Op() == USB_OP_READ_HEADER;
            // The packet is cut after its 8 header bytes; the other 20 are 2 of result, 16 of data
            // and 2 of checksum.
            Bytes part = bHeader ? Bytes(packet.begin(), packet.begin() + 8) : Bytes(packet.begin() + 8, packet.end());
            // Only reads of the kind under test are counted, so the first packet is whole and the
            // second loses 3 bytes in that part: a header of 5 or a body of 17.
            if (call.Op() == c.byOp && ++nReads == 2) part.resize(part.size() - 3);
            return ScsiAnswer{true, part};
        });
        const int hDrive = scsi.Open(std::string("/dev/sg-") + c.name);
        // This packet has to succeed, as it leaves in the buffer the bytes that could hide the
        // shortage in the next one.
        EXPECT_TRUE(link.UsbReceivePacket(hDrive, CMD_GET_MODULE_SN)) << c.name;
        EXPECT_FALSE(link.UsbReceivePacket(hDrive, CMD_GET_MODULE_SN)) << c.name;
    }
}

TEST_F(UsbTransport, RawBlockIsAlwaysWrittenIn60000BytePieces)
{
    // There is no single large request here as there is for reading: 60001 bytes already take two
    // pieces. An empty block makes no request and still reports 0.
    const PiecePlan plans[] = {
        {0, {}},
        {100, {{0, 100}}},
        {60000, {{0, 60000}}},
        {60001, {{0, 60000}, {1, 1}}},
        {92160, {{0, 60000}, {1, 32160}}},
    };
    for (const PiecePlan& plan : plans) {
        std::vector<uint8_t> data(static_cast<size_t>(plan.nLen));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        scsi.calls.clear();
        module.bulkIn.clear();
        EXPECT_EQ(UsbWriteBulk(h, data.data(), plan.nLen), 0);
        ASSERT_EQ(scsi.calls.size(), plan.pieces.size()) << plan.nLen;
        for (size_t i = 0; i < plan.pieces.size(); ++i) {
            const ScsiCall& c = scsi.calls[i];
            EXPECT_EQ(c.Op(), USB_OP_WRITE_BULK);
            EXPECT_EQ(c.abCdb[2], 0);
            EXPECT_EQ(c.abCdb[3], plan.pieces[i].first);
            // A raw write states its length twice, in the CDB and in the request, and both have to
            // agree. Pieces of 60000 fit the two bytes the CDB has for it.
            EXPECT_EQ(c.CdbLen(), plan.pieces[i].second);
            EXPECT_EQ(c.nLen, plan.pieces[i].second);
            EXPECT_EQ(c.direction, ScsiDirection::Write);
        }
        // The module joins the pieces as they arrive, so equality shows that none was lost,
        // repeated or sent out of order.
        EXPECT_EQ(module.bulkIn, data) << plan.nLen;
    }
}

TEST_F(UsbTransport, FirmwareChunkSizeDependsOnTheVN417Tag)
{
    const struct {
        const char* name;
        uint32_t dwLen;
        bool bTagged;
        std::vector<int> chunks;
    } cases[] = {
        {"two full chunks, no third", 122880, false, std::vector<int>(2, 61440)},
        {"fifteen tagged chunks", 122880, true, std::vector<int>(15, 8192)},
        {"remainder", 61441, false, {61440, 1}},
        {"tagged remainder", 8197, true, {8192, 5}},
        {"short image", 100, false, {100}},
        {"shorter than the tag", 3, false, {3}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image(c.dwLen);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
        // The tag counts only as the last five bytes of the image. It is part of the data and is
        // sent with the rest, as the comparison of the whole image shows.
        if (c.bTagged) std::memcpy(image.data() + c.dwLen - 5, "VN417", 5);
        scsi.calls.clear();
        module.firmware.clear();
        EXPECT_EQ(UsbDownloadFirmware(h, image.data(), c.dwLen), 0) << c.name;
        ASSERT_EQ(scsi.calls.size(), c.chunks.size()) << c.name;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(CdbOf(scsi.calls[i]),
                      (Cdb{0xEF, 0x18, 0, 0, static_cast<uint8_t>(c.chunks[i]), static_cast<uint8_t>(c.chunks[i] >> 8)}))
                << c.name;
            EXPECT_EQ(scsi.calls[i].nLen, c.chunks[i]) << c.name;
        }
        EXPECT_EQ(module.firmware, image) << c.name;
    }
}

TEST_F(UsbTransport, FailedPieceOrChunkStopsTheTransferWithResult8)
{
    int nCalls = 0;
    scsi.AddDrive("/dev/sg-fails-second", [&](const ScsiCall& c) {
        // The first request succeeds, with a full-length answer if it is a read, so that nothing
        // but the failure of the second can end the transfer.
        return ScsiAnswer{++nCalls != 2, Bytes(c.direction == ScsiDirection::Read ? c.nLen : 0, 0)};
    });
    const int hBad = scsi.Open("/dev/sg-fails-second");
    // 200000 bytes would need four requests in each of the three transfers, so a count of 2 proves
    // that the rest was dropped.
    std::vector<uint8_t> data(200000, 1);
    EXPECT_EQ(UsbWriteBulk(hBad, data.data(), 200000), 8);
    EXPECT_EQ(nCalls, 2);
    nCalls = 0;
    EXPECT_EQ(UsbDownloadFirmware(hBad, data.data(), 200000), 8);
    EXPECT_EQ(nCalls, 2);
    nCalls = 0;
    // The raw read shows the same failure as false, having no result number of its own.
    EXPECT_FALSE(link.UsbReadBulk(hBad, data.data(), 200000, 0));
    EXPECT_EQ(nCalls, 2);
}

// The scan: drives that cannot be opened or do not answer with success are
// passed over (and closed); the first that answers is the module.
TEST(UsbScan, FirstDriveThatPassesTheConnectionTestIsTheModule)
{
    CFakeScsi scsi;
    auto answering = [](uint16_t wResult) {
        return CScriptedModule([wResult](const Bytes& p) { return std::vector<Bytes>{MakeResponse(CodeOf(p), wResult)}; });
    };
    // One drive answers but refuses, one is the module, and a spare after it would pass as well,
    // to show that order decides.
    CScriptedModule refuses = answering(RES_NOT_AUTHORIZED), module = answering(0), spare = answering(0);
    // This drive cannot be opened, so it appears neither among the opened nor among the closed
    // ones.
    scsi.AddDrive("/dev/sg0", nullptr, false);
    scsi.AddDrive("/dev/sg1", [&](const ScsiCall& c) { return refuses(c); });
    scsi.AddDrive("/dev/sg2", [](const ScsiCall&) { return ScsiAnswer{false, {}}; });
    scsi.AddDrive("/dev/sg3", [&](const ScsiCall& c) { return module(c); });
    scsi.AddDrive("/dev/sg4", [&](const ScsiCall& c) { return spare(c); });

    CLink link;
    const int h = link.UsbFindDevice(7);
    EXPECT_EQ(h, scsi.HandleOf("/dev/sg3"));
    // The spare on sg4 is missing here because the scan ends at the first success. The module is
    // missing from the closed list because its handle goes to the caller.
    EXPECT_EQ(scsi.opened, (std::vector<std::string>{"/dev/sg1", "/dev/sg2", "/dev/sg3"}));
    EXPECT_EQ(scsi.closed, (std::vector<int>{scsi.HandleOf("/dev/sg1"), scsi.HandleOf("/dev/sg2")}));
    // The connection test, addressed to the id asked for.
    ASSERT_EQ(module.packets.size(), 1u);
    EXPECT_EQ(CodeOf(module.packets[0]), CMD_TEST_CONNECTION);
    EXPECT_EQ(module.packets[0][2], 0);
    EXPECT_EQ(module.packets[0][3], 7);
}

TEST(UsbScan, NoAnsweringDriveFailsTheConnect)
{
    CFakeScsi scsi;
    // The drive answers properly but with result 1. A valid response is not enough; the connection
    // test has to report success.
    CScriptedModule refuses([](const Bytes& p) { return std::vector<Bytes>{MakeResponse(CodeOf(p), 1)}; });
    scsi.AddDrive("/dev/sr0", [&](const ScsiCall& c) { return refuses(c); });
    std::vector<std::string> shown;
    // The hook collects the messages for comparison. It refers to a local vector, so it has to be
    // removed before the test ends.
    SetProtocolMessageBox([&](const std::string& strText, const std::string&) { shown.push_back(strText); });
    CCommunication comm;
    EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 3);
    SetProtocolMessageBox(nullptr);
    EXPECT_EQ(comm.m_hUsb, USB_INVALID_HANDLE);
    EXPECT_EQ(shown, (std::vector<std::string>{"Failed to open USB port!\nNo removable drive answered the module's "
                                               "inquiry (is the module plugged in, or the simulator running?)"}));
    // The drive that refused was opened for the question and must not stay open after the failed
    // scan.
    EXPECT_EQ(scsi.closed, (std::vector<int>{scsi.HandleOf("/dev/sr0")}));
}

TEST(UsbScan, ModuleHandleIsClosedOnDisconnectAndBeforeANewScan)
{
    CFakeScsi scsi;
    CScriptedModule module([](const Bytes& p) { return std::vector<Bytes>{MakeResponse(CodeOf(p), 0)}; });
    scsi.AddDrive("/dev/sg0", [&](const ScsiCall& c) { return module(c); });
    const int h = scsi.HandleOf("/dev/sg0");
    {
        CCommunication comm;
        ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);
        EXPECT_EQ(comm.m_hUsb, h);
        // Connecting again without a Disconnect must first release the old handle. The same drive
        // is then found again under the same number, so only the closed list shows that anything
        // happened.
        ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);
        EXPECT_EQ(scsi.closed, (std::vector<int>{h}));
        comm.Disconnect();
        EXPECT_EQ(comm.m_hUsb, USB_INVALID_HANDLE);
        // One close for the second Connect and one for the Disconnect. The inner block then ends,
        // so the destructor runs before the final count.
        EXPECT_EQ(scsi.closed, (std::vector<int>{h, h}));
    }
    EXPECT_EQ(scsi.closed.size(), 2u);  // nothing left for the destructor
}

// The command layer in USB mode: image and firmware phases take the raw paths.
TEST(UsbCommands, ImageAndFirmwarePhasesUseRawBlocks)
{
    CFakeScsi scsi;
    CScriptedModule module([](const Bytes& p) {
        // The response gives the size as two 16-bit values, low byte first: 0, 1 is a width of 256
        // and 104, 1 a height of 360.
        if (CodeOf(p) == CMD_UP_IMAGE) return std::vector<Bytes>{MakeResponse(CMD_UP_IMAGE, 0, {0, 1, 104, 1})};
        return std::vector<Bytes>{MakeResponse(CodeOf(p), 0)};
    });
    scsi.AddDrive("/dev/sg0", [&](const ScsiCall& c) { return module(c); });
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);

    std::vector<uint8_t> image(256 * 360);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31);
    module.bulkOut = image;
    // The buffer is larger than the 92160 bytes of the image, so only that many are compared
    // below.
    std::vector<uint8_t> got(100000);
    int w = 0, hgt = 0;
    scsi.calls.clear();
    EXPECT_EQ(comm.UpImage(1, got.data(), &w, &hgt, 100000), 0);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(hgt, 360);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin()));
    // Command, response, and 92,160 bytes in two pieces.
    ASSERT_EQ(scsi.calls.size(), 4u);
    // The 1 passed to UpImage arrives in byte 2 of each raw read, next to the index of the piece.
    EXPECT_EQ(CdbOf(scsi.calls[2]), (Cdb{0xEF, 0x16, 1, 0, 0, 0}));
    EXPECT_EQ(CdbOf(scsi.calls[3]), (Cdb{0xEF, 0x16, 1, 1, 0, 0}));

    scsi.calls.clear();
    EXPECT_EQ(comm.DownImage(image.data(), 256, 360), 0);
    EXPECT_EQ(module.bulkIn, image);
    EXPECT_EQ(scsi.calls.size(), 4u);  // command, response, two pieces

    EXPECT_EQ(comm.DownFirmware(image.data(), 1000), 0);
    EXPECT_EQ(module.firmware, Bytes(image.begin(), image.begin() + 1000));
}

TEST(UsbCommands, TruncatedImageUploadFailsAndKeepsThePreviousImage)
{
    CFakeScsi scsi;
    CScriptedModule module([](const Bytes& p) {
        if (CodeOf(p) == CMD_UP_IMAGE) return std::vector<Bytes>{MakeResponse(CMD_UP_IMAGE, 0, {0, 1, 104, 1})};
        return std::vector<Bytes>{MakeResponse(CodeOf(p), 0)};
    });
    scsi.AddDrive("/dev/sg0", [&](const ScsiCall& c) { return module(c); });
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);
    // Of 92160 bytes 91160 are there: the first piece of 60000 is complete, the second brings
    // 31160 of 32160.
    module.bulkOut.assign(256 * 360 - 1000, 0x99);  // the last piece comes up short
    std::vector<uint8_t> image(100000, 0x44);
    // Odd starting sizes show whether the outputs are touched. The response has already announced
    // 256 by 360 when the transfer fails, and even so neither value may be stored.
    int w = 7, hgt = 9;
    EXPECT_EQ(comm.UpImage(1, image.data(), &w, &hgt, 100000), RES_COMM_FAIL);
    EXPECT_EQ(image, std::vector<uint8_t>(100000, 0x44));
    EXPECT_EQ(w, 7);
    EXPECT_EQ(hgt, 9);
}

// Over USB too, a data packet that carries less than announced fails the
// upload and leaves the destination alone.
TEST(UsbCommands, ShortDataPacketFailsTheUpload)
{
    const struct {
        const char* name;
        // For templates this is the size, low byte first: 0xF2, 0x01 is 498 and 0xD0, 0x05 is
        // 1488, which is three packets of 496.
        Bytes announced;     // the response's values
        std::vector<Bytes> data;  // the data packets that follow
        bool bTemplate;
    } cases[] = {
        {"template of 498 bytes carrying 4", {0xF2, 0x01}, {Bytes(4, 0x5C)}, true},
        {"template of 1488 bytes, last chunk short", {0xD0, 0x05}, {Bytes(496, 0x5C), Bytes(496, 0x5C), Bytes(495, 0x5C)}, true},
        {"serial number of 4 bytes", {}, {Bytes(4, 0x5C)}, false},
    };
    for (const auto& c : cases) {
        CFakeScsi scsi;
        CScriptedModule module([&c](const Bytes& p) {
            // Connect runs its test first. That command expects a response alone, so the data
            // packets are kept for the upload.
            if (CodeOf(p) == CMD_TEST_CONNECTION) return std::vector<Bytes>{MakeResponse(CodeOf(p), 0)};
            // One command is answered by a queue: the response first, then each data packet in
            // turn.
            std::vector<Bytes> out{MakeResponse(CodeOf(p), 0, c.announced)};
            for (const Bytes& d : c.data) out.push_back(MakeResponseData(CodeOf(p), 0, d));
            return out;
        });
        scsi.AddDrive("/dev/sg0", [&](const ScsiCall& call) { return module(call); });
        CCommunication comm;
        ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);
        std::vector<uint8_t> dest(2048, 0xEE);
        int nSize = -1;
        const int nResult = c.bTemplate ? comm.UpTemplate(0, dest.data(), &nSize, 2048) : comm.GetModuleSN(dest.data());
        EXPECT_EQ(nResult, RES_COMM_FAIL) << c.name;
        EXPECT_EQ(dest, std::vector<uint8_t>(2048, 0xEE)) << c.name;
        // The size is reported only with a complete template; for the serial number the variable
        // is not passed at all.
        EXPECT_EQ(nSize, -1) << c.name;
    }
}

TEST(UsbCommands, FailedRawPhaseGivesCommFail)
{
    CFakeScsi scsi;
    // The values describe an image of 4 by 4, so its 16 bytes fit the buffer exactly and no size
    // check can be what fails.
    CScriptedModule module([](const Bytes& p) { return std::vector<Bytes>{MakeResponse(CodeOf(p), 0, {4, 0, 4, 0})}; });
    scsi.AddDrive("/dev/sg0", [&](const ScsiCall& c) {
        // Raw reads, raw writes and firmware have sub-operations from this value up, 0x16 to 0x18,
        // and the packet ones lie below. Command and response therefore succeed, and only the raw
        // phase fails.
        if (c.Op() >= USB_OP_READ_BULK) return ScsiAnswer{false, {}};
        return module(c);
    });
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 0);
    uint8_t ab[16] = {};
    int w = 0, hgt = 0;
    EXPECT_EQ(comm.UpImage(0, ab, &w, &hgt, 16), RES_COMM_FAIL);
    EXPECT_EQ(comm.DownImage(ab, 4, 4), RES_COMM_FAIL);
    EXPECT_EQ(comm.DownFirmware(ab, 16), RES_COMM_FAIL);
}

}  // namespace
