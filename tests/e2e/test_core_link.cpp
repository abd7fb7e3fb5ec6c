// The host's command layer against a scripted module on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "FakeScsi.h"
#include "PtyPeer.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "crypt/HostKeyFile.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "util/LinkStop.h"
#include "util/Trace.h"
#include "protocol/Usb.h"
#include "scsi/Scsi.h"
#include "protocol/Packet.h"
#include "serial/Serial.h"

namespace {

struct Recorder : IProtocolWindow {
    std::vector<std::pair<int, int>> progress;
    std::vector<unsigned> notes;
    std::vector<Bytes> sent;  // packets as seen at the send notification
    const CLink* pLink = nullptr;
    void OnProtocolMessage(unsigned nMsg, int wParam, int lParam) override
    {
        if (nMsg == WM_PROTOCOL_PROGRESS) progress.emplace_back(wParam, lParam);
        else notes.push_back(nMsg);
        if (nMsg == WM_PROTOCOL_SEND) sent.emplace_back(pLink->g_abPacket, pLink->g_abPacket + pLink->g_nPacketLen);
    }
};

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetProtocolMessageBox([this](const std::string& t, const std::string& c) {
            messages.push_back(c + "|" + t);
        });
        rec.pLink = &comm;
        comm.g_hMainWnd = &rec;
        comm.g_nFpCount = 3000;
        ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, peer.Path(), 4, 0, 0), 0);
        comm.SetProgressWindow(&rec);
    }
    void TearDown() override
    {
        comm.Disconnect();
        comm.g_hMainWnd = nullptr;
        SetProtocolMessageBox(nullptr);
    }
    // Packets the host sent with this code.
    std::vector<Bytes> Sent(uint16_t wCode)
    {
        std::vector<Bytes> out;
        for (auto& p : peer.Received())
            if (CodeOf(p) == wCode) out.push_back(p);
        return out;
    }

    PtyPeer peer;
    CCommunication comm;
    Recorder rec;
    std::vector<std::string> messages;
};

TEST_F(Link, SimpleCommandRoundTrip)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    EXPECT_EQ(comm.TestConnection(), 0);
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0].size(), 26u);
    // send before the write, receive after the read
    EXPECT_EQ(rec.notes, (std::vector<unsigned>{WM_PROTOCOL_SEND, WM_PROTOCOL_RECEIVE}));
    EXPECT_EQ(rec.sent[0], peer.Received()[0]);
}

TEST_F(Link, ModuleRefusalIsReturnedAndOutputsUntouched)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), RES_TEMPLATE_EMPTY, {1, 0}); });
    int nOccupied = -7;
    EXPECT_EQ(comm.GetStatus(5, &nOccupied), RES_TEMPLATE_EMPTY);
    EXPECT_EQ(nOccupied, -7);
}

TEST_F(Link, AnswerForAnotherHostIsSkipped)
{
    peer.SetHandler([](const Bytes& p) {
        return Concat({MakeResponse(CodeOf(p), 0, {9}, 5), MakeResponse(CodeOf(p), 0, {1}, 0)});
    });
    int nOccupied = 0;
    EXPECT_EQ(comm.GetStatus(3, &nOccupied), 0);
    EXPECT_EQ(nOccupied, 1);
}

TEST_F(Link, OnlyForeignAnswersTimeOut)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0, {}, 5); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 1900);  // the connection test waits 2 s for each read
}

