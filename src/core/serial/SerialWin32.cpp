// CSerial on the Win32 communications API. Every operation is overlapped with
// an event of its own, so each call can end after its own time-out.
#include "serial/Serial.h"

#include <cassert>
#include <cstring>
#include <string>

#include "serial/SerialTrace.h"
#include "win32/WideText.h"

namespace {

void Trace(const char* pszText) { SerialTrace(pszText); }

bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return s.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// "COM5" and "\\.\COM5" name the same port; only the second reaches COM10 and
// above, so the short form gets the device-namespace prefix.
std::wstring DevicePath(const std::string& strName)
{
    if (StartsWith(strName, "\\\\.\\") || StartsWith(strName, "\\\\?\\")) return Widen(strName);
    return Widen("\\\\.\\" + strName);
}

// The default configuration is kept by port name, without the prefix.
std::wstring PortName(const std::string& strName)
{
    if (StartsWith(strName, "\\\\.\\") || StartsWith(strName, "\\\\?\\")) return Widen(strName.substr(4));
    return Widen(strName);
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

void CopyTimeouts(const COMMTIMEOUTS& to, SerialTimeouts* pOut)
{
    pOut->ReadIntervalTimeout = to.ReadIntervalTimeout;
    pOut->ReadTotalTimeoutMultiplier = to.ReadTotalTimeoutMultiplier;
    pOut->ReadTotalTimeoutConstant = to.ReadTotalTimeoutConstant;
}

LONG LastError() { return static_cast<LONG>(::GetLastError()); }

}  // namespace

LONG CSerial::Open(const char* pszDevice, DWORD dwInQueue, DWORD dwOutQueue, bool fOverlapped)
{
    m_lLastError = ERROR_SUCCESS;
    if (IsOpen()) return Fail(ERROR_ALREADY_INITIALIZED, "CSerial::Open - Port already opened\n");

    assert(m_hevtOverlapped == 0);
    assert(m_hevtOverlapped1 == 0);
    assert(dwInQueue == 0 || dwInQueue >= 16);
    assert(dwOutQueue == 0 || dwOutQueue >= 16);

    const std::string strName = pszDevice ? pszDevice : "";
    HANDLE hFile = ::CreateFileW(DevicePath(strName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return Fail(LastError(), "CSerial::Open - Unable to open port\n");
    m_hFile = hFile;

    if (fOverlapped) {
        m_hevtOverlapped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_hevtOverlapped) m_hevtOverlapped1 = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_hevtOverlapped || !m_hevtOverlapped1) {
            const LONG lError = LastError();
            if (m_hevtOverlapped) ::CloseHandle(m_hevtOverlapped);
            ::CloseHandle(m_hFile);
            m_hevtOverlapped = nullptr;
            m_hevtOverlapped1 = nullptr;
            m_hFile = SERIAL_NO_HANDLE;
            return Fail(lError, "CSerial::Open - Unable to create event\n");
        }
    }

    if (dwInQueue || dwOutQueue) {
        if (!::SetupComm(m_hFile, dwInQueue, dwOutQueue)) {
            const LONG lError = LastError();
            Trace("CSerial::Open - Unable to setup the COM-port\n");
            Close();
            m_lLastError = lError;
            return m_lLastError;
        }
    }

    SetMask(EV_BREAK | EV_ERR | EV_RXCHAR);
    SetupReadTimeouts(READ_TIMEOUT_INTERVAL);
    const LONG lResult = m_lLastError;

    COMMCONFIG commConfig = {};
    DWORD dwSize = sizeof(commConfig);
    commConfig.dwSize = sizeof(commConfig);
    if (!::GetDefaultCommConfigW(PortName(strName).c_str(), &commConfig, &dwSize)) {
        Trace("CSerial::Open - Unable to obtain default communication configuration.\n");
    } else if (!::SetCommConfig(m_hFile, &commConfig, dwSize)) {
        Trace("CSerial::Open - Unable to set default communication configuration.\n");
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    if (::GetCommState(m_hFile, &dcb)) CopyDcb(dcb, &m_dcb);

    m_lLastError = lResult;
    return m_lLastError;
}

LONG CSerial::Close()
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) {
        Trace("CSerial::Close - Method called when device is not open\n");
        return m_lLastError;
    }
    if (m_hevtOverlapped) {
        ::CloseHandle(m_hevtOverlapped);
        m_hevtOverlapped = nullptr;
    }
    if (m_hevtOverlapped1) {
        ::CloseHandle(m_hevtOverlapped1);
        m_hevtOverlapped1 = nullptr;
    }
    ::CloseHandle(m_hFile);
    m_hFile = SERIAL_NO_HANDLE;
    return m_lLastError;
}

