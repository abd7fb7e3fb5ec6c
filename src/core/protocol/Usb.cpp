#include "protocol/Usb.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/Envelope.h"
#include "util/LinkStop.h"
#include "protocol/PacketMonitor.h"
#include "protocol/Packet.h"
#include "scsi/Scsi.h"

namespace {

constexpr int TIMEOUT_SEND_SEC = 5;
constexpr int TIMEOUT_BODY_SEC = 5;
constexpr int TIMEOUT_BULK_SEC = 5;

void PauseMs(int nMs)
{
    if (nMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
}

// Byte 0 is the vendor opcode, byte 1 the sub-operation; the rest as given.
void MakeCdb(uint8_t* pbyCdb, uint8_t byOp, uint8_t by2 = 0, uint8_t by3 = 0, uint16_t wLen = 0)
{
    pbyCdb[0] = USB_SCSI_OPCODE;
    pbyCdb[1] = byOp;
    pbyCdb[2] = by2;
    pbyCdb[3] = by3;
    pbyCdb[4] = static_cast<uint8_t>(wLen);
    pbyCdb[5] = static_cast<uint8_t>(wLen >> 8);
}

bool AllNotReady(const uint8_t* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] != USB_NOT_READY) return false;
    return true;
}

int ResponseTimeoutSec(uint16_t wCode)
{
    switch (wCode) {
    case CMD_TEST_CONNECTION: return 3;
    case CMD_ADJUST_SENSOR: return 30;
    default: return 5;
    }
}

int PollLimit(uint16_t wCode) { return wCode == CMD_ADJUST_SENSOR ? USB_POLL_LIMIT_SLOW : USB_POLL_LIMIT; }

using Clock = std::chrono::steady_clock;

Clock::time_point WaitDeadline(const CLink& link, uint16_t wCode)
{
    return link.Now() + std::chrono::seconds(ResponseTimeoutSec(wCode));
}

// The time-out for the next request of a wait that must end by tEnd: at most
// nMaxSec, rounded up to whole seconds as requests take them; 0 once it has passed.
int SecondsLeft(const CLink& link, Clock::time_point tEnd, int nMaxSec)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - link.Now()).count();
    if (ms <= 0) return 0;
    const int nSec = static_cast<int>((ms + 999) / 1000);
    return nSec < nMaxSec ? nSec : nMaxSec;
}

}  // namespace

int CLink::UsbFindDevice(uint8_t byDstId)
{
    const CLinkMessageScope scope(*this);
    const bool bNamed = !m_strVirtualDrive.empty();
    IScsiBackend& scsi = CurrentScsiBackend();
    const std::vector<ScsiCandidate> candidates =
        bNamed ? std::vector<ScsiCandidate>{{m_strVirtualDrive, ScsiDriveKind::Removable}} : scsi.ListCandidates();
    for (const ScsiCandidate& candidate : candidates) {
        const int hDrive = bNamed ? OpenNamedVirtualDrive(candidate.strPath) : scsi.Open(candidate.strPath);
        if (hDrive < 0) continue;
        BuildCommandPacket(CMD_TEST_CONNECTION, 0, byDstId, nullptr, 0);
        if (UsbSendCommand(hDrive, CMD_TEST_CONNECTION) && GetU16(g_abPacket + 8) == RES_SUCCESS)
            return hDrive;
        CloseScsiHandle(hDrive);
    }
    return USB_INVALID_HANDLE;
}

void UsbCloseDevice(int hUsb)
{
    if (hUsb != USB_INVALID_HANDLE) CloseScsiHandle(hUsb);
}

bool UsbScsiRead(int hUsb, const uint8_t* pbyCdb, uint8_t* pbyBuf, int* pnLen, int nTimeoutSec)
{
    if (hUsb == USB_INVALID_HANDLE || !pnLen) return false;
    int nTransferred = 0;
    if (!ScsiBackendFor(hUsb).Request(hUsb, pbyCdb, ScsiDirection::Read, pbyBuf, *pnLen, nTimeoutSec,
                                      &nTransferred))
        return false;
    *pnLen = nTransferred;
    return true;
}

bool UsbScsiWrite(int hUsb, const uint8_t* pbyCdb, const uint8_t* pbyBuf, int nLen, int nTimeoutSec)
{
    if (hUsb == USB_INVALID_HANDLE) return false;
    int nTransferred = 0;
    // The back end only reads from the buffer in this direction.
    return ScsiBackendFor(hUsb).Request(hUsb, pbyCdb, ScsiDirection::Write, const_cast<uint8_t*>(pbyBuf),
                                        nLen, nTimeoutSec, &nTransferred);
}

