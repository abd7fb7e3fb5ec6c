#include "protocol/Packet.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "protocol/Envelope.h"
#include "util/LinkStop.h"
#include "protocol/PacketMonitor.h"
#include "protocol/SerialRead.h"
#include "serial/Serial.h"


CLink::CLink() : CLink(std::make_unique<CSerial>()) {}

CLink::CLink(std::unique_ptr<CSerial> pSerial) : m_pSerial(std::move(pSerial)), g_serial(*m_pSerial) {}

CLink::~CLink()
{
    if (m_hUsb != USB_INVALID_HANDLE) UsbCloseDevice(m_hUsb);
}

bool CLink::StopRequested() const
{
    return !m_bStopsHeld && (LinkStopRequested() || (m_pbStop && m_pbStop->load()));
}

// Used when an answer cannot be ours (too long for the buffer, or more than the
// caller can hold): what is still arriving must not disturb the next exchange.
void CLink::DrainSerialInput()
{
    uint8_t abScratch[1024];
    const auto tEnd = Now() + std::chrono::seconds(2);
    while (Now() < tEnd && !StopRequested()) {
        DWORD dwRead = 0;
        if (g_serial.Read(abScratch, sizeof abScratch, &dwRead, nullptr, 50) != 0 || dwRead == 0) break;
    }
    g_serial.Purge();
}

void CLink::ShowMessage(const std::string& strText, const std::string& strCaption) const
{
    if (m_messageBox) m_messageBox(strText, strCaption);
    else ShowProcessWideMessage(strText, strCaption);
}

void CLink::NotifyMainWnd(unsigned nMsg)
{
    // The monitor sits beside the front end's window, not in its place.
    MonitorPacket(nMsg);
    if (g_hMainWnd) g_hMainWnd->OnProtocolMessage(nMsg, 0, 0);
}

void CLink::BuildCommandPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst, const uint8_t* pbyParams,
                        uint16_t wLen)
{
    std::memset(g_abPacket, 0, sizeof g_abPacket);
    PutU16(g_abPacket, PREFIX_COMMAND);
    g_abPacket[2] = bySrc;
    g_abPacket[3] = byDst;
    PutU16(g_abPacket + 4, wCode);
    PutU16(g_abPacket + 6, wLen);
    // The parameter area is 16 bytes; callers never pass more.
    if (wLen != 0 && pbyParams) std::memcpy(g_abPacket + 8, pbyParams, wLen > 16 ? 16 : wLen);
    PutU16(g_abPacket + 24, PacketChecksum(g_abPacket, 24));
    g_nPacketLen = COMMAND_PACKET_SIZE;
}

void CLink::BuildDataPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst, const uint8_t* pbyData,
                     uint16_t wLen)
{
    if (wLen > MAX_DATA_LEN) wLen = MAX_DATA_LEN;
    PutU16(g_abPacket, PREFIX_COMMAND_DATA);
    g_abPacket[2] = bySrc;
    g_abPacket[3] = byDst;
    PutU16(g_abPacket + 4, wCode);
    PutU16(g_abPacket + 6, wLen);
    if (wLen != 0 && pbyData && pbyData != g_abPacket + 8) std::memmove(g_abPacket + 8, pbyData, wLen);
    PutU16(g_abPacket + 8 + wLen, PacketChecksum(g_abPacket, 8 + wLen));
    g_nPacketLen = wLen + 10;
}

bool CheckPacket(const uint8_t* pbyBuf, int nLen, uint16_t wPrefix, uint16_t wCode)
{
    if (!pbyBuf || nLen < 10 || nLen > PACKET_BUFFER_SIZE) return false;
    if (GetU16(pbyBuf) != wPrefix) return false;
    if (PacketChecksum(pbyBuf, nLen - 2) != GetU16(pbyBuf + nLen - 2)) return false;
    return GetU16(pbyBuf + 4) == wCode;
}

bool CLink::ReadExact(uint8_t* pbyDest, int nCount, unsigned uTimeoutMs)
{
    return ReadExactBy(pbyDest, nCount, Now() + std::chrono::milliseconds(uTimeoutMs));
}

bool CLink::ReadExactBy(uint8_t* pbyDest, int nCount, std::chrono::steady_clock::time_point tEnd)
{
    int nReceived = 0;
    while (nReceived < nCount) {
        // A fresh time-out per read would let a trickle hold the wait for ever.
        const auto msLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Now()).count();
        if (msLeft <= 0) return false;
        DWORD dwRead = 0;
        LONG lError = ReadSerialUnlessStopped(*this, pbyDest + nReceived, static_cast<size_t>(nCount - nReceived),
                                              &dwRead, static_cast<unsigned>(msLeft));
        m_nBytesIn += dwRead;
        if (lError != 0) return false;
        nReceived += static_cast<int>(dwRead);
    }
    return true;
}

