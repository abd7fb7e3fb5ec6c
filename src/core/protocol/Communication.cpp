#include "protocol/Communication.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/Percent.h"
#include "protocol/Usb.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "serial/PortList.h"
#include "serial/Serial.h"

namespace {

void SleepMs(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

uint16_t ResultCode(const CLink& link) { return GetU16(link.g_abPacket + 8); }

// Bytes a data packet really carried behind its result word. Its length field
// is what the reader went by, so nothing past it is this packet's.
int Carried(const CLink& link) { return GetU16(link.g_abPacket + 6) - 2; }

}  // namespace

CCommunication::CCommunication() = default;

CCommunication::CCommunication(std::unique_ptr<CSerial> pSerial) : CLink(std::move(pSerial)) {}

// The link closes the USB drive; the serial port closes itself.
CCommunication::~CCommunication() = default;

int CCommunication::Connect(int nMode, const std::string& strPortName, int nBaudIndex,
                            uint8_t bySrcId, uint8_t byDstId)
{
    // Closing a closed port is harmless but would leave a trace line for nothing.
    if (g_serial.IsOpen()) g_serial.Close();
    if (m_hUsb != USB_INVALID_HANDLE) {
        UsbCloseDevice(m_hUsb);
        m_hUsb = USB_INVALID_HANDLE;
    }
    m_bySrcId = bySrcId;
    m_byDstId = byDstId;
    m_nMode = nMode;
    if (nMode == COMM_MODE_SERIAL) {
        // Opening "" would only yield a puzzling "Failed to open  port!".
        if (strPortName.empty()) {
            ShowMessage("No port selected", "Quorvane");
            return 2;
        }
        if (!OpenSerialPort(strPortName, nBaudIndex)) {
            const LONG lError = g_serial.GetLastError();
            ShowMessage(PortOpenFailureText(strPortName, lError), "Quorvane");
            Disconnect();
            return 2;
        }
    } else {
        m_hUsb = UsbFindDevice(byDstId);
        if (m_hUsb == USB_INVALID_HANDLE) {
            ShowMessage(std::string("Failed to open USB port!\n") +
                            (VirtualDrive().empty() ? UsbNoModuleText() : VirtualDriveFailureText(true)),
                        "Quorvane");
            Disconnect();
            return 3;
        }
    }
    return 0;
}

void CCommunication::Disconnect()
{
    if (m_nMode == COMM_MODE_SERIAL) {
        // A port that never opened (failed Connect) needs no close and no trace line.
        if (g_serial.IsOpen()) g_serial.Close();
    } else if (m_hUsb != USB_INVALID_HANDLE) {
        UsbCloseDevice(m_hUsb);
        m_hUsb = USB_INVALID_HANDLE;
    }
}

bool CCommunication::ExchangeCommand(uint16_t wCode)
{
    if (m_nMode == COMM_MODE_USB) return UsbSendCommand(m_hUsb, wCode);
    return SendCommandPacket(wCode, m_bySrcId, m_byDstId);
}

bool CCommunication::ExchangeData(uint16_t wCode)
{
    if (m_nMode == COMM_MODE_USB) return UsbSendData(m_hUsb, wCode);
    return SendDataPacket(wCode, m_bySrcId, m_byDstId);
}

bool CCommunication::FetchData(uint16_t wCode)
{
    if (m_nMode == COMM_MODE_USB) return UsbReceivePacket(m_hUsb, wCode);
    return ReceivePacket(wCode);
}

int CCommunication::Single(uint16_t wCode, const uint8_t* pbyParams, uint16_t wLen)
{
    BuildCommandPacket(wCode, m_bySrcId, m_byDstId, pbyParams, wLen);
    if (!ExchangeCommand(wCode)) return RES_COMM_FAIL;
    return ResultCode(*this);
}

void CCommunication::Discard()
{
    if (m_nMode == COMM_MODE_SERIAL) DrainSerialInput();
}

std::vector<uint8_t>& CCommunication::Stage(int nSize)
{
    if (m_stage.size() < static_cast<size_t>(nSize)) m_stage.resize(static_cast<size_t>(nSize));
    return m_stage;
}

int CCommunication::DiscardAndFail()
{
    // A bad packet in the middle of a transfer: the module is still sending the rest.
    Discard();
    return RES_COMM_FAIL;
}

void CCommunication::Progress(int nPercent, int nKind, long long nDone, long long nTotal)
{
    m_nProgressDone = nDone;
    m_nProgressTotal = nTotal;
    if (m_hProgressWnd) m_hProgressWnd->OnProtocolMessage(WM_PROTOCOL_PROGRESS, nPercent, nKind);
}

int CCommunication::SendSimpleCommand(uint16_t wCode)
{
    BuildCommandPacket(wCode, m_bySrcId, m_byDstId, nullptr, 0);
    return ExchangeCommand(wCode) ? 1 : 0;
}

int CCommunication::TestConnection() { return Single(CMD_TEST_CONNECTION); }
int CCommunication::EnterStandby() { return Single(CMD_ENTER_STANDBY); }
int CCommunication::AdjustSensor() { return Single(CMD_ADJUST_SENSOR); }

int CCommunication::GetImage()
{
    if (!SendSimpleCommand(CMD_GET_IMAGE)) return RES_COMM_FAIL;
    return ResultCode(*this);
}

int CCommunication::FingerDetect(int* pnPresent)
{
    if (!SendSimpleCommand(CMD_FINGER_DETECT)) return RES_COMM_FAIL;
    int nResult = ResultCode(*this);
    if (nResult) return nResult;
    if (pnPresent) *pnPresent = g_abPacket[10];
    return 0;
}

int CCommunication::SetParam(uint8_t byType, uint32_t dwValue)
{
    uint8_t ab[5] = {byType};
    PutU32(ab + 1, dwValue);
    return Single(CMD_SET_PARAM, ab, 5);
}

int CCommunication::GetParam(uint8_t byType, uint32_t* pdwValue)
{
    int nResult = Single(CMD_GET_PARAM, &byType, 1);
    if (nResult) return nResult;
    if (pdwValue) *pdwValue = GetU32(g_abPacket + 10);
    return 0;
}

int CCommunication::SetModuleSN(const uint8_t* pbySN)
{
    if (!pbySN) return RES_INVALID_PARAMETER;
    uint8_t ab[2];
    PutU16(ab, 16);
    int nResult = Single(CMD_SET_MODULE_SN, ab, 2);
    if (nResult) return nResult;
    SleepMs(10);
    BuildDataPacket(CMD_SET_MODULE_SN, m_bySrcId, m_byDstId, pbySN, 16);
    if (!ExchangeData(CMD_SET_MODULE_SN)) return RES_COMM_FAIL;
    return ResultCode(*this);
}

int CCommunication::GetModuleSN(uint8_t* pbySN)
{
    int nResult = Single(CMD_GET_MODULE_SN);
    if (nResult) return nResult;
    if (!FetchData(CMD_GET_MODULE_SN)) return RES_COMM_FAIL;
    nResult = ResultCode(*this);
    if (nResult) return nResult;
    if (Carried(*this) < 16) return RES_COMM_FAIL;
    if (pbySN) std::memcpy(pbySN, g_abPacket + 10, 16);
    return 0;
}

int CCommunication::DownFirmware(const uint8_t* pbyImage, uint32_t dwSize)
{
    if (!pbyImage && dwSize) return RES_INVALID_PARAMETER;
    uint8_t ab[4];
    PutU32(ab, dwSize);
    int nResult = Single(CMD_DOWN_FIRMWARE, ab, 4);
    if (nResult) return nResult;
    if (m_nMode == COMM_MODE_USB) return UsbDownloadFirmware(m_hUsb, pbyImage, dwSize) ? RES_COMM_FAIL : 0;

    const uint32_t c = dwSize / FIRMWARE_CHUNK, r = dwSize % FIRMWARE_CHUNK;
    for (uint32_t k = 0; k < c; ++k) {
        BuildDataPacket(CMD_DOWN_FIRMWARE, m_bySrcId, m_byDstId, pbyImage + FIRMWARE_CHUNK * k,
                        FIRMWARE_CHUNK);
        if (!ExchangeData(CMD_DOWN_FIRMWARE)) return RES_COMM_FAIL;
        if ((nResult = ResultCode(*this))) return nResult;
        Progress(TransferPercent((k + 1) * uint64_t{FIRMWARE_CHUNK}, dwSize), PROGRESS_KIND_FIRMWARE, (k + 1) * 512LL, dwSize);
        SleepMs(6);
    }
    if (r) {
        BuildDataPacket(CMD_DOWN_FIRMWARE, m_bySrcId, m_byDstId, pbyImage + FIRMWARE_CHUNK * c,
                        static_cast<uint16_t>(r));
        if (!ExchangeData(CMD_DOWN_FIRMWARE)) return RES_COMM_FAIL;
        if ((nResult = ResultCode(*this))) return nResult;
        Progress(TransferPercent(uint64_t{c} * FIRMWARE_CHUNK + r, dwSize), PROGRESS_KIND_FIRMWARE, dwSize, dwSize);
    }
    return 0;
}

int CCommunication::UpImage(uint8_t byType, uint8_t* pbyImage, int* pnWidth, int* pnHeight,
                            int nCapacity)
{
    int nResult = Single(CMD_UP_IMAGE, &byType, 1);
    if (nResult) return nResult;
    const int w = GetU16(g_abPacket + 10), h = GetU16(g_abPacket + 12);
    const int64_t llSize = static_cast<int64_t>(w) * h;
    // No pixels is no image, whatever the result word says.
    if (llSize == 0) return RES_COMM_FAIL;
    if (!pbyImage || llSize > nCapacity) {
        // More than the destination holds: refuse rather than overrun it.
        Discard();
        return RES_COMM_FAIL;
    }
    const int nSize = static_cast<int>(llSize);
    if (m_nMode == COMM_MODE_USB) {
        if (!UsbReadBulk(m_hUsb, pbyImage, nSize, byType)) return RES_COMM_FAIL;
    } else {
        // Gathered aside: a transfer that breaks off leaves the caller's image as it was.
        std::vector<uint8_t>& stage = Stage(nSize);
        // Each data packet: result word, chunk number, then the pixels.
        auto take = [&](int nOffset, int n) {
            if (!FetchData(CMD_UP_IMAGE)) return DiscardAndFail();
            if ((nResult = ResultCode(*this))) return nResult;
            if (Carried(*this) < 2 + n) return DiscardAndFail();
            std::memcpy(stage.data() + nOffset, g_abPacket + 12, static_cast<size_t>(n));
            return 0;
        };
        const int c = nSize / IMAGE_CHUNK, r = nSize % IMAGE_CHUNK;
        for (int k = 0; k < c; ++k) {
            if ((nResult = take(IMAGE_CHUNK * k, IMAGE_CHUNK))) return nResult;
            Progress(static_cast<int>((k + 1) * 49600LL / nSize), PROGRESS_KIND_UP_IMAGE, (k + 1) * 496LL, nSize);
        }
        if (r) {
            if ((nResult = take(IMAGE_CHUNK * c, r))) return nResult;
            Progress(static_cast<int>((c * IMAGE_CHUNK + r) * 100LL / nSize), PROGRESS_KIND_UP_IMAGE, nSize, nSize);
        }
        if (nSize > 0) std::memcpy(pbyImage, stage.data(), static_cast<size_t>(nSize));
    }
    if (pnWidth) *pnWidth = w;
    if (pnHeight) *pnHeight = h;
    return 0;
}

int CCommunication::DownImage(const uint8_t* pbyImage, int nWidth, int nHeight)
{
    // The packet carries 16-bit sizes; anything else cannot be sent faithfully.
    if (nWidth < 0 || nHeight < 0 || nWidth > 0xFFFF || nHeight > 0xFFFF) return RES_INVALID_PARAMETER;
    const int64_t llSize = static_cast<int64_t>(nWidth) * nHeight;
    if (llSize > 0 && !pbyImage) return RES_INVALID_PARAMETER;
    if (llSize > INT32_MAX) return RES_INVALID_PARAMETER;
    uint8_t ab[4];
    PutU16(ab, static_cast<uint16_t>(nWidth));
    PutU16(ab + 2, static_cast<uint16_t>(nHeight));
    int nResult = Single(CMD_DOWN_IMAGE, ab, 4);
    if (nResult) return nResult;
    const int nSize = static_cast<int>(llSize);
    if (m_nMode == COMM_MODE_USB) return UsbWriteBulk(m_hUsb, pbyImage, nSize) ? RES_COMM_FAIL : 0;

    const int c = nSize / IMAGE_CHUNK, r = nSize % IMAGE_CHUNK;
    for (int k = 0; k < c; ++k) {
        PutU16(g_abPacket + 8, static_cast<uint16_t>(k));
        std::memcpy(g_abPacket + 10, pbyImage + IMAGE_CHUNK * k, IMAGE_CHUNK);
        BuildDataPacket(CMD_DOWN_IMAGE, m_bySrcId, m_byDstId, g_abPacket + 8, IMAGE_CHUNK + 2);
        if (!ExchangeData(CMD_DOWN_IMAGE)) return RES_COMM_FAIL;
        if ((nResult = ResultCode(*this))) return nResult;
        Progress(static_cast<int>((k + 1) * 49600LL / nSize), PROGRESS_KIND_DOWN_IMAGE, (k + 1) * 496LL, nSize);
        SleepMs(6);
    }
    if (r) {
        PutU16(g_abPacket + 8, static_cast<uint16_t>(c));
        std::memcpy(g_abPacket + 10, pbyImage + IMAGE_CHUNK * c, static_cast<size_t>(r));
        BuildDataPacket(CMD_DOWN_IMAGE, m_bySrcId, m_byDstId, g_abPacket + 8,
                        static_cast<uint16_t>(r + 2));
        if (!ExchangeData(CMD_DOWN_IMAGE)) return RES_COMM_FAIL;
        if ((nResult = ResultCode(*this))) return nResult;
        Progress(static_cast<int>((c * IMAGE_CHUNK + r) * 100LL / nSize), PROGRESS_KIND_DOWN_IMAGE, nSize, nSize);
    }
    return 0;
}

int CCommunication::LedControl(uint16_t wLedCode)
{
    uint8_t ab[2];
    PutU16(ab, wLedCode);
    return Single(CMD_LED_CONTROL, ab, 2);
}

namespace {
// Two 16-bit parameters, the common layout of the store commands.
void Pair(uint8_t* ab, uint16_t a, uint16_t b)
{
    PutU16(ab, a);
    PutU16(ab + 2, b);
}
}  // namespace

int CCommunication::StoreTemplate(uint16_t wId, uint16_t wRamBuf, int* pnDupId)
{
    uint8_t ab[4];
    Pair(ab, wId, wRamBuf);
    int nResult = Single(CMD_STORE_TEMPLATE, ab, 4);
    if (nResult == RES_DUPLICATED_ID && pnDupId) *pnDupId = GetU16(g_abPacket + 10);
    return nResult;
}

int CCommunication::LoadTemplate(uint16_t wId, uint16_t wRamBuf)
{
    uint8_t ab[4];
    Pair(ab, wId, wRamBuf);
    return Single(CMD_LOAD_TEMPLATE, ab, 4);
}

int CCommunication::UpTemplate(uint16_t wRamBuf, uint8_t* pbyTemplate, int* pnSize, int nCapacity)
{
    uint8_t ab[2];
    PutU16(ab, wRamBuf);
    int nResult = Single(CMD_UP_TEMPLATE, ab, 2);
    if (nResult) return nResult;
    const int s = GetU16(g_abPacket + 10);
    if (!pbyTemplate || s > nCapacity) {
        Discard();
        return RES_COMM_FAIL;
    }
    // Gathered aside: a transfer that breaks off leaves the caller's template as it was.
    std::vector<uint8_t>& stage = Stage(s);
    // One packet below the limit, chunks of TEMPLATE_CHUNK from it.
    const int nPacket = s < TEMPLATE_ONE_PACKET_LIMIT ? s : TEMPLATE_CHUNK;
    int nDone = 0;
    do {
        if (!FetchData(CMD_UP_TEMPLATE)) return DiscardAndFail();
        if ((nResult = ResultCode(*this))) return nResult;
        const int n = s - nDone > nPacket ? nPacket : s - nDone;
        if (Carried(*this) < n) return DiscardAndFail();
        // An empty template has no stage to copy into.
        if (n > 0) std::memcpy(stage.data() + nDone, g_abPacket + 10, static_cast<size_t>(n));
        nDone += n;
    } while (nDone < s);
    if (s > 0) std::memcpy(pbyTemplate, stage.data(), static_cast<size_t>(s));
    if (pnSize) *pnSize = s;
    return 0;
}

int CCommunication::DownTemplate(uint16_t wRamBuf, const uint8_t* pbyTemplate, int nSize)
{
    // The parameter s + 4 must fit its 16-bit field.
    if (nSize < 0 || nSize > 0xFFFF - 4 || (nSize > 0 && !pbyTemplate)) return RES_INVALID_PARAMETER;
    uint8_t ab[2];
    PutU16(ab, static_cast<uint16_t>(nSize < TEMPLATE_ONE_PACKET_LIMIT ? nSize + 2 : nSize + 4));
    int nResult = Single(CMD_DOWN_TEMPLATE, ab, 2);
    if (nResult) return nResult;
    SleepMs(10);
    if (nSize < TEMPLATE_ONE_PACKET_LIMIT) {
        PutU16(g_abPacket + 8, wRamBuf);
        if (nSize) std::memcpy(g_abPacket + 10, pbyTemplate, static_cast<size_t>(nSize));
        BuildDataPacket(CMD_DOWN_TEMPLATE, m_bySrcId, m_byDstId, g_abPacket + 8,
                        static_cast<uint16_t>(nSize + 2));
        if (!ExchangeData(CMD_DOWN_TEMPLATE)) return RES_COMM_FAIL;
        return ResultCode(*this);
    }
    int nDone = 0;
    // The module expects every chunk, so all go; but a refused one must not
    // pass for a stored template because the last was taken.
    int nRefused = 0;
    for (uint16_t k = 0; nDone < nSize; ++k) {
        if (k > 0 && !nRefused) nRefused = ResultCode(*this);
        const int n = nSize - nDone > TEMPLATE_CHUNK ? TEMPLATE_CHUNK : nSize - nDone;
        PutU16(g_abPacket + 8, wRamBuf);
        PutU16(g_abPacket + 10, k);
        std::memcpy(g_abPacket + 12, pbyTemplate + nDone, static_cast<size_t>(n));
        BuildDataPacket(CMD_DOWN_TEMPLATE, m_bySrcId, m_byDstId, g_abPacket + 8,
                        static_cast<uint16_t>(n + 4));
        if (!ExchangeData(CMD_DOWN_TEMPLATE)) return RES_COMM_FAIL;
        nDone += n;
    }
    const int nLast = ResultCode(*this);
    return nLast ? nLast : nRefused;
}

int CCommunication::DeleteTemplate(uint16_t wFirst, uint16_t wLast)
{
    uint8_t ab[4];
    Pair(ab, wFirst, wLast);
    return Single(CMD_DELETE_TEMPLATE, ab, 4);
}

int CCommunication::GetEmptyId(uint16_t wFirst, uint16_t wLast, int* pnId)
{
    uint8_t ab[4];
    Pair(ab, wFirst, wLast);
    int nResult = Single(CMD_GET_EMPTY_ID, ab, 4);
    if (nResult) return nResult;
    if (pnId) *pnId = GetU16(g_abPacket + 10);
    return 0;
}

int CCommunication::GetStatus(uint16_t wId, int* pnOccupied)
{
    uint8_t ab[2];
    PutU16(ab, wId);
    int nResult = Single(CMD_GET_STATUS, ab, 2);
    if (nResult) return nResult;
    if (pnOccupied) *pnOccupied = g_abPacket[10];
    return 0;
}

int CCommunication::GetBrokenId(uint16_t wFirst, uint16_t wLast, int* pnCount, int* pnFirstBroken)
{
    uint8_t ab[4];
    Pair(ab, wFirst, wLast);
    int nResult = Single(CMD_GET_BROKEN_ID, ab, 4);
    if (nResult) return nResult;
    if (pnCount) *pnCount = GetU16(g_abPacket + 10);
    if (pnFirstBroken) *pnFirstBroken = GetU16(g_abPacket + 12);
    return 0;
}

int CCommunication::GetEnrollCount(uint16_t wFirst, uint16_t wLast, int* pnCount)
{
    uint8_t ab[4];
    Pair(ab, wFirst, wLast);
    int nResult = Single(CMD_GET_ENROLL_COUNT, ab, 4);
    if (nResult) return nResult;
    if (pnCount) *pnCount = GetU16(g_abPacket + 10);
    return 0;
}

int CCommunication::GetEnrolledIdList(int* pnCount, int* pnIds, int nMaxIds)
{
    int nResult = Single(CMD_GET_ENROLLED_ID_LIST);
    if (nResult) return nResult;
    int s = GetU16(g_abPacket + 10);
    if (!FetchData(CMD_GET_ENROLLED_ID_LIST)) return RES_COMM_FAIL;
    if ((nResult = ResultCode(*this))) return nResult;
    // A bitmap shorter than announced would drop the slots it no longer
    // reaches, and a backup built on it would miss them without a word.
    const int nCarried = GetU16(g_abPacket + 6) - 2;
    if (s > nCarried) return RES_COMM_FAIL;
    std::vector<uint8_t> bitmap(g_abPacket + 10, g_abPacket + 10 + s);

    int nCount = 0;
    for (int i = 1; i < 8 * s; ++i) {
        if (bitmap[static_cast<size_t>(i / 8)] & (1u << (i % 8))) {
            if (nCount >= nMaxIds) break;
            if (pnIds) pnIds[nCount] = i;
            ++nCount;
        }
        if (i >= g_nFpCount) break;
    }
    if (pnCount) *pnCount = nCount;
    return 0;
}

int CCommunication::Generate(uint16_t wRamBuf)
{
    uint8_t ab[2];
    PutU16(ab, wRamBuf);
    return Single(CMD_GENERATE, ab, 2);
}

int CCommunication::Merge(uint16_t wRamBuf, uint8_t byCount)
{
    uint8_t ab[3];
    PutU16(ab, wRamBuf);
    ab[2] = byCount;
    return Single(CMD_MERGE, ab, 3);
}

int CCommunication::Match(uint16_t wRamBufA, uint16_t wRamBufB, int* pnResult)
{
    uint8_t ab[4];
    Pair(ab, wRamBufA, wRamBufB);
    int nResult = Single(CMD_MATCH, ab, 4);
    if (nResult) return nResult;
    if (pnResult) *pnResult = g_abPacket[10];
    return 0;
}

int CCommunication::Search(uint16_t wRamBuf, uint16_t wFirst, uint16_t wLast, int* pnId, int* pnLearn)
{
    uint8_t ab[6];
    PutU16(ab, wRamBuf);
    Pair(ab + 2, wFirst, wLast);
    int nResult = Single(CMD_SEARCH, ab, 6);
    if (nResult) return nResult;
    if (pnId) *pnId = GetU16(g_abPacket + 10);
    if (pnLearn) *pnLearn = g_abPacket[12];
    return 0;
}

int CCommunication::Verify(uint16_t wId, uint16_t wRamBuf, int* pnLearn)
{
    uint8_t ab[4];
    Pair(ab, wId, wRamBuf);
    BuildCommandPacket(CMD_VERIFY, m_bySrcId, m_byDstId, ab, 4);
    if (!ExchangeCommand(CMD_VERIFY)) return RES_COMM_FAIL;
    if (pnLearn) *pnLearn = g_abPacket[12];
    return ResultCode(*this);
}

int CCommunication::SetRtc(const uint8_t* pbyRecord)
{
    if (!pbyRecord) return RES_INVALID_PARAMETER;
    return Single(CMD_SET_RTC, pbyRecord, 8);
}

int CCommunication::GetRtc(uint8_t* pbyRecord)
{
    if (!pbyRecord) return RES_INVALID_PARAMETER;
    int nResult = Single(CMD_GET_RTC);
    if (nResult) return nResult;
    std::memcpy(pbyRecord, g_abPacket + 10, 8);
    return 0;
}

int CCommunication::GetModuleKey(uint8_t* pbyPart1, uint8_t* pbyPart2, int* pnLen)
{
    if (!pbyPart1 || !pbyPart2 || !pnLen) return RES_INVALID_PARAMETER;
    int nResult = Single(CMD_GET_MODULE_KEY);
    if (nResult) return nResult;
    if (GetU16(g_abPacket + 10) != 128) return RES_INVALID_PARAMETER;
    if (!FetchData(CMD_GET_MODULE_KEY)) return RES_COMM_FAIL;
    if ((nResult = ResultCode(*this))) return nResult;
    // The result word and 128 key bytes; anything else is not a key.
    const int nCarried = GetU16(g_abPacket + 6) - 2;
    if (nCarried != 128) {
        *pnLen = nCarried < 0 ? 0 : nCarried;
        return RES_INVALID_PARAMETER;
    }
    std::memcpy(pbyPart1, g_abPacket + 10, 64);
    std::memcpy(pbyPart2, g_abPacket + 74, 64);
    *pnLen = 64;
    return 0;
}

int CCommunication::SetHostKey(const uint8_t* pbyPart1, const uint8_t* pbyPart2, int nLen)
{
    if (!pbyPart1 || !pbyPart2 || nLen != 64) return RES_INVALID_PARAMETER;
    uint8_t ab[2];
    PutU16(ab, 130);
    int nResult = Single(CMD_SET_HOST_KEY, ab, 2);
    if (nResult) return nResult;
    SleepMs(10);
    std::memcpy(g_abPacket + 8, pbyPart1, 64);
    std::memcpy(g_abPacket + 72, pbyPart2, 64);
    BuildDataPacket(CMD_SET_HOST_KEY, m_bySrcId, m_byDstId, g_abPacket + 8, 128);
    if (!ExchangeData(CMD_SET_HOST_KEY)) return RES_COMM_FAIL;
    return ResultCode(*this);
}
