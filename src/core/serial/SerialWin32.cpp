// CSerial's OS calls on the Win32 communications API. Every operation is
// overlapped with an event of its own, so each call can end after its own time-out.
#include "serial/SerialOs.h"

#include <cstring>
#include <string>

#include "win32/WideText.h"

namespace {

using serial_os::IoCall;
using serial_os::IoStatus;
using serial_os::IoStep;

LONG LastError() { return static_cast<LONG>(::GetLastError()); }

bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return s.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

bool HasNamespacePrefix(const std::string& s) { return StartsWith(s, "\\\\.\\") || StartsWith(s, "\\\\?\\"); }

// "COM5" and "\\.\COM5" name the same port; only the second reaches COM10 and
// above, so the short form gets the device-namespace prefix.
std::wstring DevicePath(const std::string& strName)
{
    return Widen(HasNamespacePrefix(strName) ? strName : "\\\\.\\" + strName);
}

// The default configuration is kept by port name, without the prefix.
std::wstring PortName(const std::string& strName)
{
    return Widen(HasNamespacePrefix(strName) ? strName.substr(4) : strName);
}

void CopyDcb(const DCB& dcb, SerialDcb* pOut)
{
    pOut->BaudRate = dcb.BaudRate;
    pOut->ByteSize = dcb.ByteSize;
    pOut->Parity = dcb.Parity;
    pOut->StopBits = dcb.StopBits;
    pOut->fParity = dcb.fParity != 0;
    pOut->fOutxCtsFlow = dcb.fOutxCtsFlow != 0;
    pOut->fOutxDsrFlow = dcb.fOutxDsrFlow != 0;
    pOut->fDtrControl = static_cast<BYTE>(dcb.fDtrControl);
    pOut->fOutX = dcb.fOutX != 0;
    pOut->fInX = dcb.fInX != 0;
    pOut->fRtsControl = static_cast<BYTE>(dcb.fRtsControl);
}

bool GetState(HANDLE hFile, DCB* pDcb)
{
    std::memset(pDcb, 0, sizeof *pDcb);
    pDcb->DCBlength = sizeof(DCB);
    return ::GetCommState(hFile, pDcb) != FALSE;
}

// The record of a time-out path lives on our stack: the system may still write
// to it after CancelIo returns, so we wait for the cancelled operation to end.
void CancelAndFinish(HANDLE hFile, OVERLAPPED* pOv)
{
    ::CancelIo(hFile);
    DWORD dwIgnored = 0;
    ::GetOverlappedResult(hFile, pOv, &dwIgnored, TRUE);
}

// Read, write and wait for an event in one shape: start the operation on the
// caller's record, or on our own and wait for it; pdwDone, when given, gets
// the byte count.
template <typename Start>
IoStatus OverlappedIo(const IoCall& io, DWORD* pdwDone, Start start)
{
    OVERLAPPED ovInternal;
    OVERLAPPED* lpOverlapped = io.lpOverlapped;
    if (!lpOverlapped && io.hEvent) {
        std::memset(&ovInternal, 0, sizeof(ovInternal));
        ovInternal.hEvent = io.hEvent;
        lpOverlapped = &ovInternal;
    }
    if (start(lpOverlapped)) {
        if (lpOverlapped) ::SetEvent(lpOverlapped->hEvent);
        return {};
    }
    const LONG lError = LastError();
    if (lError != ERROR_IO_PENDING) return {lError, IoStep::Start};
    if (lpOverlapped != &ovInternal) return {};

    switch (::WaitForSingleObject(lpOverlapped->hEvent, io.dwTimeout)) {
    case WAIT_OBJECT_0:
        if (pdwDone && !::GetOverlappedResult(io.hFile, lpOverlapped, pdwDone, FALSE))
            return {LastError(), IoStep::Result};
        return {};
    case WAIT_TIMEOUT:
        CancelAndFinish(io.hFile, lpOverlapped);
        return {ERROR_TIMEOUT_, IoStep::Wait};
    default: {
        const LONG lWaitError = LastError();
        CancelAndFinish(io.hFile, lpOverlapped);
        return {lWaitError, IoStep::Wait};
    }
    }
}

}  // namespace