unsigned ResponseTimeoutMs(uint16_t wCode)
{
    switch (wCode) {
    case CMD_TEST_CONNECTION: return 2000;
    case CMD_ADJUST_SENSOR: return 30000;
    default: return 5000;
    }
}

bool CLink::SendCommandPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst)
{
    (void)byDst;
    if (StopRequested()) return false;
    g_serial.Purge();
    NotifyMainWnd(WM_PROTOCOL_SEND);
    bool bWrapped = WrapEnvelope() == 0;
    if (bWrapped) MonitorWirePacket(WM_PROTOCOL_SEND, g_nPacketLen);
    if (g_serial.Write(g_abPacket, static_cast<size_t>(g_nPacketLen), nullptr, nullptr, 5000) != 0)
        return false;
    if (!bWrapped) return ReceiveResponse(wCode, bySrc);
    return ReceivePacket(wCode);
}

bool CLink::SendDataPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst)
{
    (void)bySrc;
    (void)byDst;
    if (StopRequested()) return false;
    NotifyMainWnd(WM_PROTOCOL_SEND);
    if (WrapEnvelope() == 0) MonitorWirePacket(WM_PROTOCOL_SEND, g_nPacketLen);
    if (g_serial.Write(g_abPacket, static_cast<size_t>(g_nPacketLen), nullptr, nullptr, 5000) != 0) {
        ShowMessage("Fail in sending a command packet !", "Communication Error");
        return false;
    }
    return ReceivePacket(wCode);
}

bool CLink::ReceiveResponse(uint16_t wCode, uint8_t bySrc)
{
    // One deadline for the whole wait: answers meant for other hosts do not
    // buy more time, or a busy line would keep us waiting for ever.
    const auto tEnd = Now() + std::chrono::milliseconds(ResponseTimeoutMs(wCode));
    for (;;) {
        if (!ReadExactBy(g_abPacket, RESPONSE_PACKET_SIZE, tEnd)) return false;
        g_nPacketLen = RESPONSE_PACKET_SIZE;
        NotifyMainWnd(WM_PROTOCOL_RECEIVE);
        if (!CheckPacket(g_abPacket, RESPONSE_PACKET_SIZE, PREFIX_RESPONSE, wCode)) return false;
        if (g_abPacket[3] == bySrc) return true;
        // Meant for another host on the same line: wait for ours.
    }
}

bool CLink::ReceivePacket(uint16_t wCode)
{
    // A wait given up on request is no broken connection: no message then.
    if (!ReadExact(g_abPacket, PACKET_HEADER_SIZE, 5000)) {
        if (!StopRequested()) ShowMessage("Please check connection with device", "Err");
        return false;
    }
    const int nLenField = GetU16(g_abPacket + 6);
    if (nLenField > MAX_DATA_LEN) {
        DrainSerialInput();
        return false;
    }
    if (!ReadExact(g_abPacket + PACKET_HEADER_SIZE, nLenField + 2, 5000)) {
        if (!StopRequested()) ShowMessage("Please check connection with device", "Err");
        return false;
    }
    if (GetU16(g_abPacket + 4) == CMD_ENVELOPE) MonitorWirePacket(WM_PROTOCOL_RECEIVE, nLenField + 10);
    if (OpenEnvelope() == 0) {
        const uint16_t wPrefix = GetU16(g_abPacket);
        if (wPrefix == PREFIX_RESPONSE) {
            g_nPacketLen = RESPONSE_PACKET_SIZE;
        } else if (wPrefix == PREFIX_RESPONSE_DATA) {
            g_nPacketLen = GetU16(g_abPacket + 6) + 10;
        } else {
            return false;
        }
        NotifyMainWnd(WM_PROTOCOL_RECEIVE);
        return CheckPacket(g_abPacket, g_nPacketLen, wPrefix, wCode);
    }
    NotifyMainWnd(WM_PROTOCOL_RECEIVE);
    return CheckPacket(g_abPacket, nLenField + 10, PREFIX_RESPONSE_DATA, wCode);
}

bool CLink::OpenSerialPort(const std::string& strName, int nBaudIndex)
{
    if (nBaudIndex < 0 || nBaudIndex > 7) return false;
    // On this platform the port name is the device path itself.
    if (g_serial.Open(strName.c_str(), 2048, 2048, true) != 0) return false;
    if (g_serial.Setup(BAUD_RATE_TABLE[nBaudIndex], 8, NOPARITY, ONESTOPBIT) != 0) return false;
    if (g_serial.SetMask(EV_RXCHAR) != 0) return false;
    return true;
}