LONG CSerial::Setup(DWORD dwBaudrate, BYTE byDataBits, BYTE byParity, BYTE byStopBits)
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::Setup - Device is not opened\n");
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    if (!::GetCommState(m_hFile, &dcb))
        return Fail(LastError(), "CSerial::Setup - Unable to obtain DCB information\n");
    dcb.BaudRate = dwBaudrate;
    dcb.ByteSize = byDataBits;
    dcb.Parity = byParity;
    dcb.StopBits = byStopBits;
    dcb.fParity = byParity != NOPARITY;
    if (!::SetCommState(m_hFile, &dcb))
        return Fail(LastError(), "CSerial::Setup - Unable to set DCB information\n");
    CopyDcb(dcb, &m_dcb);
    return m_lLastError;
}

LONG CSerial::SetupHandshaking(int eHandshake)
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::SetupHandshaking - Device is not opened\n");
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    if (!::GetCommState(m_hFile, &dcb))
        return Fail(LastError(), "CSerial::SetupHandshaking - Unable to obtain DCB information\n");
    switch (eHandshake) {
    case HANDSHAKE_OFF:
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        break;
    case HANDSHAKE_HARDWARE:
        dcb.fOutxCtsFlow = TRUE;
        dcb.fOutxDsrFlow = TRUE;
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        break;
    case HANDSHAKE_SOFTWARE:
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fOutX = TRUE;
        dcb.fInX = TRUE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        break;
    default:
        assert(false);
        m_lLastError = E_INVALIDARG_;
        return m_lLastError;
    }
    if (!::SetCommState(m_hFile, &dcb))
        return Fail(LastError(), "CSerial::SetupHandshaking - Unable to set DCB information\n");
    CopyDcb(dcb, &m_dcb);
    return m_lLastError;
}

LONG CSerial::SetupReadTimeouts(int eReadTimeout)
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::SetupReadTimeouts - Device is not opened\n");
    COMMTIMEOUTS to = {};
    if (!::GetCommTimeouts(m_hFile, &to))
        return Fail(LastError(), "CSerial::SetupReadTimeouts - Unable to obtain timeout information\n");
    switch (eReadTimeout) {
    case READ_TIMEOUT_INTERVAL:
        to.ReadIntervalTimeout = 30;
        to.ReadTotalTimeoutMultiplier = 0;
        to.ReadTotalTimeoutConstant = 0;
        break;
    case READ_TIMEOUT_BLOCKING:
        to.ReadIntervalTimeout = 0;
        to.ReadTotalTimeoutMultiplier = 0;
        to.ReadTotalTimeoutConstant = 0;
        break;
    default:
        assert(false);
        m_lLastError = E_INVALIDARG_;
        return m_lLastError;
    }
    if (!::SetCommTimeouts(m_hFile, &to))
        return Fail(LastError(), "CSerial::SetupReadTimeouts - Unable to set timeout information\n");
    CopyTimeouts(to, &m_timeouts);
    return m_lLastError;
}

LONG CSerial::SetMask(DWORD dwMask)
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::SetMask - Device is not opened\n");
    if (!::SetCommMask(m_hFile, dwMask)) return Fail(LastError(), "CSerial::SetMask - Unable to set event mask\n");
    m_dwEventMask = dwMask;
    return m_lLastError;
}

void CSerial::CancelIo()
{
    ::CancelIo(m_hFile);
}

// The record of a time-out path lives on our stack: the system may still write
// to it after CancelIo returns, so we wait for the cancelled operation to end.
static void FinishCancelled(HANDLE hFile, OVERLAPPED* pOv)
{
    DWORD dwIgnored = 0;
    ::GetOverlappedResult(hFile, pOv, &dwIgnored, TRUE);
}

LONG CSerial::WaitOwnIo(SerialOverlapped* lpOverlapped, DWORD dwTimeout, DWORD* pdwDone, const char* pszNoResult,
                        const char* pszNoWait)
{
    switch (::WaitForSingleObject(lpOverlapped->hEvent, dwTimeout)) {
    case WAIT_OBJECT_0:
        if (pdwDone && !::GetOverlappedResult(m_hFile, lpOverlapped, pdwDone, FALSE)) Fail(LastError(), pszNoResult);
        break;
    case WAIT_TIMEOUT:
        // The record lives on the caller's stack: the system must be done with it.
        CancelIo();
        FinishCancelled(m_hFile, lpOverlapped);
        m_lLastError = ERROR_TIMEOUT;
        break;
    default:
        Fail(LastError(), pszNoWait);
        CancelIo();
        FinishCancelled(m_hFile, lpOverlapped);
        break;
    }
    return m_lLastError;
}

