// The Win32 names CSerial is written with, as our own types on POSIX.
#pragma once

#include <cstdint>

using LONG = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using WORD = uint16_t;

// Event bits as the Win32 EV_ values.
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;

// Parity and stop bits as in the Win32 DCB.
constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

constexpr BYTE DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr BYTE RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2;

// A file descriptor; poll() does the waiting, so the "events" only record
// that the port was opened for overlapped operation.
using SerialHandle = int;
constexpr SerialHandle SERIAL_NO_HANDLE = -1;
using SerialEvent = int;

// A caller's own overlapped record. On this platform such an operation is
// tried once without waiting and the record completes at once.
struct SerialOverlapped {
    DWORD Internal = 0;      // outcome of the operation
    DWORD InternalHigh = 0;  // bytes transferred
    bool bCompleted = true;
};

// The Win32 value CSerial reports for an errno; what has no counterpart
// reads as a device that stopped working (ERROR_GEN_FAILURE).
LONG SerialErrorFromErrno(int nErrno);
