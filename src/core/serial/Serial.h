// CSerial: one serial port with per-call time-outs. One back end per OS
// (SerialPosix.cpp on termios and poll, SerialWin32.cpp on the comm API); the
// errors are Win32 values, or the platform's own where it reports the failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SerialPlatform.h"  // LONG, DWORD, handles, EV_ and DCB constants of this OS

constexpr LONG ERROR_SUCCESS_ = 0;
constexpr LONG ERROR_INVALID_FUNCTION_ = 1;
constexpr LONG ERROR_INVALID_HANDLE_ = 6;
constexpr LONG ERROR_ALREADY_INITIALIZED_ = 1247;
constexpr LONG ERROR_TIMEOUT_ = 1460;
constexpr LONG E_INVALIDARG_ = static_cast<LONG>(0x80070057u);

constexpr DWORD SERIAL_INFINITE = 0xFFFFFFFFu;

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

    bool IsOpen() const { return m_hFile != SERIAL_NO_HANDLE; }
    LONG GetLastError() const { return m_lLastError; }
    DWORD GetEventMask() const { return m_dwEventMask; }
    DWORD GetLastEvent() const { return m_eEvent; }
    const SerialDcb& GetDcb() const { return m_dcb; }
    const SerialTimeouts& GetTimeouts() const { return m_timeouts; }
    SerialHandle GetHandle() const { return m_hFile; }

private:
    LONG Fail(LONG lError, const char* pszTrace);
    void CancelIo();
    // Windows back end: waits for an operation started on the class's own
    // overlapped record; pdwDone, when given, gets its byte count.
    LONG WaitOwnIo(SerialOverlapped* lpOverlapped, DWORD dwTimeout, DWORD* pdwDone, const char* pszNoResult,
                   const char* pszNoWait);

    // Present (nonzero) only while the port is open for overlapped operation.
    SerialEvent m_hevtOverlapped{};
    SerialEvent m_hevtOverlapped1{};
    LONG m_lLastError = 0;
    SerialHandle m_hFile = SERIAL_NO_HANDLE;
    DWORD m_eEvent = 0;
    DWORD m_dwEventMask = 0;

    SerialDcb m_dcb;
    SerialTimeouts m_timeouts;
};