LONG CSerial::WaitEvent(SerialOverlapped* lpOverlapped, DWORD dwTimeout)
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::WaitEvent - Device is not opened\n");
    if (!m_hevtOverlapped && (lpOverlapped || dwTimeout != INFINITE))
        return Fail(ERROR_INVALID_FUNCTION,
                    "CSerial::WaitEvent - Overlapped I/O is disabled, specified parameters are illegal.\n");
    assert(!m_hevtOverlapped || !lpOverlapped || HasOverlappedIoCompleted(lpOverlapped));

    OVERLAPPED ovInternal;
    if (!lpOverlapped && m_hevtOverlapped) {
        std::memset(&ovInternal, 0, sizeof(ovInternal));
        ovInternal.hEvent = m_hevtOverlapped;
        lpOverlapped = &ovInternal;
    }

    if (::WaitCommEvent(m_hFile, &m_eEvent, lpOverlapped)) {
        if (lpOverlapped) ::SetEvent(lpOverlapped->hEvent);
        return m_lLastError;
    }
    const LONG lError = LastError();
    if (lError != ERROR_IO_PENDING) return Fail(lError, "CSerial::WaitEvent - Unable to wait for COM event\n");
    if (lpOverlapped != &ovInternal) return m_lLastError;

    return WaitOwnIo(lpOverlapped, dwTimeout, nullptr, nullptr,
                     "CSerial::WaitEvent - Unable to wait until COM event has arrived\n");
}

LONG CSerial::Write(const void* pData, size_t iLen, DWORD* pdwWritten, SerialOverlapped* lpOverlapped,
                    DWORD dwTimeout)
{
    DWORD dwLocal = 0;
    if (!pdwWritten) pdwWritten = &dwLocal;
    *pdwWritten = 0;
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::Write - Device is not opened\n");
    if (!m_hevtOverlapped && (lpOverlapped || dwTimeout != INFINITE))
        return Fail(ERROR_INVALID_FUNCTION,
                    "CSerial::Write - Overlapped I/O is disabled, specified parameters are illegal.\n");
    assert(!lpOverlapped || pdwWritten != &dwLocal);
    assert(!m_hevtOverlapped || !lpOverlapped || HasOverlappedIoCompleted(lpOverlapped));

    OVERLAPPED ovInternal;
    if (!lpOverlapped && m_hevtOverlapped) {
        std::memset(&ovInternal, 0, sizeof(ovInternal));
        ovInternal.hEvent = m_hevtOverlapped;
        lpOverlapped = &ovInternal;
    }

    if (::WriteFile(m_hFile, pData, static_cast<DWORD>(iLen), pdwWritten, lpOverlapped)) {
        if (lpOverlapped) ::SetEvent(lpOverlapped->hEvent);
        return m_lLastError;
    }
    const LONG lError = LastError();
    if (lError != ERROR_IO_PENDING) return Fail(lError, "CSerial::Write - Unable to write the data\n");
    if (lpOverlapped != &ovInternal) return m_lLastError;

    return WaitOwnIo(lpOverlapped, dwTimeout, pdwWritten, "CSerial::Write - Overlapped completed without result\n",
                     "CSerial::Write - Unable to wait until data has been sent\n");
}

LONG CSerial::Read(void* pData, size_t iLen, DWORD* pdwRead, SerialOverlapped* lpOverlapped, DWORD dwTimeout)
{
    DWORD dwLocal = 0;
    if (!pdwRead) pdwRead = &dwLocal;
    *pdwRead = 0;
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::Read - Device is not opened\n");
    std::memset(pData, 0xDC, iLen);
    if (!m_hevtOverlapped1 && (lpOverlapped || dwTimeout != INFINITE))
        return Fail(ERROR_INVALID_FUNCTION,
                    "CSerial::Read - Overlapped I/O is disabled, specified parameters are illegal.\n");
    assert(!lpOverlapped || pdwRead != &dwLocal);
    assert(!m_hevtOverlapped1 || !lpOverlapped || HasOverlappedIoCompleted(lpOverlapped));

    OVERLAPPED ovInternal;
    if (!lpOverlapped && m_hevtOverlapped1) {
        std::memset(&ovInternal, 0, sizeof(ovInternal));
        ovInternal.hEvent = m_hevtOverlapped1;
        lpOverlapped = &ovInternal;
    }

    if (::ReadFile(m_hFile, pData, static_cast<DWORD>(iLen), pdwRead, lpOverlapped)) {
        if (lpOverlapped) ::SetEvent(lpOverlapped->hEvent);
        return m_lLastError;
    }
    const LONG lError = LastError();
    if (lError != ERROR_IO_PENDING) return Fail(lError, "CSerial::Read - Unable to read the data\n");
    if (lpOverlapped != &ovInternal) return m_lLastError;

    return WaitOwnIo(lpOverlapped, dwTimeout, pdwRead, "CSerial::Read - Overlapped completed without result\n",
                     "CSerial::Read - Unable to wait until data has been read\n");
}

LONG CSerial::Purge()
{
    m_lLastError = ERROR_SUCCESS;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE, "CSerial::Purge - Device is not opened\n");
    if (!::PurgeComm(m_hFile, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return Fail(LastError(), "CSerial::Purge - Overlapped completed without result\n");
    return m_lLastError;
}