bool CLink::UsbSendCommand(int hUsb, uint16_t wCode)
{
    if (StopRequested()) return false;
    NotifyMainWnd(WM_PROTOCOL_SEND);
    const bool bWrapped = WrapEnvelope() == 0;
    if (bWrapped) MonitorWirePacket(WM_PROTOCOL_SEND, g_nPacketLen);
    uint8_t abCdb[6];
    // Only the low byte: command packets and their envelopes stay below 256 bytes.
    MakeCdb(abCdb, USB_OP_SEND_COMMAND, 0, 0, static_cast<uint8_t>(g_nPacketLen));
    if (!UsbScsiWrite(hUsb, abCdb, g_abPacket, g_nPacketLen, TIMEOUT_SEND_SEC)) return false;
    return bWrapped ? UsbReceivePacket(hUsb, wCode) : UsbReceiveResponse(hUsb, wCode);
}

bool CLink::UsbSendData(int hUsb, uint16_t wCode)
{
    if (StopRequested()) return false;
    NotifyMainWnd(WM_PROTOCOL_SEND);
    if (WrapEnvelope() == 0) MonitorWirePacket(WM_PROTOCOL_SEND, g_nPacketLen);
    uint8_t abCdb[6];
    MakeCdb(abCdb, USB_OP_SEND_DATA, 0, 0, static_cast<uint16_t>(g_nPacketLen));
    if (!UsbScsiWrite(hUsb, abCdb, g_abPacket, g_nPacketLen, TIMEOUT_SEND_SEC)) return false;
    return UsbReceivePacket(hUsb, wCode);
}

bool CLink::UsbReceiveResponse(int hUsb, uint16_t wCode)
{
    // One deadline for the whole wait, not one per poll: a drive that says
    // "not ready" just before each request's time-out would otherwise hold
    // the exchange for the poll limit times that time-out.
    const Clock::time_point tEnd = WaitDeadline(*this, wCode);
    const int nTimeoutSec = ResponseTimeoutSec(wCode);
    const int nLimit = PollLimit(wCode);
    uint8_t abCdb[6];
    MakeCdb(abCdb, USB_OP_READ_RESPONSE);
    for (int nCount = 0;;) {
        if (StopRequested()) return false;
        const int nSec = SecondsLeft(*this, tEnd, nTimeoutSec);
        if (nSec == 0) return false;
        std::memset(g_abPacket, 0, sizeof g_abPacket);
        int nLen = RESPONSE_PACKET_SIZE;
        if (!UsbScsiRead(hUsb, abCdb, g_abPacket, &nLen, nSec)) return false;
        PauseMs(m_nUsbPollMs);
        if (++nCount > nLimit) return false;
        if (AllNotReady(g_abPacket, RESPONSE_PACKET_SIZE)) continue;
        g_nPacketLen = nLen;
        NotifyMainWnd(WM_PROTOCOL_RECEIVE);
        // The destination id is not compared: a drive serves one host.
        return CheckPacket(g_abPacket, RESPONSE_PACKET_SIZE, PREFIX_RESPONSE, wCode);
    }
}

bool CLink::UsbReceivePacket(int hUsb, uint16_t wCode)
{
    // Bounded like the response wait, in reads and by one deadline, so a
    // module that never gets ready cannot hold the caller for ever.
    const Clock::time_point tEnd = WaitDeadline(*this, wCode);
    const int nTimeoutSec = ResponseTimeoutSec(wCode);
    const int nLimit = PollLimit(wCode);
    uint8_t abCdb[6];
    MakeCdb(abCdb, USB_OP_READ_HEADER);
    for (int nCount = 0;;) {
        if (StopRequested()) return false;
        const int nSec = SecondsLeft(*this, tEnd, nTimeoutSec);
        if (nSec == 0) return false;
        int nLen = PACKET_HEADER_SIZE;
        if (!UsbScsiRead(hUsb, abCdb, g_abPacket, &nLen, nSec)) return false;
        // Fewer bytes would leave part of the last packet's header standing in for this one.
        if (nLen != PACKET_HEADER_SIZE) return false;
        PauseMs(m_nUsbPollMs);
        if (++nCount > nLimit) return false;
        if (!AllNotReady(g_abPacket, PACKET_HEADER_SIZE)) break;
    }

    const int nLenField = GetU16(g_abPacket + 6);
    // The body would run past the packet buffer: no packet of ours is that long.
    if (nLenField > MAX_DATA_LEN) return false;
    int nBody = nLenField + 2;
    MakeCdb(abCdb, USB_OP_READ_BODY);
    // The header came in time; its body gets what is left, and at least the
    // one second a request can be given.
    const int nBodySec = std::max(1, SecondsLeft(*this, tEnd, TIMEOUT_BODY_SEC));
    if (!UsbScsiRead(hUsb, abCdb, g_abPacket + PACKET_HEADER_SIZE, &nBody, nBodySec)) return false;
    if (nBody != nLenField + 2) return false;
    if (GetU16(g_abPacket + 4) == CMD_ENVELOPE) MonitorWirePacket(WM_PROTOCOL_RECEIVE, nLenField + 10);

    if (OpenEnvelope() == 0) {
        const uint16_t wPrefix = GetU16(g_abPacket);
        if (wPrefix == PREFIX_RESPONSE)
            g_nPacketLen = RESPONSE_PACKET_SIZE;
        else if (wPrefix == PREFIX_RESPONSE_DATA)
            g_nPacketLen = GetU16(g_abPacket + 6) + 10;
        else
            return false;
        NotifyMainWnd(WM_PROTOCOL_RECEIVE);
        return CheckPacket(g_abPacket, g_nPacketLen, wPrefix, wCode);
    }
    // A malformed envelope still carries its own code at offset 4, so this fails.
    NotifyMainWnd(WM_PROTOCOL_RECEIVE);
    return CheckPacket(g_abPacket, g_nPacketLen, PREFIX_RESPONSE_DATA, wCode);
}

