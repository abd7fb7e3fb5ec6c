// The module's side of one operation over the USB drive, played from the
// fuzzer's bytes through CCommunication and the vendor SCSI requests the
// transport makes. The drive is a scripted back end that never blocks.
//
// Each read request takes one record of the stream:
//   0x00-0x7F  then the bytes: the whole request's length (fewer when the
//              stream ends)
//   0x80-0xEF  as above but reported (tag - 0x80) + 1 bytes short
//   0xF0-0xFE  "not ready": every byte 0xAF, for this read and (tag - 0xF0)
//              more
//   0xFF       the request fails
// A write fails when the next record is 0xFF (taken), else succeeds. With
// nothing left every request fails: the drive has gone.
//
// The transport polls without its pause, and waits on a fake clock
// (LinkFuzz.h) that each request moves on: a millisecond and the bytes at
// 1 MB/s, or with the slow flag a "not ready" only at the end of the
// request's whole time-out. A wait that outlasts its deadline in that time
// is a finding.
//
// Flags (input byte 1): bit 0 envelope on; bit 1 find the drive first, as
// Connect does, by the connection test; bit 2 right checksums: each response
// and each body read is handed over with its packet's checksum made right,
// so a mutated field reaches the code that reads it; bit 3 slow "not ready".
#include "LinkFuzz.h"
#include "scsi/Scsi.h"

namespace {

using namespace linkfuzz;

constexpr uint8_t FLAG_SCAN = 2;
constexpr uint8_t FLAG_CHECKSUMS = 4;
constexpr uint8_t FLAG_SLOW_NOT_READY = 8;
// Enough to reach the poll limit (150) of a few waits in one input.
constexpr int MAX_NOT_READY = 400;

using std::chrono::milliseconds;
using std::chrono::seconds;

// A wait's deadline is the command's time-out (3 s for the connection test,
// 5 s for the others fuzzed here); a request starting just before it may be
// given a whole second, and a body gets at least one after its header.
milliseconds ResponseWait(uint16_t wCode) { return seconds(wCode == CMD_TEST_CONNECTION ? 3 : 5) + seconds(1); }
milliseconds PacketWait(uint16_t wCode) { return ResponseWait(wCode) + seconds(1); }

class CScriptedDrive : public IScsiBackend {
public:
    explicit CScriptedDrive(CFakeTime& time) : m_time(time) {}

    void Load(const uint8_t* pby, size_t n, uint8_t byFlags)
    {
        m_bRightChecksums = (byFlags & FLAG_CHECKSUMS) != 0;
        m_bSlowNotReady = (byFlags & FLAG_SLOW_NOT_READY) != 0;
        m_pby = pby;
        m_n = n;
        m_nPos = 0;
        m_nNotReadyLeft = 0;
        m_nNotReadyTotal = 0;
        bulk.clear();
    }
    std::vector<uint8_t> bulk;  // what the bulk reads handed over

    std::vector<ScsiCandidate> ListCandidates() override { return {{"/dev/sg-fuzz", ScsiDriveKind::Removable}}; }
    int Open(const std::string&) override { return 7; }
    void Close(int) override {}