// A hostile or broken peer that keeps the line busy must not keep the host
// waiting: the wait for an answer ends at the command's time-out (2 s for the
// connection test) however many bytes arrive in the meantime.
TEST_F(Link, AnswerWaitEndsAtItsTimeOutWhateverArrives)
{
    const struct {
        const char* name;
        // Called every few milliseconds until it returns false or the host gives up.
        std::function<bool(PtyPeer&, int)> feed;
    } cases[] = {
        {"answers for another host without pause",
         [](PtyPeer& p, int) { return p.SendWithin(MakeResponse(CMD_TEST_CONNECTION, 0, {}, 5), std::chrono::milliseconds(50)), true; }},
        {"its own answer one byte at a time",
         [](PtyPeer& p, int n) {
             const Bytes r = MakeResponse(CMD_TEST_CONNECTION, 0);
             if (n % 60 == 0) p.SendWithin(Bytes{r[static_cast<size_t>(n / 60)]}, std::chrono::milliseconds(50));
             return n / 60 + 1 < static_cast<int>(r.size());
         }},
    };
    for (const auto& c : cases) {
        peer.ClearReceived();
        peer.SetHandler(nullptr);
        std::atomic<bool> bDone{false};
        std::thread feeder([&] {
            const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!bDone && peer.Received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int n = 0; !bDone && std::chrono::steady_clock::now() < tGiveUp; ++n) {
                if (!c.feed(peer, n)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const int nGot = comm.TestConnection();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        bDone = true;
        feeder.join();
        EXPECT_EQ(nGot, RES_COMM_FAIL) << c.name;
        EXPECT_GE(ms.count(), 1900) << c.name;
        EXPECT_LT(ms.count(), 4000) << c.name;
    }
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    EXPECT_EQ(comm.TestConnection(), 0);
}

TEST_F(Link, BadAnswersFailTheExchange)
{
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> answer;
    } cases[] = {
        {"wrong checksum", [](const Bytes& p) { auto r = MakeResponse(CodeOf(p), 0); r[25] ^= 1; return r; }},
        {"wrong echoed code", [](const Bytes&) { return MakeResponse(CMD_GET_EMPTY_ID, 0); }},
        {"wrong prefix", [](const Bytes& p) { auto r = MakeResponse(CodeOf(p), 0); r[0] = 0x5A; return r; }},
        {"garbage", [](const Bytes&) { return Bytes(26, 0x3C); }},
        {"silence", [](const Bytes&) { return Bytes(); }},
        {"half an answer", [](const Bytes& p) { auto r = MakeResponse(CodeOf(p), 0); r.resize(13); return r; }},
    };
    for (const auto& c : cases) {
        peer.SetHandler(c.answer);
        EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL) << c.name;
    }
    // the next command starts with a purge, so leftovers do not disturb it
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(Link, TemplateDownloadChunking)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    struct Case {
        int nSize;
        int nParam;
        std::vector<size_t> dataLens;  // data bytes of each command-data packet
    } cases[] = {
        {1023, 1025, {1025}},
        {1024, 1028, {500, 500, 36}},
        {1488, 1492, {500, 500, 500}},
        {10, 12, {12}},
    };
    for (const auto& c : cases) {
        peer.ClearReceived();
        std::vector<uint8_t> tpl(static_cast<size_t>(c.nSize));
        for (size_t i = 0; i < tpl.size(); ++i) tpl[i] = static_cast<uint8_t>(i * 13 + 1);
        ASSERT_EQ(comm.DownTemplate(1, tpl.data(), c.nSize), 0) << c.nSize;
        auto pkts = Sent(CMD_DOWN_TEMPLATE);
        ASSERT_EQ(pkts.size(), c.dataLens.size() + 1) << c.nSize;
        EXPECT_EQ(GetU16(&pkts[0][8]), c.nParam);
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < c.dataLens.size(); ++k) {
            const Bytes& d = pkts[k + 1];
            ASSERT_EQ(GetU16(&d[6]), c.dataLens[k]) << c.nSize << " packet " << k;
            EXPECT_EQ(GetU16(&d[8]), 1) << "RAM buffer";
            size_t nHead = 2;
            if (c.nSize >= 1024) {
                EXPECT_EQ(GetU16(&d[10]), k) << "chunk number";
                nHead = 4;
            }
            joined.insert(joined.end(), d.begin() + 8 + static_cast<long>(nHead), d.end() - 2);
        }
        EXPECT_EQ(joined, tpl) << c.nSize;
    }
}

// A chunk the module refused is not stored: going on would report a template
// that never arrived whole, so the first refusal ends the download with its code.
// The module expects every chunk, so all go; a refused one must still not
// pass for a stored template because the last chunk was taken.
TEST_F(Link, TemplateDownloadReportsTheFirstRefusedChunk)
{
    const struct {
        int nRefused;  // answer number that refuses: 1 is the command, 2 chunk 0 ...
        int nResult;
        size_t nSent;  // packets the host sent in all
    } cases[] = {
        {1, RES_INVALID_PARAMETER, 1},  // the command itself: nothing more goes
        {2, RES_INVALID_TEMPLATE_DATA, 4},
        {3, RES_MEMORY_ERROR, 4},
        {4, RES_INVALID_BUFFER_ID, 4},  // the last chunk
        {0, 0, 4},
    };
    for (const auto& c : cases) {
        peer.ClearReceived();
        int n = 0;
        peer.SetHandler([&n, &c](const Bytes& p) {
            return MakeResponse(CodeOf(p), ++n == c.nRefused ? static_cast<uint16_t>(c.nResult) : 0);
        });
        std::vector<uint8_t> tpl(1100, 1);
        EXPECT_EQ(comm.DownTemplate(0, tpl.data(), 1100), c.nResult) << c.nRefused;
        EXPECT_EQ(Sent(CMD_DOWN_TEMPLATE).size(), c.nSent) << c.nRefused;
    }
}

// Serves UpTemplate: the size in the response, then the data packets.
Bytes ServeTemplate(const Bytes& p, const std::vector<uint8_t>& tpl)
{
    if (CodeOf(p) != CMD_UP_TEMPLATE) return MakeResponse(CodeOf(p), 0);
    const uint16_t s = static_cast<uint16_t>(tpl.size());
    Bytes out = MakeResponse(CMD_UP_TEMPLATE, 0, {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)});
    if (s < 1024) return Concat({out, MakeResponseData(CMD_UP_TEMPLATE, 0, tpl)});
    for (size_t off = 0; off < s; off += 496) {
        size_t n = std::min<size_t>(496, s - off);
        out = Concat({out, MakeResponseData(CMD_UP_TEMPLATE, 0, Bytes(tpl.begin() + static_cast<long>(off),
                                                                      tpl.begin() + static_cast<long>(off + n)))});
    }
    return out;
}

