// What the serial and the USB link targets share: the module's operations
// they drive, what they check after each, the fake clock their links wait
// on, and the watchdog that turns a wait that never ends into a finding
// instead of a hung fuzzer.
//
// Input: byte 0 picks the operation, byte 1 holds flags, byte 2 a size for
// the operation (a capacity or an ID count); the rest is what the module
// sends, in the transport's own terms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Communication.h"
#include "protocol/Envelope.h"

namespace linkfuzz {

// The fuzz key of fuzz_open_envelope: a short private exponent, so opening
// is cheap in an unoptimised build. The module's answers in the seeds are
// enciphered with its long public exponent.
constexpr uint8_t HOST_N[64] = {
    0xDF, 0x3C, 0xB5, 0x3C, 0xF6, 0xFB, 0x90, 0x1E, 0x9F, 0x0F, 0xEB, 0x32, 0x3E, 0x54, 0x4B, 0x7E,
    0x66, 0x54, 0x49, 0x19, 0x17, 0x4E, 0x38, 0x45, 0xAD, 0x17, 0x82, 0x0B, 0xE1, 0x9A, 0x94, 0x72,
    0x29, 0xA7, 0xBA, 0xD1, 0xD4, 0x72, 0xB6, 0xA2, 0x19, 0x53, 0x34, 0x85, 0x26, 0xAD, 0x02, 0x97,
    0x97, 0x3F, 0xEB, 0x27, 0xD1, 0xFD, 0x32, 0x40, 0xB3, 0x0C, 0xAC, 0x9E, 0x2A, 0x26, 0xC8, 0x89,
};
constexpr uint8_t HOST_E[64] = {
    0x16, 0x11, 0x13, 0xF0, 0x46, 0x10, 0xC9, 0x67, 0x01, 0x7D, 0xAB, 0x17, 0xE1, 0x19, 0xE7, 0x89,
    0x83, 0xD7, 0x7E, 0x8F, 0x4C, 0xA2, 0xB6, 0x84, 0xCA, 0xAE, 0xA9, 0x73, 0xFF, 0xB5, 0xCE, 0x49,
    0x08, 0x61, 0x46, 0xE7, 0x53, 0x2C, 0xA8, 0x53, 0x5B, 0x40, 0x51, 0x0E, 0x15, 0x83, 0xDE, 0x66,
    0x53, 0x30, 0x0E, 0xA1, 0xA4, 0xE0, 0xFF, 0xB2, 0xE7, 0x45, 0x9E, 0xBC, 0x10, 0xA4, 0x3A, 0x65,
};
constexpr uint8_t SHORT_EXP[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1,
};

enum Op : uint8_t {
    OP_TEST_CONNECTION,
    OP_GET_PARAM,
    OP_SEARCH,
    OP_STORE_TEMPLATE,
    OP_VERIFY,
    OP_GET_RTC,
    OP_UP_IMAGE,
    OP_UP_TEMPLATE,
    OP_ENROLLED_IDS,
    OP_GET_MODULE_SN,
    OP_KEY_EXCHANGE,
    OP_DOWN_TEMPLATE,
    OP_SET_MODULE_SN,
    OP_COUNT
};

constexpr uint8_t FLAG_ENVELOPE = 1;  // the envelope on, with the fuzz key at both ends

[[noreturn]] inline void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

// One input may take this long; a wait on the link that has not ended by
// then never will, since the module's bytes have run out.
class CWatchdog {
public:
    explicit CWatchdog(int nBudgetMs) : m_nBudgetMs(nBudgetMs)
    {
        std::thread([this] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const long long t0 = m_tStart.load();
                if (t0 && NowMs() - t0 > m_nBudgetMs) {
                    std::fprintf(stderr, "\n*** finding: one input ran for more than %d ms: a wait on the link did not end\n",
                                 m_nBudgetMs);
                    std::abort();
                }
            }
        }).detach();
    }
    void Start() { m_tStart.store(NowMs()); }
    void Stop() { m_tStart.store(0); }

private:
    static long long NowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    const int m_nBudgetMs;
    std::atomic<long long> m_tStart{0};
};