    bool Request(int, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen, int nTimeoutSec,
                 int* pnTransferred) override
    {
        if (pbyCdb[0] != USB_SCSI_OPCODE) Finding("a request without the vendor opcode");
        if (nLen < 0 || nLen > PACKET_BUFFER_SIZE + 61440) Finding("a request length no transfer has");
        if (nTimeoutSec < 1) Finding("a request given no time");
        if (pnTransferred) *pnTransferred = 0;
        const uint8_t byOp = pbyCdb[1];
        m_time.Spend(milliseconds(1) + std::chrono::microseconds(nLen));
        if (direction == ScsiDirection::Write) {
            // What the host sent says what it waits for next.
            const uint16_t wCode = nLen >= 6 ? GetU16(pbyBuf + 4) : 0;
            if (byOp == USB_OP_SEND_COMMAND && wCode != CMD_ENVELOPE) m_time.Begin(ResponseWait(wCode));
            else m_time.Begin(PacketWait(wCode == CMD_ENVELOPE ? 0 : wCode));
            if (m_nPos < m_n && m_pby[m_nPos] == 0xFF) {
                ++m_nPos;
                return false;
            }
            if (m_nPos >= m_n) return false;
            if (pnTransferred) *pnTransferred = nLen;
            return true;
        }
        // Each bulk read is a wait of its own, bounded by its request; the
        // first response or header read after a finished wait starts one.
        if (byOp == USB_OP_READ_BULK) m_time.Begin(seconds(nTimeoutSec));
        else if (!m_time.Open()) m_time.Begin(PacketWait(0));
        const bool bOk = Answer(pbyCdb, pbyBuf, nLen, nTimeoutSec, pnTransferred);
        if (bOk && byOp == USB_OP_READ_BULK && pnTransferred) bulk.insert(bulk.end(), pbyBuf, pbyBuf + *pnTransferred);
        // Anything but "not ready" (as the transport tells it: every byte 0xAF)
        // ends the wait; a header's goes on with its body.
        bool bNotReady = bOk && pnTransferred && *pnTransferred == nLen && nLen > 0;
        for (int i = 0; bNotReady && i < nLen; ++i) bNotReady = pbyBuf[i] == USB_NOT_READY;
        if (!bNotReady && !(bOk && byOp == USB_OP_READ_HEADER)) m_time.End();
        return bOk;
    }

private:
    bool Answer(const uint8_t* pbyCdb, uint8_t* pbyBuf, int nLen, int nTimeoutSec, int* pnTransferred)
    {
        if (m_nNotReadyLeft > 0) {
            --m_nNotReadyLeft;
            return NotReady(pbyBuf, nLen, nTimeoutSec, pnTransferred);
        }
        if (m_nPos >= m_n) return false;
        const uint8_t byTag = m_pby[m_nPos++];
        if (byTag == 0xFF) return false;
        if (byTag >= 0xF0) {
            m_nNotReadyLeft = byTag - 0xF0;
            return NotReady(pbyBuf, nLen, nTimeoutSec, pnTransferred);
        }
        int nGive = nLen;
        if (byTag >= 0x80) nGive = std::max(0, nLen - (byTag - 0x80 + 1));
        nGive = static_cast<int>(std::min<size_t>(static_cast<size_t>(nGive), m_n - m_nPos));
        if (nGive > 0) std::memcpy(pbyBuf, m_pby + m_nPos, static_cast<size_t>(nGive));
        m_nPos += static_cast<size_t>(nGive);
        if (pnTransferred) *pnTransferred = nGive;
        if (m_bRightChecksums) RightChecksum(pbyCdb[1], pbyBuf, nGive);
        return true;
    }
    void RightChecksum(uint8_t byOp, uint8_t* pbyBuf, int nGive)
    {
        if (byOp == USB_OP_READ_RESPONSE && nGive == RESPONSE_PACKET_SIZE) {
            PutU16(pbyBuf + 24, PacketChecksum(pbyBuf, 24));
        } else if (byOp == USB_OP_READ_HEADER && nGive == PACKET_HEADER_SIZE) {
            std::memcpy(m_abHeader, pbyBuf, PACKET_HEADER_SIZE);
        } else if (byOp == USB_OP_READ_BODY && nGive >= 2) {
            // The body lands right behind its header in the packet buffer.
            const uint16_t wSum = static_cast<uint16_t>(PacketChecksum(m_abHeader, PACKET_HEADER_SIZE) +
                                                        PacketChecksum(pbyBuf, nGive - 2));
            PutU16(pbyBuf + nGive - 2, wSum);
        }
    }
    bool NotReady(uint8_t* pbyBuf, int nLen, int nTimeoutSec, int* pnTransferred)
    {
        if (++m_nNotReadyTotal > MAX_NOT_READY) return false;
        // A drive that says so just before the request would have timed out.
        if (m_bSlowNotReady) m_time.Spend(seconds(nTimeoutSec) - milliseconds(1));
        std::memset(pbyBuf, USB_NOT_READY, static_cast<size_t>(nLen));
        if (pnTransferred) *pnTransferred = nLen;
        return true;
    }
    CFakeTime& m_time;
    const uint8_t* m_pby = nullptr;
    size_t m_n = 0, m_nPos = 0;
    bool m_bSlowNotReady = false;
    int m_nNotReadyLeft = 0;
    int m_nNotReadyTotal = 0;
    bool m_bRightChecksums = false;
    uint8_t m_abHeader[PACKET_HEADER_SIZE] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    // No request takes real time: far beyond what any input takes.
    static CWatchdog watchdog(5000);
    static CFakeTime time;
    static CScriptedDrive drive(time);
    static bool bInstalled = (SetScsiBackend(&drive), true);
    (void)bInstalled;
    if (nSize < 3) return 0;
    time.Reset();
    drive.Load(pbyData + 3, nSize - 3, pbyData[1]);
    CCommunication comm;
    comm.SetClock([] { return time.Now(); });
    comm.SetUsbPollInterval(0);
    CRecorder rec(comm);
    comm.g_hMainWnd = &rec;
    comm.SetMessageBox([](const std::string&, const std::string&) {});
    watchdog.Start();
    if (pbyData[1] & FLAG_SCAN) {
        if (comm.Connect(COMM_MODE_USB, "", 0, 0, 0) != 0) {
            watchdog.Stop();
            return 0;
        }
        CheckAccepted(rec, 0, CMD_TEST_CONNECTION, false);
    } else {
        comm.m_nMode = COMM_MODE_USB;
        comm.m_hUsb = drive.Open("/dev/sg-fuzz");
    }
    if (pbyData[1] & FLAG_ENVELOPE) KeysForEnvelope(comm);
    RunOp(comm, rec, pbyData[0], pbyData[2], false, &drive.bulk);
    watchdog.Stop();
    comm.m_hUsb = USB_INVALID_HANDLE;
    return 0;
}