TEST_F(Link, TemplateUploadSizes)
{
    for (int nSize : {0, 498, 1023, 1024, 1488, 2048}) {
        std::vector<uint8_t> tpl(static_cast<size_t>(nSize));
        for (size_t i = 0; i < tpl.size(); ++i) tpl[i] = static_cast<uint8_t>(i ^ 0x5A);
        peer.SetHandler([&tpl](const Bytes& p) { return ServeTemplate(p, tpl); });
        std::vector<uint8_t> dest(2048, 0);
        int nGot = 0;
        ASSERT_EQ(comm.UpTemplate(0, dest.data(), &nGot, 2048), 0) << nSize;
        EXPECT_EQ(nGot, nSize);
        EXPECT_TRUE(std::equal(tpl.begin(), tpl.end(), dest.begin())) << nSize;
    }
}

TEST_F(Link, TemplateLargerThanTheDestinationIsRefused)
{
    std::vector<uint8_t> tpl(3000, 0xAB);
    peer.SetHandler([&tpl](const Bytes& p) { return ServeTemplate(p, tpl); });
    std::vector<uint8_t> dest(2048 + 16, 0);
    int nGot = -1;
    EXPECT_EQ(comm.UpTemplate(0, dest.data(), &nGot, 2048), RES_COMM_FAIL);
    EXPECT_EQ(nGot, -1);
    for (size_t i = 2048; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0) << i;
    // the rest of the oversized answer was drained: the link works on
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    EXPECT_EQ(comm.TestConnection(), 0);
}

std::vector<uint8_t> TestImage(int w, int h)
{
    std::vector<uint8_t> img(static_cast<size_t>(w * h));
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 31) >> 3);
    return img;
}

TEST_F(Link, ImageDownloadOf256x360)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    auto img = TestImage(256, 360);
    ASSERT_EQ(comm.DownImage(img.data(), 256, 360), 0);
    auto pkts = Sent(CMD_DOWN_IMAGE);
    ASSERT_EQ(pkts.size(), 187u);  // command + 186 data packets
    EXPECT_EQ(GetU16(&pkts[0][8]), 256);
    EXPECT_EQ(GetU16(&pkts[0][10]), 360);
    for (size_t k = 1; k <= 185; ++k) ASSERT_EQ(pkts[k].size(), 508u) << k;
    EXPECT_EQ(pkts[186].size(), 412u);  // 402 data bytes: chunk number + 400 pixels
    EXPECT_EQ(GetU16(&pkts[186][8]), 185);
    std::vector<uint8_t> joined;
    for (size_t k = 1; k < pkts.size(); ++k) joined.insert(joined.end(), pkts[k].begin() + 10, pkts[k].end() - 2);
    EXPECT_EQ(joined, img);
    ASSERT_EQ(rec.progress.size(), 186u);
    EXPECT_EQ(rec.progress.front(), std::make_pair(0, 0));
    EXPECT_EQ(rec.progress.back(), std::make_pair(100, 0));
}

TEST_F(Link, ImageWhoseSizeIsAMultipleOf496HasNoShortPacket)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    auto img = TestImage(31, 32);  // 992 = 2 x 496
    ASSERT_EQ(comm.DownImage(img.data(), 31, 32), 0);
    EXPECT_EQ(Sent(CMD_DOWN_IMAGE).size(), 3u);
    ASSERT_EQ(rec.progress.size(), 2u);
    EXPECT_EQ(rec.progress.back().first, 100);
}

// Serves UpImage with w x h pixels, each data packet's pixels at offset 12.
Bytes ServeImage(const Bytes& p, const std::vector<uint8_t>& img, int w, int h)
{
    if (CodeOf(p) != CMD_UP_IMAGE) return MakeResponse(CodeOf(p), 0);
    Bytes out = MakeResponse(CMD_UP_IMAGE, 0,
                             {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                              static_cast<uint8_t>(h >> 8)});
    for (size_t off = 0, k = 0; off < img.size(); off += 496, ++k) {
        size_t n = std::min<size_t>(496, img.size() - off);
        Bytes data{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
        data.insert(data.end(), img.begin() + static_cast<long>(off), img.begin() + static_cast<long>(off + n));
        out = Concat({out, MakeResponseData(CMD_UP_IMAGE, 0, data)});
    }
    return out;
}

TEST_F(Link, ImageUploadOf256x360)
{
    auto img = TestImage(256, 360);
    peer.SetHandler([&img](const Bytes& p) { return ServeImage(p, img, 256, 360); });
    static uint8_t dest[100000];
    int w = 0, h = 0;
    ASSERT_EQ(comm.UpImage(0, dest, &w, &h, sizeof dest), 0);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 360);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), dest));
    ASSERT_EQ(rec.progress.size(), 186u);
    EXPECT_EQ(rec.progress.front(), std::make_pair(0, 1));
    EXPECT_EQ(rec.progress.back(), std::make_pair(100, 1));
}

TEST_F(Link, ImageLargerThanTheDestinationIsRefused)
{
    auto img = TestImage(400, 300);  // 120,000 pixels
    peer.SetHandler([&img](const Bytes& p) { return ServeImage(p, img, 400, 300); });
    std::vector<uint8_t> dest(100000 + 64, 0);
    int w = -1, h = -1;
    EXPECT_EQ(comm.UpImage(0, dest.data(), &w, &h, 100000), RES_COMM_FAIL);
    EXPECT_EQ(w, -1);
    for (size_t i = 0; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0) << i;
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    EXPECT_EQ(comm.TestConnection(), 0);
}

