// The module's side of one operation on the serial link, played from the
// fuzzer's bytes through CCommunication as the tools use it. The port is a
// scripted one that never blocks: it hands out the bytes in pieces of a
// fuzzed size and, once they run out, reads as a port whose device went away
// (or, with the replay flag, first repeats the last 26 bytes up to 64 KiB: a
// module that keeps answering, as for another host, or a runaway line; or,
// with the silent flag, as a line that stays quiet).
// The link waits on a fake clock (LinkFuzz.h) that each read moves on by
// the bytes it took at the line's rate, or by its whole time-out when
// nothing came; a wait that outlasts its time-out in that time is a finding.
// What the watchdog catches is a wait that goes on without reading at all.
//
// Flags (input byte 1): bit 0 envelope on; bit 1 replay; bits 2-3 pieces
// (whole, 1-8, 1-64 or single bytes); bit 4 right checksums: every packet
// found in the stream gets its checksum put right first, so a mutated field
// reaches the code that reads it instead of the checksum test; bit 5 a slow
// line (a byte a millisecond, about 9600 baud; else 10 us); bit 6 silent
// once the bytes run out.
#include <cerrno>

#include "LinkFuzz.h"
#include "serial/Serial.h"

namespace {

using namespace linkfuzz;

constexpr uint8_t FLAG_REPLAY = 2;
constexpr uint8_t FLAG_CHECKSUMS = 16;
constexpr uint8_t FLAG_SLOW_LINE = 32;
constexpr uint8_t FLAG_SILENT = 64;
constexpr size_t REPLAY_BYTES = 65536;

// The longest one packet's wait may take: its header (5 s), then its body
// (5 s), or the drain of what follows a header too long for any packet (2 s).
constexpr std::chrono::milliseconds PACKET_WAIT{12000};

class CScriptedPort : public CSerial {
public:
    explicit CScriptedPort(CFakeTime& time) : m_time(time) {}

    void Load(const uint8_t* pby, size_t n, uint8_t byFlags)
    {
        m_pby = pby;
        m_n = n;
        m_nPos = 0;
        m_nReplayed = 0;
        m_bReplay = (byFlags & FLAG_REPLAY) && n >= RESPONSE_PACKET_SIZE;
        m_bSilent = (byFlags & FLAG_SILENT) != 0;
        m_nByteUs = byFlags & FLAG_SLOW_LINE ? 1000 : 10;
        m_nPieces = (byFlags >> 2) & 3;
        m_uRng = 0x9E3779B9u ^ static_cast<uint32_t>(n);
    }

    LONG Write(const void* pData, size_t iLen, DWORD* pdwWritten, SerialOverlapped*, DWORD) override
    {
        if (pdwWritten) *pdwWritten = static_cast<DWORD>(iLen);
        m_time.Spend(std::chrono::microseconds(m_nByteUs * static_cast<long long>(iLen)));
        // What the host sent says what it waits for: the response to a plain
        // command, else (data, an envelope) one packet.
        const auto* pb = static_cast<const uint8_t*>(pData);
        const uint16_t wCode = iLen >= 6 ? GetU16(pb + 4) : 0;
        if (iLen >= 6 && GetU16(pb) == PREFIX_COMMAND && wCode != CMD_ENVELOPE)
            m_time.Begin(std::chrono::milliseconds(ResponseTimeoutMs(wCode)), wCode);
        else
            m_time.Begin(PACKET_WAIT);
        return 0;
    }

