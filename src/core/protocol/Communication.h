// CCommunication: one operation per module command over the serial or USB link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Packet.h"
#include "protocol/Protocol.h"

constexpr int COMM_MODE_SERIAL = 0;
constexpr int COMM_MODE_USB = 1;

// One connection: the link state it owns (CLink) and the module's commands over it.
class CCommunication : public CLink {
public:
    CCommunication();
    explicit CCommunication(std::unique_ptr<CSerial> pSerial);
    virtual ~CCommunication();

    // 0 when the link is open, 2 when the serial port fails, 3 when no USB module is found.
    int Connect(int nMode, const std::string& strPortName, int nBaudIndex, uint8_t bySrcId,
                uint8_t byDstId);
    void Disconnect();
    void SetProgressWindow(IProtocolWindow* pWnd) { m_hProgressWnd = pWnd; }

    // 1 when the exchange worked (result code left in g_abPacket), 0 when it failed.
    int SendSimpleCommand(uint16_t wCode);

    int TestConnection();
    int SetParam(uint8_t byType, uint32_t dwValue);
    int GetParam(uint8_t byType, uint32_t* pdwValue);
    int SetModuleSN(const uint8_t* pbySN);  // 16 bytes
    int GetModuleSN(uint8_t* pbySN);        // 16 bytes
    int EnterStandby();
    int DownFirmware(const uint8_t* pbyImage, uint32_t dwSize);
    int GetImage();
    int FingerDetect(int* pnPresent);
    // nCapacity: bytes the destination holds; a larger announced image is refused.
    int UpImage(uint8_t byType, uint8_t* pbyImage, int* pnWidth, int* pnHeight, int nCapacity);
    int DownImage(const uint8_t* pbyImage, int nWidth, int nHeight);
    int LedControl(uint16_t wLedCode);
    int AdjustSensor();
    int StoreTemplate(uint16_t wId, uint16_t wRamBuf, int* pnDupId);
    int LoadTemplate(uint16_t wId, uint16_t wRamBuf);
    // nCapacity: bytes the destination holds; a larger announced template is refused.
    int UpTemplate(uint16_t wRamBuf, uint8_t* pbyTemplate, int* pnSize, int nCapacity);
    int DownTemplate(uint16_t wRamBuf, const uint8_t* pbyTemplate, int nSize);
    int DeleteTemplate(uint16_t wFirst, uint16_t wLast);
    int GetEmptyId(uint16_t wFirst, uint16_t wLast, int* pnId);
    int GetStatus(uint16_t wId, int* pnOccupied);
    int GetBrokenId(uint16_t wFirst, uint16_t wLast, int* pnCount, int* pnFirstBroken);
    int GetEnrollCount(uint16_t wFirst, uint16_t wLast, int* pnCount);
    // Writes at most nMaxIds entries.
    int GetEnrolledIdList(int* pnCount, int* pnIds, int nMaxIds);
    int Generate(uint16_t wRamBuf);
    int Merge(uint16_t wRamBuf, uint8_t byCount);
    int Match(uint16_t wRamBufA, uint16_t wRamBufB, int* pnResult);
    int Search(uint16_t wRamBuf, uint16_t wFirst, uint16_t wLast, int* pnId, int* pnLearn);
    int Verify(uint16_t wId, uint16_t wRamBuf, int* pnLearn);
    int SetRtc(const uint8_t* pbyRecord);  // 8 bytes
    int GetRtc(uint8_t* pbyRecord);        // 8 bytes
    // *pnLen: 64, the size of each part. A key packet of the wrong size returns
    // RES_INVALID_PARAMETER with *pnLen the number of key bytes it carried.
    int GetModuleKey(uint8_t* pbyPart1, uint8_t* pbyPart2, int* pnLen);
    int SetHostKey(const uint8_t* pbyPart1, const uint8_t* pbyPart2, int nLen);

    int m_nMode = COMM_MODE_SERIAL;
    uint8_t m_bySrcId = 0;
    uint8_t m_byDstId = 0;
    IProtocolWindow* m_hProgressWnd = nullptr;
    // Template capacity in force (500 or 3000); bounds the enrolled-ID list.
    // The stored value holds until the dialog (or the CLI) sets one.
    int g_nFpCount = 20;
    // Payload bytes of the transfer the last progress message was about: moved so far, and in all.
    long long m_nProgressDone = 0;
    long long m_nProgressTotal = 0;

private:
    bool ExchangeCommand(uint16_t wCode);
    bool ExchangeData(uint16_t wCode);
    bool FetchData(uint16_t wCode);
    // Builds and exchanges a command packet; the result code, or 2.
    int Single(uint16_t wCode, const uint8_t* pbyParams = nullptr, uint16_t wLen = 0);
    // After a refused data phase: drop what the module still sends.
    void Discard();
    int DiscardAndFail();
    // A buffer of at least nSize bytes where an upload is gathered until it is whole.
    std::vector<uint8_t>& Stage(int nSize);
    std::vector<uint8_t> m_stage;
    void Progress(int nPercent, int nKind, long long nDone, long long nTotal);
};