TEST_F(Link, ImageWithoutPixelsIsRefused)
{
    for (const auto& size : {std::make_pair(0, 360), std::make_pair(256, 0), std::make_pair(0, 0)}) {
        peer.SetHandler([&size](const Bytes& p) { return ServeImage(p, {}, size.first, size.second); });
        uint8_t dest[16] = {};
        int w = -1, h = -1;
        EXPECT_EQ(comm.UpImage(0, dest, &w, &h, sizeof dest), RES_COMM_FAIL) << size.first << " x " << size.second;
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
    }
}

TEST_F(Link, ImageUploadStopsAtARefusedChunk)
{
    auto img = TestImage(64, 64);
    peer.SetHandler([&img](const Bytes& p) {
        Bytes all = ServeImage(p, img, 64, 64);
        if (CodeOf(p) != CMD_UP_IMAGE) return all;
        // second data packet carries a refusal
        Bytes bad = MakeResponseData(CMD_UP_IMAGE, RES_MEMORY_ERROR, Bytes(498, 0));
        return Concat({Bytes(all.begin(), all.begin() + 26 + 510), bad});
    });
    static uint8_t dest[100000];
    EXPECT_EQ(comm.UpImage(0, dest, nullptr, nullptr, sizeof dest), RES_MEMORY_ERROR);
}

TEST_F(Link, FirmwareOf1000Bytes)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    std::vector<uint8_t> fw(1000);
    for (size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(comm.DownFirmware(fw.data(), 1000), 0);
    auto pkts = Sent(CMD_DOWN_FIRMWARE);
    ASSERT_EQ(pkts.size(), 3u);
    EXPECT_EQ(GetU32(&pkts[0][8]), 1000u);
    EXPECT_EQ(GetU16(&pkts[1][6]), 512);
    EXPECT_EQ(GetU16(&pkts[2][6]), 488);
    EXPECT_EQ(pkts[2][8], fw[512]);  // no chunk number in firmware packets
    EXPECT_EQ(rec.progress, (std::vector<std::pair<int, int>>{{51, 2}, {100, 2}}));
}

TEST_F(Link, EnrolledIdListFollowsTheCapacity)
{
    peer.SetHandler([](const Bytes& p) {
        return Concat({MakeResponse(CodeOf(p), 0, {2, 0}), MakeResponseData(CodeOf(p), 0, {0x06, 0x80})});
    });
    struct Case {
        int nCapacity;
        int nArray;
        std::vector<int> ids;
    } cases[] = {
        {3000, 3000, {1, 2, 15}},
        {2, 2, {1, 2}},
        {3000, 2, {1, 2}},  // never more than the caller's array holds
    };
    for (const auto& c : cases) {
        comm.g_nFpCount = c.nCapacity;
        std::vector<int> ids(static_cast<size_t>(c.nArray) + 4, -1);
        int nCount = 0;
        ASSERT_EQ(comm.GetEnrolledIdList(&nCount, ids.data(), c.nArray), 0);
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + nCount), c.ids) << c.nCapacity;
        for (size_t i = static_cast<size_t>(c.nArray); i < ids.size(); ++i) EXPECT_EQ(ids[i], -1);
    }
}

// The module announces a size and its data packet carries less: the upload
// fails and the caller's buffer and outputs keep what they held.
TEST_F(Link, ShortDataPacketFailsTheUploadAndLeavesTheDestination)
{
    auto announce = [](uint16_t wCode, Bytes values, std::vector<Bytes> data) {
        return [=](const Bytes& p) {
            if (CodeOf(p) != wCode) return MakeResponse(CodeOf(p), 0);
            Bytes out = MakeResponse(wCode, 0, values);
            for (const Bytes& d : data) out = Concat({out, MakeResponseData(wCode, 0, d)});
            return out;
        };
    };
    // An image data packet: chunk number, then n pixels.
    auto chunk = [](int k, size_t n) {
        Bytes d(n + 2, 0x5C);
        d[0] = static_cast<uint8_t>(k);
        d[1] = 0;
        return d;
    };
    std::vector<Bytes> image;  // 64 x 64: eight chunks of 496 and one of 128, the second one short
    for (int k = 0; k < 9; ++k) image.push_back(chunk(k, k == 1 ? 10 : k == 8 ? 128 : 496));
    int nA = -1, nB = -1;
    const struct {
        const char* name;
        PtyPeer::Handler answer;
        std::function<int(uint8_t*)> upload;
    } cases[] = {
        {"template of 498 bytes carrying 4", announce(CMD_UP_TEMPLATE, {0xF2, 0x01}, {Bytes(4, 0x5C)}),
         [&](uint8_t* d) { return comm.UpTemplate(0, d, &nA, 2048); }},
        {"template of 1488 bytes, second chunk short",
         announce(CMD_UP_TEMPLATE, {0xD0, 0x05}, {Bytes(496, 0x5C), Bytes(100, 0x5C), Bytes(496, 0x5C)}),
         [&](uint8_t* d) { return comm.UpTemplate(0, d, &nA, 2048); }},
        {"serial number of 4 bytes", announce(CMD_GET_MODULE_SN, {}, {Bytes(4, 0x5C)}),
         [&](uint8_t* d) { return comm.GetModuleSN(d); }},
        {"image, second chunk short", announce(CMD_UP_IMAGE, {64, 0, 64, 0}, image),
         [&](uint8_t* d) { return comm.UpImage(0, d, &nA, &nB, 100000); }},
        {"ID list of 4,000 bitmap bytes carrying 2", announce(CMD_GET_ENROLLED_ID_LIST, {0xA0, 0x0F}, {{0xFF, 0xFF}}),
         [&](uint8_t* d) { return comm.GetEnrolledIdList(&nA, reinterpret_cast<int*>(d), 3000); }},
    };
    for (const auto& c : cases) {
        peer.SetHandler(c.answer);
        std::vector<uint8_t> dest(100000, 0xEE);
        EXPECT_EQ(c.upload(dest.data()), RES_COMM_FAIL) << c.name;
        EXPECT_EQ(dest, std::vector<uint8_t>(100000, 0xEE)) << c.name;
        EXPECT_EQ(nA, -1) << c.name;
        EXPECT_EQ(nB, -1) << c.name;
        // whatever the module still sent was dropped: the next exchange is clean
        peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
        EXPECT_EQ(comm.TestConnection(), 0) << c.name;
    }
}

