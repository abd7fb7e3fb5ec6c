// The packet exchange of one connection: its packet buffer, its port or USB
// drive, its envelope and keys, and the window it notifies.
#pragma once

#include "util/LinkStop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypt/Rsa.h"
#include "util/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/Usb.h"

class CSerial;

// Receiver of the protocol's notifications (the main window in the dialog).
class IProtocolWindow {
public:
    virtual ~IProtocolWindow() = default;
    virtual void OnProtocolMessage(unsigned nMsg, int wParam, int lParam) = 0;
};

bool CheckPacket(const uint8_t* pbyBuf, int nLen, uint16_t wPrefix, uint16_t wCode);

// Response time-out for a command code: the test is short, calibration long.
unsigned ResponseTimeoutMs(uint16_t wCode);

// Everything one link to one module holds. Nothing here is shared between
// links, so each may run on a thread of its own. The g_ names are the ones
// this state has always gone by, kept so the exchange reads as it always did.
class CLink {
    // Held apart so this header stays free of the platform's serial headers;
    // first, so it is there before g_serial refers to it.
    std::unique_ptr<CSerial> m_pSerial;

public:
    CLink();
    // Over a port object of the caller's (a scripted line, for fuzzing).
    explicit CLink(std::unique_ptr<CSerial> pSerial);
    virtual ~CLink();
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;

    uint8_t g_abPacket[PACKET_BUFFER_SIZE] = {};
    int g_nPacketLen = 0;
    // Bytes that came in on the port, garbage included: a failed exchange with
    // some is a line at the wrong rate, with none a line where nobody answers.
    unsigned long long m_nBytesIn = 0;
    CSerial& g_serial;
    int m_hUsb = USB_INVALID_HANDLE;

    uint8_t g_bEnvelopeOn = 0;
    uint8_t g_abHostKeyN[64] = {};
    uint8_t g_abHostKeyE[64] = {};
    uint8_t g_abHostKeyD[64] = {};
    uint8_t g_abModuleKeyN[64] = {};
    uint8_t g_abModuleKeyE[64] = {};
    // The loaded host key with its primes, used while it is the one in the buffers.
    CRsaPrivateKey m_hostPrivate;

    // Target of WM_PROTOCOL_SEND and WM_PROTOCOL_RECEIVE; may be null.
    IProtocolWindow* g_hMainWnd = nullptr;

    // Set when an incoming envelope went to the trace, so the packet the receive
    // notification then shows is marked as what came out of it.
    bool g_bOpenedNext = false;

    // Where this link's warnings go; unset (the default), the process-wide box.
    void SetMessageBox(ProtocolMessageBox fn) { m_messageBox = std::move(fn); }
    const ProtocolMessageBox& MessageBox() const { return m_messageBox; }
    void ShowMessage(const std::string& strText, const std::string& strCaption) const;

    // A stop request of this link's own owner, looked at with the process-wide
    // one by every wait; null for none. Must outlive the waits.
    void SetStopFlag(const std::atomic<bool>* pbStop) { m_pbStop = pbStop; }
    bool StopRequested() const;
    // While held, the waits ignore stop requests (each is still bounded): for
    // the exchanges that undo what a stopped operation changed on the module.
    void HoldStops(bool bHold)
    {
        m_bStopsHeld = bHold;
        link_stop_detail::HoldOnThisThread(bHold);
    }