// The time the link's waits read. Nothing takes real time here: the
// scripted port or drive moves this clock on by what each read or request
// would have taken, and every wait must be over within its time-out in this
// time. A wait starts when the host sends, or with the next read after a
// packet that ended the last one; a wait that keeps on reading past its
// bound (an endless sender, a deadline that starts afresh) is a finding as
// soon as it is past.
class CFakeTime {
public:
    using Clock = std::chrono::steady_clock;
    // What a wait may overrun its time-out by: the last read's own share.
    static constexpr std::chrono::milliseconds MARGIN{500};

    void Reset()
    {
        m_t = Clock::time_point(std::chrono::hours(1));
        m_bOpen = false;
    }
    Clock::time_point Now() const { return m_t; }
    void Spend(std::chrono::microseconds d)
    {
        m_t += d;
        if (m_bOpen && m_t - m_tStart > m_bound + MARGIN) {
            std::fprintf(stderr, "\n*** finding: a wait went on for %lld ms of link time, its time-out is %lld ms\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(m_t - m_tStart).count()),
                         static_cast<long long>(m_bound.count()));
            std::abort();
        }
    }
    // wCode: the response wait of this command, answers for other hosts
    // included; 0: a wait for one packet.
    void Begin(std::chrono::milliseconds bound, uint16_t wCode = 0)
    {
        m_tStart = m_t;
        m_bound = bound;
        m_wCode = wCode;
        m_bOpen = true;
    }
    bool Open() const { return m_bOpen; }
    void End() { m_bOpen = false; }
    // A packet the host took: it ends the wait, unless it is an answer for
    // another host that a response wait reads past.
    void Received(const uint8_t* p, int n)
    {
        const bool bForeign = n == RESPONSE_PACKET_SIZE && p[3] != 0 && CheckPacket(p, n, PREFIX_RESPONSE, m_wCode);
        if (!(m_wCode && bForeign)) m_bOpen = false;
    }

private:
    Clock::time_point m_t{};
    Clock::time_point m_tStart{};
    std::chrono::milliseconds m_bound{0};
    uint16_t m_wCode = 0;
    bool m_bOpen = false;
};

// Every packet the host read, as the receive notification saw it.
class CRecorder : public IProtocolWindow {
public:
    explicit CRecorder(CLink& link, CFakeTime* pTime = nullptr) : m_link(link), m_pTime(pTime) {}
    void OnProtocolMessage(unsigned nMsg, int, int) override
    {
        if (nMsg != WM_PROTOCOL_RECEIVE) return;
        int n = m_link.g_nPacketLen;
        if (n < 0 || n > PACKET_BUFFER_SIZE) Finding("the received packet's length lies outside the buffer");
        packets.emplace_back(m_link.g_abPacket, m_link.g_abPacket + n);
        if (m_pTime) m_pTime->Received(m_link.g_abPacket, n);
    }
    std::vector<std::vector<uint8_t>> packets;

private:
    CLink& m_link;
    CFakeTime* m_pTime;
};

// A success must rest on a packet that is one: right prefix, checksum and
// code, result 0. bPlainSerial: a plain serial response must also be ours.
// nData: data packets read after the response; the link reads those on the
// header-then-body path, which compares no ids, so only the response is
// held to the host's id.
inline void CheckAccepted(const CRecorder& rec, size_t nFrom, uint16_t wCode, bool bPlainSerial, size_t nData = 0)
{
    if (rec.packets.size() <= nFrom + nData) Finding("success without its packets read");
    const std::vector<uint8_t>& p = rec.packets.back();
    const int n = static_cast<int>(p.size());
    const uint16_t wPrefix = n >= 2 ? GetU16(p.data()) : 0;
    if (wPrefix != PREFIX_RESPONSE && wPrefix != PREFIX_RESPONSE_DATA) Finding("success on a packet that is no answer");
    if (!CheckPacket(p.data(), n, wPrefix, wCode)) Finding("success on a packet that fails its check");
    if (GetU16(p.data() + 8) != 0) Finding("success on a refusal");
    const std::vector<uint8_t>& r = rec.packets[rec.packets.size() - 1 - nData];
    if (bPlainSerial && r.size() >= 4 && GetU16(r.data()) == PREFIX_RESPONSE && r[3] != 0)
        Finding("success on an answer for another host");
}