// The process asked to stop: the wait on the line ends at once, without the
// broken-connection message, and nothing more is sent.
TEST_F(Link, StopRequestEndsTheWaitAndSendsNoMore)
{
    struct Clear {
        ~Clear() { ClearLinkStop(); }
    } clear;
    // The response comes, its data packet never does: the wait allows 5 s.
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RequestLinkStop();
    });
    uint8_t sn[16] = {};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.GetModuleSN(sn), RES_COMM_FAIL);
    const auto waited = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 2000);
    EXPECT_TRUE(messages.empty());

    peer.ClearReceived();
    EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(peer.Received().empty());
}

TEST_F(Link, OutputsOnRefusal)
{
    // StoreTemplate's duplicate and Verify's learn result come back with the refusal
    peer.SetHandler([](const Bytes& p) {
        if (CodeOf(p) == CMD_STORE_TEMPLATE) return MakeResponse(CodeOf(p), RES_DUPLICATED_ID, {0x2C, 0x01});
        return MakeResponse(CodeOf(p), RES_VERIFY_NG, {0, 0, 0x5B});
    });
    int nDup = 0, nLearn = 0;
    EXPECT_EQ(comm.StoreTemplate(7, 0, &nDup), RES_DUPLICATED_ID);
    EXPECT_EQ(nDup, 300);
    EXPECT_EQ(comm.Verify(7, 0, &nLearn), RES_VERIFY_NG);
    EXPECT_EQ(nLearn, 0x5B);
}

TEST_F(Link, ReturnedFields)
{
    peer.SetHandler([](const Bytes& p) {
        switch (CodeOf(p)) {
        case CMD_GET_PARAM: return MakeResponse(CodeOf(p), 0, {0x78, 0x56, 0x34, 0x12});
        case CMD_SEARCH: return MakeResponse(CodeOf(p), 0, {0x0A, 0x00, 0x03});
        case CMD_GET_BROKEN_ID: return MakeResponse(CodeOf(p), 0, {2, 0, 9, 0});
        case CMD_GET_RTC: return MakeResponse(CodeOf(p), 0, {0xEA, 0x07, 12, 15, 10, 30, 5, 0});
        case CMD_GET_MODULE_SN:
            return Concat({MakeResponse(CodeOf(p), 0), MakeResponseData(CodeOf(p), 0, Bytes(16, 'Q'))});
        default: return MakeResponse(CodeOf(p), 0);
        }
    });
    uint32_t dwValue = 0;
    EXPECT_EQ(comm.GetParam(1, &dwValue), 0);
    EXPECT_EQ(dwValue, 0x12345678u);
    int nId = 0, nLearn = 0, nCount = 0, nFirst = 0;
    EXPECT_EQ(comm.Search(0, 1, 3000, &nId, &nLearn), 0);
    EXPECT_EQ(nId, 10);
    EXPECT_EQ(nLearn, 3);
    EXPECT_EQ(comm.GetBrokenId(1, 3000, &nCount, &nFirst), 0);
    EXPECT_EQ(nCount, 2);
    EXPECT_EQ(nFirst, 9);
    uint8_t rtc[8] = {};
    EXPECT_EQ(comm.GetRtc(rtc), 0);
    EXPECT_EQ(GetU16(rtc), 2026);
    EXPECT_EQ(rtc[6], 5);
    EXPECT_EQ(comm.GetRtc(nullptr), RES_INVALID_PARAMETER);
    uint8_t sn[16] = {};
    EXPECT_EQ(comm.GetModuleSN(sn), 0);
    EXPECT_EQ(std::string(sn, sn + 16), std::string(16, 'Q'));
}