    void BuildCommandPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst, const uint8_t* pbyParams,
                            uint16_t wLen);
    void BuildDataPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst, const uint8_t* pbyData,
                         uint16_t wLen);
    // nCount bytes, all of them by the time-out counted from the call (or by
    // tEnd), however slowly they come.
    bool ReadExact(uint8_t* pbyDest, int nCount, unsigned uTimeoutMs);
    bool ReadExactBy(uint8_t* pbyDest, int nCount, std::chrono::steady_clock::time_point tEnd);
    bool SendCommandPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst);
    bool SendDataPacket(uint16_t wCode, uint8_t bySrc, uint8_t byDst);
    bool ReceiveResponse(uint16_t wCode, uint8_t bySrc);
    bool ReceivePacket(uint16_t wCode);
    bool OpenSerialPort(const std::string& strName, int nBaudIndex);
    // Reads and drops what still arrives on the line until it goes quiet, then purges.
    void DrainSerialInput();
    // Sends a notification to the main window if one is set.
    void NotifyMainWnd(unsigned nMsg);

    // The clock every wait of this link reads: the steady clock unless one is
    // given (a fuzz target's, moved on by its scripted port as bytes arrive).
    void SetClock(std::function<std::chrono::steady_clock::time_point()> fnNow) { m_fnNow = std::move(fnNow); }
    std::chrono::steady_clock::time_point Now() const { return m_fnNow ? m_fnNow() : std::chrono::steady_clock::now(); }

    // The envelope over g_abPacket and g_nPacketLen (Envelope.h says how).
    void SetEnvelopeOn(bool bOn) { g_bEnvelopeOn = bOn ? 1 : 0; }
    bool IsEnvelopeOn() const { return g_bEnvelopeOn != 0; }
    // 0 when the packet in g_abPacket was replaced by its envelope, 1 when left
    // plain: envelope off, code 0x0001, 0x3300 or 0x3301, a prefix other than
    // 0xAA55 / 0xA55A, a module key that cannot encipher, or a packet whose
    // envelope would not fit the buffer.
    int WrapEnvelope();
    // 0 when g_abPacket holds no envelope (untouched) or it was opened in place,
    // 1 when malformed (untouched then). Never reads or writes past the buffer.
    int OpenEnvelope();

    // The packet monitor (PacketMonitor.h): at WM_PROTOCOL_SEND or
    // WM_PROTOCOL_RECEIVE, the packet in g_abPacket as the notification sees it.
    void MonitorPacket(unsigned nMsg);
    // An envelope as it crossed the wire: after wrapping (nMsg WM_PROTOCOL_SEND),
    // or before opening (WM_PROTOCOL_RECEIVE); nLen bytes of g_abPacket.
    void MonitorWirePacket(unsigned nMsg, int nLen);

    // This link's USB transport reaches only the virtual drive at strAddress
    // ("tcp:127.0.0.1:PORT" or a socket path); empty, the drives the tools
    // find (QUORVANE_VIRTUAL_USB, else the system's and the simulators').
    void SetVirtualDrive(const std::string& strAddress) { m_strVirtualDrive = strAddress; }
    const std::string& VirtualDrive() const { return m_strVirtualDrive; }

    // The USB drive's transport (Usb.h) over this link's packet buffer.
    // Finds the module answering for this destination id; the handle or
    // USB_INVALID_HANDLE. Drives that did not answer are closed again.
    int UsbFindDevice(uint8_t byDstId);
    bool UsbSendCommand(int hUsb, uint16_t wCode);
    bool UsbSendData(int hUsb, uint16_t wCode);
    bool UsbReceiveResponse(int hUsb, uint16_t wCode);
    bool UsbReceivePacket(int hUsb, uint16_t wCode);
    bool UsbReadBulk(int hUsb, uint8_t* pbyBuf, int nLen, uint8_t byParam);
    // The pause after each read of a USB wait (USB_POLL_INTERVAL_MS); the
    // waits stay bounded by their poll limit and deadline without it.
    void SetUsbPollInterval(int nMs) { m_nUsbPollMs = nMs > 0 ? nMs : 0; }

private:
    ProtocolMessageBox m_messageBox;
    std::string m_strVirtualDrive;
    const std::atomic<bool>* m_pbStop = nullptr;
    bool m_bStopsHeld = false;
    std::vector<uint8_t> m_abUsbStage;
    std::function<std::chrono::steady_clock::time_point()> m_fnNow;
    int m_nUsbPollMs = USB_POLL_INTERVAL_MS;
};

// While one lives, what the layers below a link (the drive scan) show on this
// thread goes to that link's target: they know nothing of links.
class CLinkMessageScope {
public:
    explicit CLinkMessageScope(const CLink& link) : m_scope(&link.MessageBox()) {}

private:
    CMessageScope m_scope;
};