// Data packets of a transfer of nSize bytes in chunks of nChunk; an empty
// one still takes a packet.
inline size_t ChunkCount(int nSize, int nChunk) { return nSize > 0 ? static_cast<size_t>((nSize + nChunk - 1) / nChunk) : 1; }

// The caller's buffer: exactly its size on the heap (the sanitizer sees any
// byte past it), filled with a pattern that a failed transfer must leave.
struct CBuffer {
    explicit CBuffer(int n) : nSize(n), p(new uint8_t[n > 0 ? n : 1]) { std::memset(p.get(), 0x5C, nSize); }
    bool Untouched() const
    {
        for (int i = 0; i < nSize; ++i)
            if (p[i] != 0x5C) return false;
        return true;
    }
    int nSize;
    std::unique_ptr<uint8_t[]> p;
};

// What a transfer handed the caller must be what the module's data packets
// carried: the last ones read, one per chunk, each carrying the whole chunk
// (behind nSkip bytes of chunk number), never bytes from beyond a packet.
inline void CheckChunks(const CRecorder& rec, const uint8_t* pbyGot, int nSize, int nChunk, int nSkip)
{
    const int nPackets = static_cast<int>(ChunkCount(nSize, nChunk));
    if (rec.packets.size() < static_cast<size_t>(nPackets)) Finding("a transfer taken with fewer data packets than chunks");
    for (int k = 0; k < nPackets; ++k) {
        const std::vector<uint8_t>& p = rec.packets[rec.packets.size() - nPackets + k];
        const int n = nSize - k * nChunk < nChunk ? nSize - k * nChunk : nChunk;
        const int nCarried = p.size() >= 10 ? GetU16(p.data() + 6) - 2 - nSkip : -1;
        if (nCarried < n || static_cast<int>(p.size()) < 10 + nSkip + n)
            Finding("a chunk taken from a data packet that carried less");
        if (n > 0 && std::memcmp(pbyGot + k * nChunk, p.data() + 10 + nSkip, static_cast<size_t>(n)) != 0)
            Finding("a transfer that is not what the module's data packets carried");
    }
}

inline void KeysForEnvelope(CLink& link)
{
    std::memcpy(link.g_abHostKeyN, HOST_N, 64);
    std::memcpy(link.g_abHostKeyE, HOST_E, 64);
    std::memcpy(link.g_abHostKeyD, SHORT_EXP, 64);
    // The host enciphers with the short exponent too: the module's key is
    // the same modulus, so the seeds' modules open what the host sends.
    std::memcpy(link.g_abModuleKeyN, HOST_N, 64);
    std::memcpy(link.g_abModuleKeyE, SHORT_EXP, 64);
    link.SetEnvelopeOn(true);
}