TEST_F(Link, SerialNumberAndHostKeyGoInACommandDataPacket)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    const uint8_t sn[16] = {'S', 'N', '-', '1'};
    EXPECT_EQ(comm.SetModuleSN(sn), 0);
    auto pkts = Sent(CMD_SET_MODULE_SN);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(GetU16(&pkts[0][8]), 16);
    EXPECT_EQ(pkts[1].size(), 26u);
    EXPECT_EQ(pkts[1][8], 'S');

    uint8_t n[64], e[64];
    std::memset(n, 0xA1, 64);
    std::memset(e, 0xB2, 64);
    EXPECT_EQ(comm.SetHostKey(n, e, 63), RES_INVALID_PARAMETER);
    EXPECT_EQ(comm.SetHostKey(n, nullptr, 64), RES_INVALID_PARAMETER);
    EXPECT_EQ(Sent(CMD_SET_HOST_KEY).size(), 0u);
    EXPECT_EQ(comm.SetHostKey(n, e, 64), 0);
    pkts = Sent(CMD_SET_HOST_KEY);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(GetU16(&pkts[0][8]), 130);
    ASSERT_EQ(pkts[1].size(), 138u);
    EXPECT_EQ(pkts[1][8], 0xA1);
    EXPECT_EQ(pkts[1][8 + 64], 0xB2);
}

TEST_F(Link, ModuleKeyOfTheWrongLengthIsRefusedUnread)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0, {100, 0}); });
    uint8_t a[64], b[64];
    int nLen = 0;
    EXPECT_EQ(comm.GetModuleKey(a, b, &nLen), RES_INVALID_PARAMETER);
    EXPECT_EQ(nLen, 0);
    EXPECT_TRUE(messages.empty());  // the data packet was never awaited
    EXPECT_EQ(comm.GetModuleKey(a, nullptr, &nLen), RES_INVALID_PARAMETER);

    Bytes key(128);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    peer.SetHandler([&key](const Bytes& p) {
        return Concat({MakeResponse(CodeOf(p), 0, {128, 0}), MakeResponseData(CodeOf(p), 0, key)});
    });
    EXPECT_EQ(comm.GetModuleKey(a, b, &nLen), 0);
    EXPECT_EQ(nLen, 64);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(b[63], 127);
}

// The key packet must carry the result word and exactly 128 key bytes; the
// key exchange then says what was wrong instead of running on a padded key.
TEST_F(Link, ModuleKeyPacketOfTheWrongSizeIsRefused)
{
    for (size_t nKey : {100u, 127u, 129u, 0u}) {
        peer.SetHandler([nKey](const Bytes& p) {
            return Concat({MakeResponse(CodeOf(p), 0, {128, 0}), MakeResponseData(CodeOf(p), 0, Bytes(nKey, 0x77))});
        });
        uint8_t a[64], b[64];
        std::memset(a, 0x11, sizeof a);
        std::memset(b, 0x11, sizeof b);
        int nLen = -1;
        EXPECT_EQ(comm.GetModuleKey(a, b, &nLen), RES_INVALID_PARAMETER) << nKey;
        EXPECT_EQ(nLen, static_cast<int>(nKey));
        EXPECT_EQ(a[0], 0x11) << nKey;
        EXPECT_EQ(b[63], 0x11) << nKey;
    }

    char szDir[] = "/tmp/quorvane-link-key-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string strKey = std::string(szDir) + "/host-key";
    std::string strError;
    ASSERT_TRUE(CreateHostKeyFile(strKey, false, strError)) << strError;
    ScopedEnv key("QUORVANE_HOST_KEY", strKey.c_str());
    peer.SetHandler([](const Bytes& p) {
        if (CodeOf(p) != CMD_GET_MODULE_KEY) return MakeResponse(CodeOf(p), 0);
        return Concat({MakeResponse(CodeOf(p), 0, {128, 0}), MakeResponseData(CodeOf(p), 0, Bytes(100, 0x77))});
    });
    std::string strReason;
    EXPECT_FALSE(RunKeyExchange(comm, strReason));
    EXPECT_EQ(strReason, "the module's key packet carried 100 key bytes instead of 128");
    EXPECT_FALSE(comm.IsEnvelopeOn());
    ::unlink(strKey.c_str());
    ::rmdir(szDir);
}

// Calibration may take far longer than other commands; the connection test
// must not wait longer than its 2 s.
TEST_F(Link, EachCommandWaitsItsOwnTimeOut)
{
    const struct {
        uint16_t wCode;
        int nDelayMs;
        int nExpected;
    } cases[] = {
        {CMD_ADJUST_SENSOR, 6000, 0},
        {CMD_TEST_CONNECTION, 2500, RES_COMM_FAIL},
    };
    for (const auto& c : cases) {
        peer.SetHandler(AnswerAfter(std::chrono::milliseconds(c.nDelayMs),
                                    [](const Bytes& p) { return MakeResponse(CodeOf(p), 0); }));
        const int nGot = c.wCode == CMD_ADJUST_SENSOR ? comm.AdjustSensor() : comm.TestConnection();
        EXPECT_EQ(nGot, c.nExpected) << std::hex << c.wCode;
    }
    // The late answer of the test must not pass for the next command's.
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(comm.TestConnection(), 0);
}