namespace serial_os {

LONG Open(const char* pszDevice, SerialHandle* phFile)
{
    const HANDLE hFile =
        ::CreateFileW(DevicePath(pszDevice ? pszDevice : "").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return LastError();
    *phFile = hFile;
    return 0;
}

void Close(SerialHandle hFile) { ::CloseHandle(hFile); }

LONG MakeEvent(SerialEvent* phEvent)
{
    *phEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return *phEvent ? 0 : LastError();
}

void FreeEvent(SerialEvent hEvent) { ::CloseHandle(hEvent); }

LONG SetQueues(SerialHandle hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    return ::SetupComm(hFile, dwInQueue, dwOutQueue) ? 0 : LastError();
}

Defaults ApplyDefaults(SerialHandle hFile, const char* pszDevice, SerialDcb* pDcb)
{
    Defaults result = Defaults::Applied;
    COMMCONFIG commConfig = {};
    DWORD dwSize = sizeof(commConfig);
    commConfig.dwSize = sizeof(commConfig);
    if (!::GetDefaultCommConfigW(PortName(pszDevice ? pszDevice : "").c_str(), &commConfig, &dwSize))
        result = Defaults::NotObtained;
    else if (!::SetCommConfig(hFile, &commConfig, dwSize))
        result = Defaults::NotSet;
    DCB dcb;
    if (GetState(hFile, &dcb)) CopyDcb(dcb, pDcb);
    return result;
}

LONG GetDcb(SerialHandle hFile, SerialDcb* pDcb)
{
    DCB dcb;
    if (!GetState(hFile, &dcb)) return LastError();
    CopyDcb(dcb, pDcb);
    return 0;
}

// The system's DCB has more fields than ours: those keep their values.
LONG SetDcb(SerialHandle hFile, const SerialDcb& in)
{
    DCB dcb;
    if (!GetState(hFile, &dcb)) return LastError();
    dcb.BaudRate = in.BaudRate;
    dcb.ByteSize = in.ByteSize;
    dcb.Parity = in.Parity;
    dcb.StopBits = in.StopBits;
    dcb.fParity = in.fParity;
    dcb.fOutxCtsFlow = in.fOutxCtsFlow;
    dcb.fOutxDsrFlow = in.fOutxDsrFlow;
    dcb.fDtrControl = in.fDtrControl;
    dcb.fOutX = in.fOutX;
    dcb.fInX = in.fInX;
    dcb.fRtsControl = in.fRtsControl;
    return ::SetCommState(hFile, &dcb) ? 0 : LastError();
}

LONG GetTimeouts(SerialHandle hFile, SerialTimeouts* pTimeouts)
{
    COMMTIMEOUTS to = {};
    if (!::GetCommTimeouts(hFile, &to)) return LastError();
    pTimeouts->ReadIntervalTimeout = to.ReadIntervalTimeout;
    pTimeouts->ReadTotalTimeoutMultiplier = to.ReadTotalTimeoutMultiplier;
    pTimeouts->ReadTotalTimeoutConstant = to.ReadTotalTimeoutConstant;
    return 0;
}

// The write time-outs are not ours: they keep their values.
LONG SetTimeouts(SerialHandle hFile, const SerialTimeouts& in)
{
    COMMTIMEOUTS to = {};
    if (!::GetCommTimeouts(hFile, &to)) return LastError();
    to.ReadIntervalTimeout = in.ReadIntervalTimeout;
    to.ReadTotalTimeoutMultiplier = in.ReadTotalTimeoutMultiplier;
    to.ReadTotalTimeoutConstant = in.ReadTotalTimeoutConstant;
    return ::SetCommTimeouts(hFile, &to) ? 0 : LastError();
}

LONG SetMask(SerialHandle hFile, DWORD dwMask) { return ::SetCommMask(hFile, dwMask) ? 0 : LastError(); }

LONG Purge(SerialHandle hFile)
{
    return ::PurgeComm(hFile, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) ? 0 : LastError();
}

bool IsComplete(const SerialOverlapped* lpOverlapped) { return HasOverlappedIoCompleted(lpOverlapped); }

IoStatus WaitEvent(const IoCall& io, DWORD, DWORD* pdwEvent)
{
    return OverlappedIo(io, nullptr, [&](OVERLAPPED* lpOverlapped) {
        return ::WaitCommEvent(io.hFile, pdwEvent, lpOverlapped) != FALSE;
    });
}

IoStatus Write(const IoCall& io, const void* pData, size_t iLen, DWORD* pdwWritten)
{
    return OverlappedIo(io, pdwWritten, [&](OVERLAPPED* lpOverlapped) {
        return ::WriteFile(io.hFile, pData, static_cast<DWORD>(iLen), pdwWritten, lpOverlapped) != FALSE;
    });
}

// The interval is the device's own time-out here, set with the others.
IoStatus Read(const IoCall& io, void* pData, size_t iLen, DWORD* pdwRead, DWORD)
{
    return OverlappedIo(io, pdwRead, [&](OVERLAPPED* lpOverlapped) {
        return ::ReadFile(io.hFile, pData, static_cast<DWORD>(iLen), pdwRead, lpOverlapped) != FALSE;
    });
}

}  // namespace serial_os