// Runs one operation on comm and checks what it handed back. pBulk: over
// USB, the bytes the drive's bulk reads handed over.
inline void RunOp(CCommunication& comm, CRecorder& rec, uint8_t byOp, uint8_t bySize, bool bSerial,
                  const std::vector<uint8_t>* pBulk = nullptr)
{
    const bool bPlain = bSerial && !comm.IsEnvelopeOn();
    const size_t nFrom = rec.packets.size();
    int nResult = 0;
    switch (byOp % OP_COUNT) {
    case OP_TEST_CONNECTION:
        nResult = comm.TestConnection();
        // The test is never enveloped, whatever the switch says.
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_TEST_CONNECTION, bSerial);
        break;
    case OP_GET_PARAM: {
        uint32_t dw = 0;
        nResult = comm.GetParam(bySize & 7, &dw);
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_GET_PARAM, bPlain);
        break;
    }
    case OP_SEARCH: {
        int nId = -1, nLearn = -1;
        nResult = comm.Search(0, 1, 3000, &nId, &nLearn);
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_SEARCH, bPlain);
        if (nResult != 0 && (nId != -1 || nLearn != -1)) Finding("Search wrote its outputs on a failure");
        break;
    }
    case OP_STORE_TEMPLATE: {
        int nDup = -1;
        nResult = comm.StoreTemplate(5, 0, &nDup);
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_STORE_TEMPLATE, bPlain);
        if (nResult != RES_DUPLICATED_ID && nDup != -1) Finding("StoreTemplate wrote a duplicate without 0x18");
        break;
    }
    case OP_VERIFY: {
        int nLearn = -1;
        nResult = comm.Verify(5, 0, &nLearn);
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_VERIFY, bPlain);
        break;
    }
    case OP_GET_RTC: {
        CBuffer rtc(8);
        nResult = comm.GetRtc(rtc.p.get());
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_GET_RTC, bPlain);
        else if (!rtc.Untouched()) Finding("GetRtc wrote its output on a failure");
        break;
    }
    case OP_UP_IMAGE: {
        // Small capacities meet the refusal of a larger image; 0 is the flows' 100,000.
        const int nCapacity = bySize ? bySize * 64 : 100000;
        CBuffer image(nCapacity);
        int w = -1, h = -1;
        nResult = comm.UpImage(0, image.p.get(), &w, &h, nCapacity);
        if (nResult == 0) {
            CheckAccepted(rec, nFrom, CMD_UP_IMAGE, bPlain, bSerial ? ChunkCount(w * h, IMAGE_CHUNK) : 0);
            if (w <= 0 || h <= 0) Finding("an image without pixels taken as a success");
            if (static_cast<long long>(w) * h > nCapacity) Finding("an image larger than the buffer taken");
            if (bSerial) CheckChunks(rec, image.p.get(), w * h, IMAGE_CHUNK, 2);
            if (pBulk && (pBulk->size() != static_cast<size_t>(w) * h ||
                          std::memcmp(pBulk->data(), image.p.get(), pBulk->size()) != 0))
                Finding("an image that is not what the bulk reads carried");
        } else {
            if (w != -1 || h != -1) Finding("UpImage wrote its size on a failure");
            if (!image.Untouched()) Finding("a failed image upload changed the caller's buffer");
        }
        break;
    }
    case OP_UP_TEMPLATE: {
        const int nCapacity = bySize ? bySize * 16 : 2048;
        CBuffer tpl(nCapacity);
        int nSize = -1;
        nResult = comm.UpTemplate(0, tpl.p.get(), &nSize, nCapacity);
        if (nResult == 0) {
            if (nSize < 0 || nSize > nCapacity) Finding("a template larger than the buffer taken");
            const int nChunk = nSize < TEMPLATE_ONE_PACKET_LIMIT ? (nSize ? nSize : 1) : TEMPLATE_CHUNK;
            CheckAccepted(rec, nFrom, CMD_UP_TEMPLATE, bPlain, ChunkCount(nSize, nChunk));
            CheckChunks(rec, tpl.p.get(), nSize, nChunk, 0);
        } else {
            if (nSize != -1) Finding("UpTemplate wrote its size on a failure");
            if (!tpl.Untouched()) Finding("a failed template upload changed the caller's buffer");
        }
        break;
    }
    case OP_ENROLLED_IDS: {
        // The capacity in force, and an array of that many entries, as the callers give.
        const int nCapacity = bySize & 1 ? 3000 : (bySize >> 1) + 1;
        comm.g_nFpCount = nCapacity;
        std::vector<int> ids(static_cast<size_t>(nCapacity), -1);
        int nCount = -1;
        nResult = comm.GetEnrolledIdList(&nCount, ids.data(), nCapacity);
        if (nResult != 0) {
            if (nCount != -1) Finding("GetEnrolledIdList wrote a count on a failure");
            break;
        }
        CheckAccepted(rec, nFrom, CMD_GET_ENROLLED_ID_LIST, bPlain, 1);
        if (rec.packets.size() < nFrom + 2) Finding("an ID list without its response and data packet");
        if (nCount < 0 || nCount > nCapacity) Finding("more IDs than the array holds");
        for (int i = 0; i < nCount; ++i)
            if (ids[i] < 1 || ids[i] > nCapacity || (i && ids[i] <= ids[i - 1])) Finding("an ID list out of order or range");
        // Every slot the module announced must be in the list: the bitmap it
        // said it would send, read from the packets the host accepted.
        const std::vector<uint8_t>& resp = rec.packets[rec.packets.size() - 2];
        const std::vector<uint8_t>& data = rec.packets.back();
        const int s = GetU16(resp.data() + 10);
        const int nCarried = GetU16(data.data() + 6) - 2;
        if (s > nCarried) Finding("an ID list taken from a bitmap shorter than announced");
        int nExpected = 0;
        for (int i = 1; i < 8 * s && i <= nCapacity; ++i)
            if (data[10 + i / 8] & (1u << (i % 8))) ++nExpected;
        if (nExpected != nCount) Finding("the ID list misses a slot of the bitmap");
        break;
    }
    case OP_GET_MODULE_SN: {
        CBuffer sn(16);
        nResult = comm.GetModuleSN(sn.p.get());
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_GET_MODULE_SN, bPlain, 1);
        else if (!sn.Untouched()) Finding("GetModuleSN wrote its output on a failure");
        break;
    }
    case OP_KEY_EXCHANGE: {
        // Both halves over the link as the key exchange runs them, then one
        // command under the envelope if the module's key can carry one.
        comm.SetEnvelopeOn(false);
        nResult = comm.SetHostKey(HOST_N, HOST_E, 64);
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_SET_HOST_KEY, false);
        if (nResult != 0) break;
        uint8_t abN[64], abE[64];
        int nLen = -1;
        const size_t nKeyFrom = rec.packets.size();
        nResult = comm.GetModuleKey(abN, abE, &nLen);
        if (nResult == 0) {
            CheckAccepted(rec, nKeyFrom, CMD_GET_MODULE_KEY, bSerial, 1);
            if (nLen != 64) Finding("a module key taken with a length other than 64");
            if (GetU16(rec.packets.back().data() + 6) != 130) Finding("a module key taken from a packet of another size");
        }
        if (nResult != 0) break;
        std::memcpy(comm.g_abModuleKeyN, abN, 64);
        std::memcpy(comm.g_abModuleKeyE, abE, 64);
        std::memcpy(comm.g_abHostKeyN, HOST_N, 64);
        std::memcpy(comm.g_abHostKeyE, HOST_E, 64);
        std::memcpy(comm.g_abHostKeyD, SHORT_EXP, 64);
        comm.SetEnvelopeOn(true);
        uint32_t dw = 0;
        const size_t nParamFrom = rec.packets.size();
        nResult = comm.GetParam(1, &dw);
        if (nResult == 0) CheckAccepted(rec, nParamFrom, CMD_GET_PARAM, false);
        break;
    }
    case OP_DOWN_TEMPLATE: {
        // Below the chunk limit one packet, from it three: 496, 496 and the rest.
        const int nSize = bySize & 1 ? 1100 : 300;
        std::vector<uint8_t> tpl(static_cast<size_t>(nSize), 0x3C);
        nResult = comm.DownTemplate(0, tpl.data(), nSize);
        if (nResult == 0) {
            CheckAccepted(rec, nFrom, CMD_DOWN_TEMPLATE, false);
            // Every chunk the module answered must have been taken.
            for (size_t i = nFrom; i < rec.packets.size(); ++i)
                if (rec.packets[i].size() >= 10 && GetU16(rec.packets[i].data() + 8) != 0)
                    Finding("a template sent as a success although the module refused a chunk");
        }
        break;
    }
    case OP_SET_MODULE_SN: {
        const uint8_t abSn[16] = {'Q', 'V', 'F', 'U', 'Z', 'Z'};
        nResult = comm.SetModuleSN(abSn);
        if (nResult == 0) CheckAccepted(rec, nFrom, CMD_SET_MODULE_SN, false);
        break;
    }
    }
    // For checking what a seed reaches: LINKFUZZ_VERBOSE=1 with -runs=0.
    static const bool s_bVerbose = std::getenv("LINKFUZZ_VERBOSE") != nullptr;
    if (s_bVerbose) std::fprintf(stderr, "op %d result %d, %zu packets read\n", byOp % OP_COUNT, nResult, rec.packets.size());
}

}  // namespace linkfuzz