TEST_F(Link, OversizedHeaderIsRefusedWithoutOverrun)
{
    // a data packet whose length field would run past the packet buffer
    peer.SetHandler([](const Bytes& p) {
        Bytes hdr{0xA5, 0x5A, 0, 0, static_cast<uint8_t>(CodeOf(p)), 0, 0xF7, 0xFF};
        return Concat({MakeResponse(CodeOf(p), 0), hdr, Bytes(3000, 0x11)});
    });
    uint8_t sn[16];
    EXPECT_EQ(comm.GetModuleSN(sn), RES_COMM_FAIL);
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    EXPECT_EQ(comm.TestConnection(), 0);
}

TEST_F(Link, MissingDataPacketShowsTheConnectionMessage)
{
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    uint8_t sn[16];
    EXPECT_EQ(comm.GetModuleSN(sn), RES_COMM_FAIL);
    EXPECT_EQ(messages, (std::vector<std::string>{"Err|Please check connection with device"}));
}

TEST_F(Link, ForeignPrefixOnTheDataPathFailsSilently)
{
    peer.SetHandler([](const Bytes& p) {
        Bytes odd = MakeResponseData(CodeOf(p), 0, Bytes(16, 1));
        PutU16(&odd[0], 0x1234);
        return Concat({MakeResponse(CodeOf(p), 0), odd});
    });
    uint8_t sn[16];
    EXPECT_EQ(comm.GetModuleSN(sn), RES_COMM_FAIL);
    EXPECT_TRUE(messages.empty());
}

TEST_F(Link, PortVanishingMidTransferFailsPromptly)
{
    peer.SetHandler([this](const Bytes& p) {
        if (CodeOf(p) == CMD_UP_IMAGE) {
            // answer, one data packet, then the device disappears
            peer.Send(MakeResponse(CMD_UP_IMAGE, 0, {0, 1, 0, 1}));
            peer.Send(MakeResponseData(CMD_UP_IMAGE, 0, Bytes(498, 7)));
            std::thread([this] { peer.Hangup(); }).detach();
        }
        return Bytes();
    });
    static uint8_t dest[100000];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.UpImage(0, dest, nullptr, nullptr, sizeof dest), RES_COMM_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
}

TEST(LinkOpen, MissingPortReportsItsNameAndTheReason)
{
    std::vector<std::string> messages;
    SetProtocolMessageBox([&](const std::string& t, const std::string&) { messages.push_back(t); });
    CCommunication comm;
    EXPECT_EQ(comm.Connect(COMM_MODE_SERIAL, "/dev/quorvane-no-such-port", 4, 0, 0), 2);
    // The ports present depend on the machine and on the simulators running.
    const std::string strHead = "Failed to open /dev/quorvane-no-such-port port!\n"
                                "/dev/quorvane-no-such-port does not exist on this computer (present: ";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].compare(0, strHead.size(), strHead), 0) << messages[0];
    EXPECT_FALSE(comm.g_serial.IsOpen());
    // a closed link fails in the write step, without a message
    EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL);
    EXPECT_EQ(messages.size(), 1u);
    SetProtocolMessageBox(nullptr);
}

TEST(LinkOpen, ConnectTwiceInARowWorks)
{
    PtyPeer peer;
    peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, peer.Path(), 7, 0, 0), 0);
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, peer.Path(), 0, 0, 0), 0);
    EXPECT_EQ(comm.g_serial.GetDcb().BaudRate, 9600u);
    EXPECT_EQ(comm.TestConnection(), 0);
    comm.Disconnect();
}

TEST(LinkOpen, PortHeldElsewhereSaysItIsBusy)
{
    PtyPeer peer;
    CSerial other;
    ASSERT_EQ(other.Open(peer.Path().c_str()), 0);
    std::vector<std::string> messages;
    SetProtocolMessageBox([&](const std::string& t, const std::string&) { messages.push_back(t); });
    CCommunication comm;
    EXPECT_EQ(comm.Connect(COMM_MODE_SERIAL, peer.Path(), 4, 0, 0), 2);
    EXPECT_EQ(messages, (std::vector<std::string>{"Failed to open " + peer.Path() + " port!\nDevice or resource busy"}));
    SetProtocolMessageBox(nullptr);
    other.Close();
}

TEST(LinkOpen, EmptyPortNameIsNotOpened)
{
    ScopedEnv trace(TRACE_ENV, "1");
    std::string strTrace;
    SetTraceSink([&](const std::string& s) { strTrace += s; });
    std::vector<std::string> messages;
    SetProtocolMessageBox([&](const std::string& t, const std::string&) { messages.push_back(t); });
    CCommunication comm;
    EXPECT_EQ(comm.Connect(COMM_MODE_SERIAL, "", 4, 0, 0), 2);
    EXPECT_EQ(messages, (std::vector<std::string>{"No port selected"}));
    EXPECT_EQ(strTrace.find("CSerial::Open"), std::string::npos) << strTrace;  // never tried
    EXPECT_FALSE(comm.g_serial.IsOpen());
    SetProtocolMessageBox(nullptr);
    SetTraceSink(nullptr);
}