    LONG Read(void* pData, size_t iLen, DWORD* pdwRead, SerialOverlapped*, DWORD dwTimeout) override
    {
        DWORD dwDummy = 0;
        if (!pdwRead) pdwRead = &dwDummy;
        *pdwRead = 0;
        if (iLen == 0) return 0;
        if (!m_time.Open()) m_time.Begin(PACKET_WAIT);
        size_t nWant = iLen;
        switch (m_nPieces) {
        case 1: nWant = std::min<size_t>(nWant, 1 + Next() % 8); break;
        case 2: nWant = std::min<size_t>(nWant, 1 + Next() % 64); break;
        case 3: nWant = 1; break;
        }
        // No more than the line carries within the read's time-out.
        nWant = std::min<size_t>(nWant, std::max<size_t>(1, dwTimeout * 1000ull / m_nByteUs));
        auto* pb = static_cast<uint8_t*>(pData);
        size_t nGot = 0;
        while (nGot < nWant) {
            if (m_nPos < m_n) {
                const size_t n = std::min(nWant - nGot, m_n - m_nPos);
                std::memcpy(pb + nGot, m_pby + m_nPos, n);
                nGot += n;
                m_nPos += n;
            } else if (m_bReplay && m_nReplayed < REPLAY_BYTES) {
                const size_t nTail = m_n - RESPONSE_PACKET_SIZE;
                pb[nGot++] = m_pby[nTail + (m_nReplayed++ % RESPONSE_PACKET_SIZE)];
            } else {
                break;
            }
        }
        *pdwRead = static_cast<DWORD>(nGot);
        if (nGot) {
            m_time.Spend(std::chrono::microseconds(m_nByteUs * static_cast<long long>(nGot)));
            return 0;
        }
        if (!m_bSilent) return SerialErrorFromErrno(EIO);  // the device is gone
        m_time.Spend(std::chrono::milliseconds(dwTimeout));
        return ERROR_TIMEOUT_;
    }

private:
    uint32_t Next()
    {
        m_uRng ^= m_uRng << 13;
        m_uRng ^= m_uRng >> 17;
        m_uRng ^= m_uRng << 5;
        return m_uRng;
    }
    CFakeTime& m_time;
    const uint8_t* m_pby = nullptr;
    size_t m_n = 0, m_nPos = 0;
    size_t m_nReplayed = 0;
    bool m_bReplay = false;
    bool m_bSilent = false;
    long long m_nByteUs = 10;
    int m_nPieces = 0;
    uint32_t m_uRng = 1;
};

// Each response (26 bytes) and response-data packet (length field + 10) in
// the stream, found by its prefix, with its checksum made right.
void RightChecksums(std::vector<uint8_t>& v)
{
    size_t i = 0;
    while (i + PACKET_HEADER_SIZE <= v.size()) {
        const uint16_t wPrefix = GetU16(&v[i]);
        size_t nLen = 0;
        if (wPrefix == PREFIX_RESPONSE) nLen = RESPONSE_PACKET_SIZE;
        else if (wPrefix == PREFIX_RESPONSE_DATA) nLen = GetU16(&v[i + 6]) + 10u;
        if (nLen == 0 || i + nLen > v.size()) {
            ++i;
            continue;
        }
        PutU16(&v[i + nLen - 2], PacketChecksum(&v[i], static_cast<int>(nLen - 2)));
        i += nLen;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    // Far beyond what any input takes: the port answers at once or not at all.
    static CWatchdog watchdog(5000);
    if (nSize < 3) return 0;
    CFakeTime time;
    time.Reset();
    auto* pPort = new CScriptedPort(time);
    CCommunication comm{std::unique_ptr<CSerial>(pPort)};
    comm.SetClock([&time] { return time.Now(); });
    CRecorder rec(comm, &time);
    comm.g_hMainWnd = &rec;
    comm.SetMessageBox([](const std::string&, const std::string&) {});
    comm.m_nMode = COMM_MODE_SERIAL;
    if (pbyData[1] & FLAG_ENVELOPE) KeysForEnvelope(comm);
    std::vector<uint8_t> stream(pbyData + 3, pbyData + nSize);
    if (pbyData[1] & FLAG_CHECKSUMS) RightChecksums(stream);
    pPort->Load(stream.data(), stream.size(), pbyData[1]);
    watchdog.Start();
    RunOp(comm, rec, pbyData[0], pbyData[2], true);
    watchdog.Stop();
    return 0;
}
