// The module's side of one operation on the serial link, played from the
// fuzzer's bytes through CCommunication as the tools use it. The port is a
// scripted one that never blocks: it hands out the bytes in pieces of a
// fuzzed size and, once they run out, reads as a port whose device went away
// (or, with the replay flag, first repeats the last 26 bytes up to 64 KiB: a
// module that keeps answering, as for another host, or a runaway line).
// The port never takes real time, so a wait bounded only by the clock (the
// drain after a refused transfer: 2 s) ends here when the bytes do; what the
// watchdog catches is a wait that goes on without reading at all.
//
// Flags (input byte 1): bit 0 envelope on; bit 1 replay; bits 2-3 pieces
// (whole, 1-8, 1-64 or single bytes); bit 4 right checksums: every packet
// found in the stream gets its checksum put right first, so a mutated field
// reaches the code that reads it instead of the checksum test.
#include <cerrno>

#include "LinkFuzz.h"
#include "serial/Serial.h"

namespace {

using namespace linkfuzz;

constexpr uint8_t FLAG_REPLAY = 2;
constexpr uint8_t FLAG_CHECKSUMS = 16;
constexpr size_t REPLAY_BYTES = 65536;

class CScriptedPort : public CSerial {
public:
    void Load(const uint8_t* pby, size_t n, uint8_t byFlags)
    {
        m_pby = pby;
        m_n = n;
        m_nPos = 0;
        m_nReplayed = 0;
        m_bReplay = (byFlags & FLAG_REPLAY) && n >= RESPONSE_PACKET_SIZE;
        m_nPieces = (byFlags >> 2) & 3;
        m_uRng = 0x9E3779B9u ^ static_cast<uint32_t>(n);
    }

    LONG Write(const void*, size_t iLen, DWORD* pdwWritten, SerialOverlapped*, DWORD) override
    {
        if (pdwWritten) *pdwWritten = static_cast<DWORD>(iLen);
        return 0;
    }

    LONG Read(void* pData, size_t iLen, DWORD* pdwRead, SerialOverlapped*, DWORD) override
    {
        DWORD dwDummy = 0;
        if (!pdwRead) pdwRead = &dwDummy;
        *pdwRead = 0;
        if (iLen == 0) return 0;
        size_t nWant = iLen;
        switch (m_nPieces) {
        case 1: nWant = std::min<size_t>(nWant, 1 + Next() % 8); break;
        case 2: nWant = std::min<size_t>(nWant, 1 + Next() % 64); break;
        case 3: nWant = 1; break;
        }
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
        // The bytes ran out: the line reads as a port whose device is gone.
        return nGot ? 0 : SerialErrorFromErrno(EIO);
    }

private:
    uint32_t Next()
    {
        m_uRng ^= m_uRng << 13;
        m_uRng ^= m_uRng >> 17;
        m_uRng ^= m_uRng << 5;
        return m_uRng;
    }
    const uint8_t* m_pby = nullptr;
    size_t m_n = 0, m_nPos = 0;
    size_t m_nReplayed = 0;
    bool m_bReplay = false;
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
    auto* pPort = new CScriptedPort;
    CCommunication comm{std::unique_ptr<CSerial>(pPort)};
    CRecorder rec(comm);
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