TEST(LinkOpen, UsbWithoutAnsweringDriveFails)
{
    // A drive that refuses the connection test, and one that cannot be opened.
    CFakeScsi scsi;
    CScriptedModule module([](const Bytes& p) { return std::vector<Bytes>{MakeResponse(CodeOf(p), 1)}; });
    scsi.AddDrive("/dev/sg-refuses", [&](const ScsiCall& c) { return module(c); });
    scsi.AddDrive("/dev/sg-locked", nullptr, false);
    std::vector<std::string> messages;
    SetProtocolMessageBox([&](const std::string& t, const std::string&) { messages.push_back(t); });
    CCommunication comm;
    EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 3);
    EXPECT_EQ(messages, (std::vector<std::string>{"Failed to open USB port!\nNo removable drive answered the module's "
                                                  "inquiry (is the module plugged in, or the simulator running?)"}));
    EXPECT_EQ(comm.m_hUsb, USB_INVALID_HANDLE);
    EXPECT_EQ(comm.TestConnection(), RES_COMM_FAIL);
    SetProtocolMessageBox(nullptr);
}

// Without QUORVANE_VIRTUAL_USB the scan still reaches the drive of a running
// simulator, as the port list reaches its pseudo-terminal.
TEST(LinkOpen, UsbScanFindsTheDriveARunningSimulatorAdvertises)
{
    ScopedEnv noVirtual(VIRTUAL_USB_ENV, nullptr);
    const std::string strSocket = "/tmp/quorvane-e2e-scan-" + std::to_string(::getpid()) + ".sock";
    // An id of its own, so that simulators of other tests do not answer for it.
    SimProcess sim({"--manual", "--device-id", "213", "--usb-socket", strSocket});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    std::vector<std::string> messages;
    SetProtocolMessageBox([&](const std::string& t, const std::string&) { messages.push_back(t); });
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 213), 0);
    EXPECT_NE(comm.m_hUsb, USB_INVALID_HANDLE);
    EXPECT_EQ(comm.TestConnection(), 0);
    EXPECT_EQ(sim.Control("press 2"), "ok finger=2");
    EXPECT_EQ(comm.GetImage(), 0);
    comm.Disconnect();
    EXPECT_TRUE(messages.empty());
    SetProtocolMessageBox(nullptr);
}

// A drive scan whose one drive refuses, saying so as the virtual drive does:
// from below the link, with no link to hand.
struct RefusingScsi : IScsiBackend {
    RefusingScsi() { SetScsiBackend(this); }
    ~RefusingScsi() override { SetScsiBackend(nullptr); }
    std::vector<ScsiCandidate> ListCandidates() override { return {{"/dev/sg-refusing", ScsiDriveKind::Removable}}; }
    int Open(const std::string&) override
    {
        std::ostringstream os;
        os << "refused on thread " << std::this_thread::get_id();
        ShowProtocolMessage(os.str(), "Quorvane");
        return -1;
    }
    bool Request(int, const uint8_t*, ScsiDirection, uint8_t*, int, int, int*) override { return false; }
    void Close(int) override {}
};

TEST(LinkMessages, EachLinkKeepsItsOwnWarningsAndTheRestGoWhereTheyAlwaysWent)
{
    RefusingScsi scsi;
    std::mutex mutex;
    std::vector<std::string> processWide;
    SetProtocolMessageBox([&](const std::string& t, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        processWide.push_back(t);
    });
    // Two links failing at once on two threads, each with a target of its own.
    auto run = [](std::vector<std::string>& own, std::string& strThread) {
        std::ostringstream os;
        os << std::this_thread::get_id();
        strThread = os.str();
        CCommunication comm;
        comm.SetMessageBox([&](const std::string& t, const std::string&) { own.push_back(t); });
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(comm.Connect(COMM_MODE_USB, "", 0, 0, 0), 3);
            EXPECT_EQ(comm.Connect(COMM_MODE_SERIAL, "/dev/quorvane-no-such-port", 4, 0, 0), 2);
        }
    };
    std::vector<std::string> a, b;
    std::string strA, strB;
    std::thread tb([&] { run(b, strB); });
    run(a, strA);
    tb.join();
    EXPECT_TRUE(processWide.empty()) << processWide.front();
    for (const auto& [own, strThread] : {std::pair{&a, strA}, std::pair{&b, strB}}) {
        ASSERT_EQ(own->size(), 150u);
        for (size_t i = 0; i < own->size(); i += 3) {
            EXPECT_EQ((*own)[i], "refused on thread " + strThread);
            EXPECT_EQ((*own)[i + 1].rfind("Failed to open USB port!\n", 0), 0u) << (*own)[i + 1];
            EXPECT_EQ((*own)[i + 2].rfind("Failed to open /dev/quorvane-no-such-port port!\n", 0), 0u) << (*own)[i + 2];
        }
    }
    // A link without a target of its own shows its warnings as the dialog and the CLI always did.
    CCommunication plain;
    EXPECT_EQ(plain.Connect(COMM_MODE_USB, "", 0, 0, 0), 3);
    std::ostringstream os;
    os << std::this_thread::get_id();
    ASSERT_EQ(processWide.size(), 2u);
    EXPECT_EQ(processWide[0], "refused on thread " + os.str());
    SetProtocolMessageBox(nullptr);
}

}  // namespace
