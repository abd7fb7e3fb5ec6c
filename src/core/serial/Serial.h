// CSerial: one serial port with per-call time-outs, on POSIX termios and poll.
// Keeps the Win32 error values the protocol relies on; errno passes through
// where the platform reports the failure.
#pragma once

#include <cstddef>
#include <cstdint>

using LONG = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using WORD = uint16_t;

constexpr LONG ERROR_SUCCESS_ = 0;
constexpr LONG ERROR_INVALID_FUNCTION_ = 1;
constexpr LONG ERROR_INVALID_HANDLE_ = 6;
constexpr LONG ERROR_ALREADY_INITIALIZED_ = 1247;
constexpr LONG ERROR_TIMEOUT_ = 1460;
constexpr LONG E_INVALIDARG_ = static_cast<LONG>(0x80070057u);

constexpr DWORD SERIAL_INFINITE = 0xFFFFFFFFu;

// Event bits as the Win32 EV_ values.
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;

// Parity and stop bits as in the Win32 DCB.
constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

constexpr BYTE DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr BYTE RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2;

// The line settings we track ourselves, mirroring the DCB fields that matter.
struct SerialDcb {
    DWORD BaudRate = 9600;
    BYTE ByteSize = 8;
    BYTE Parity = NOPARITY;
    BYTE StopBits = ONESTOPBIT;
    bool fParity = false;
    bool fOutxCtsFlow = false;
    bool fOutxDsrFlow = false;
    BYTE fDtrControl = DTR_CONTROL_ENABLE;
    bool fOutX = false;
    bool fInX = false;
    BYTE fRtsControl = RTS_CONTROL_ENABLE;
};

struct SerialTimeouts {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
};

// A caller's own overlapped record. On this platform such an operation is
// tried once without waiting and the record completes at once.
struct SerialOverlapped {
    DWORD Internal = 0;      // outcome of the operation
    DWORD InternalHigh = 0;  // bytes transferred
    bool bCompleted = true;
};

class CSerial {
public:
    enum EHandshake { HANDSHAKE_OFF = 0, HANDSHAKE_HARDWARE = 1, HANDSHAKE_SOFTWARE = 2 };
    enum EReadTimeout { READ_TIMEOUT_INTERVAL = 0, READ_TIMEOUT_BLOCKING = 1 };

    CSerial();
    virtual ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    virtual LONG Open(const char* pszDevice, DWORD dwInQueue = 0, DWORD dwOutQueue = 0,
                      bool fOverlapped = true);
    virtual LONG Close();
    virtual LONG Setup(DWORD dwBaudrate, BYTE byDataBits = 8, BYTE byParity = NOPARITY,
                       BYTE byStopBits = ONESTOPBIT);
    virtual LONG SetMask(DWORD dwMask);
    virtual LONG WaitEvent(SerialOverlapped* lpOverlapped = nullptr,
                           DWORD dwTimeout = SERIAL_INFINITE);
    virtual LONG SetupHandshaking(int eHandshake);
    virtual LONG SetupReadTimeouts(int eReadTimeout);
    virtual LONG Write(const void* pData, size_t iLen, DWORD* pdwWritten = nullptr,
                       SerialOverlapped* lpOverlapped = nullptr,
                       DWORD dwTimeout = SERIAL_INFINITE);
    virtual LONG Read(void* pData, size_t iLen, DWORD* pdwRead = nullptr,
                      SerialOverlapped* lpOverlapped = nullptr, DWORD dwTimeout = SERIAL_INFINITE);
    LONG Purge();

    bool IsOpen() const { return m_hFile >= 0; }
    LONG GetLastError() const { return m_lLastError; }
    DWORD GetEventMask() const { return m_dwEventMask; }
    DWORD GetLastEvent() const { return m_eEvent; }
    const SerialDcb& GetDcb() const { return m_dcb; }
    const SerialTimeouts& GetTimeouts() const { return m_timeouts; }
    int GetHandle() const { return m_hFile; }

private:
    LONG Fail(LONG lError, const char* pszTrace);
    LONG ApplyDcb(const SerialDcb& dcb);
    void CancelIo();
    LONG WaitReadable(int nTimeoutMs, bool* pbReady);

    // Present (nonzero) only while the port is open for overlapped operation;
    // here they only record that mode, since poll() does the waiting.
    int m_hevtOverlapped = 0;
    int m_hevtOverlapped1 = 0;
    LONG m_lLastError = 0;
    int m_hFile = -1;
    DWORD m_eEvent = 0;
    DWORD m_dwEventMask = 0;

    SerialDcb m_dcb;
    SerialTimeouts m_timeouts;
};

extern CSerial g_serial;
