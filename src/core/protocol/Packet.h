// The one packet buffer and the serial exchange over it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/Protocol.h"

extern uint8_t g_abPacket[PACKET_BUFFER_SIZE];
extern int g_nPacketLen;

// Receiver of the protocol's notifications (the main window in the dialog).
class IProtocolWindow {
public:
    virtual ~IProtocolWindow() = default;
    virtual void OnProtocolMessage(unsigned nMsg, int wParam, int lParam) = 0;
};

// Target of WM_PROTOCOL_SEND and WM_PROTOCOL_RECEIVE; may be null.
extern IProtocolWindow* g_hMainWnd;

// How the exchange shows its warnings (text, caption). The dialog and the CLI
// install their own; the default writes to stderr.
using ProtocolMessageBox = std::function<void(const std::string& strText, const std::string& strCaption)>;
void SetProtocolMessageBox(ProtocolMessageBox fn);
void ShowProtocolMessage(const std::string& strText, const std::string& strCaption);

void BuildCommandPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst, const uint8_t* pbyParams,
                        uint16_t wLen);
void BuildDataPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst, const uint8_t* pbyData,
                     uint16_t wLen);
bool CheckPacket(const uint8_t* pbyBuf, int nLen, uint16_t wPrefix, uint16_t wCode);
bool ReadExact(uint8_t* pbyDest, int nCount, unsigned uTimeoutMs);
bool SendCommandPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst);
bool SendDataPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst);
bool ReceiveResponse(uint16_t wCode, uint8_t bySrc);
bool ReceivePacket(uint16_t wCode);
bool OpenSerialPort(const std::string& strName, int nBaudIndex);

// Response time-out for a command code: the test is short, calibration long.
unsigned ResponseTimeoutMs(uint16_t wCode);

// Reads and drops what still arrives on the line until it goes quiet, then purges.
void DrainSerialInput();

// Sends a notification to the main window if one is set.
void NotifyMainWnd(unsigned nMsg);