bool CLink::UsbReadBulk(int hUsb, uint8_t* pbyBuf, int nLen, uint8_t byParam)
{
    if (nLen < 0 || (nLen > 0 && !pbyBuf)) return false;
    // Read aside and copied only when whole: a block that comes up short must
    // not leave the caller's image half new, half stale.
    if (m_abUsbStage.size() < static_cast<size_t>(nLen)) m_abUsbStage.resize(static_cast<size_t>(nLen));
    uint8_t abCdb[6];
    if (nLen < USB_BULK_ONE_READ_LIMIT) {
        MakeCdb(abCdb, USB_OP_READ_BULK, byParam, 0);
        int nRead = nLen;
        if (!UsbScsiRead(hUsb, abCdb, m_abUsbStage.data(), &nRead, TIMEOUT_BULK_SEC) || nRead != nLen) return false;
    } else {
        for (int nOffset = 0, i = 0; nOffset < nLen; nOffset += USB_BULK_PIECE, ++i) {
            const int nPiece = nLen - nOffset < USB_BULK_PIECE ? nLen - nOffset : USB_BULK_PIECE;
            int nRead = nPiece;
            MakeCdb(abCdb, USB_OP_READ_BULK, byParam, static_cast<uint8_t>(i));
            if (!UsbScsiRead(hUsb, abCdb, m_abUsbStage.data() + nOffset, &nRead, TIMEOUT_BULK_SEC) || nRead != nPiece)
                return false;
        }
    }
    if (nLen > 0) std::memcpy(pbyBuf, m_abUsbStage.data(), static_cast<size_t>(nLen));
    return true;
}

int UsbWriteBulk(int hUsb, const uint8_t* pbyData, int nLen)
{
    if (hUsb == USB_INVALID_HANDLE || (nLen > 0 && !pbyData)) return USB_DOWNLOAD_NO_HANDLE;
    uint8_t abCdb[6];
    for (int nOffset = 0, i = 0; nOffset < nLen; nOffset += USB_BULK_PIECE, ++i) {
        const int nPiece = nLen - nOffset < USB_BULK_PIECE ? nLen - nOffset : USB_BULK_PIECE;
        MakeCdb(abCdb, USB_OP_WRITE_BULK, 0, static_cast<uint8_t>(i), static_cast<uint16_t>(nPiece));
        if (!UsbScsiWrite(hUsb, abCdb, pbyData + nOffset, nPiece, TIMEOUT_BULK_SEC))
            return USB_DOWNLOAD_REQUEST_FAILED;
    }
    return USB_DOWNLOAD_OK;
}

int UsbDownloadFirmware(int hUsb, const uint8_t* pbyImage, uint32_t dwLen)
{
    if (hUsb == USB_INVALID_HANDLE || !pbyImage) return USB_DOWNLOAD_NO_HANDLE;
    // Images tagged "VN417" at their very end take small chunks.
    const bool bTagged = dwLen >= 5 && std::memcmp(pbyImage + dwLen - 5, "VN417", 5) == 0;
    const uint32_t dwChunk = bTagged ? USB_FIRMWARE_CHUNK_VN417 : USB_FIRMWARE_CHUNK;
    const uint32_t dwFull = dwLen / dwChunk, dwRest = dwLen % dwChunk;
    uint8_t abCdb[6];
    for (uint32_t k = 0; k <= dwFull; ++k) {
        const uint32_t dwPiece = k < dwFull ? dwChunk : dwRest;
        if (dwPiece == 0) break;
        MakeCdb(abCdb, USB_OP_WRITE_FIRMWARE, 0, 0, static_cast<uint16_t>(dwPiece));
        if (!UsbScsiWrite(hUsb, abCdb, pbyImage + static_cast<size_t>(k) * dwChunk, static_cast<int>(dwPiece),
                          TIMEOUT_BULK_SEC))
            return USB_DOWNLOAD_REQUEST_FAILED;
    }
    return USB_DOWNLOAD_OK;
}
