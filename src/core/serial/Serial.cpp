/*
 * Holds the part of CSerial that is the same on every system: it checks the call, hands the work
 * to the serial_os functions, and records and traces the outcome. An operation on an open port
 * runs CheckOpen, then CheckTimedIo if it can time out, then the back end, and ends in Fail on an
 * error. The code returned is also left in m_lLastError. Open must succeed before the other
 * operations can do anything, and the setup methods store new settings only once the device has
 * accepted them.
 */
#include "serial/Serial.h"

#include <cassert>
#include <cstring>

#include "util/Trace.h"
#include "serial/SerialOs.h"

namespace {

void Trace(const char* pszText) { TraceWrite(pszText); }

// The trace lines of one operation, one for each step at which the back end can fail. A null text
// means that step fails without a trace line.
struct IoTexts {
    const char* pszStart;
    const char* pszWait;
    const char* pszResult;
};

const IoTexts kWaitEventTexts = {
    "CSerial::WaitEvent - Unable to wait for COM event\n",
    "CSerial::WaitEvent - Unable to wait until COM event has arrived\n",
    nullptr,
};
const IoTexts kWriteTexts = {
    "CSerial::Write - Unable to write the data\n",
    "CSerial::Write - Unable to wait until data has been sent\n",
    "CSerial::Write - Overlapped completed without result\n",
};
const IoTexts kReadTexts = {
    "CSerial::Read - Unable to read the data\n",
    "CSerial::Read - Unable to wait until data has been read\n",
    "CSerial::Read - Overlapped completed without result\n",
};

// A time-out is an answer, not a failure: it leaves no trace line.
const char* TraceFor(const serial_os::IoStatus& status, const IoTexts& texts)
{
    // The caller still gets ERROR_TIMEOUT_, since Fail stores the code and skips only the trace
    // when the text is null.
    if (status.lError == ERROR_TIMEOUT_) return nullptr;
    switch (status.step) {
    case serial_os::IoStep::Start: return texts.pszStart;
    case serial_os::IoStep::Wait: return texts.pszWait;
    case serial_os::IoStep::Result: return texts.pszResult;
    }
    return nullptr;
}

// Each mode sets all six flow control fields, so nothing of the previous mode survives a change.
// An unknown mode returns false and leaves pDcb as it was.
bool ApplyHandshake(int eHandshake, SerialDcb* pDcb)
{
    switch (eHandshake) {
    case CSerial::HANDSHAKE_OFF:
        pDcb->fOutxCtsFlow = false;
        pDcb->fOutxDsrFlow = false;
        pDcb->fDtrControl = DTR_CONTROL_DISABLE;
        pDcb->fOutX = false;
        pDcb->fInX = false;
        pDcb->fRtsControl = RTS_CONTROL_DISABLE;
        return true;
    case CSerial::HANDSHAKE_HARDWARE:
        pDcb->fOutxCtsFlow = true;
        pDcb->fOutxDsrFlow = true;
        pDcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
        pDcb->fOutX = false;
        pDcb->fInX = false;
        pDcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
        return true;
    case CSerial::HANDSHAKE_SOFTWARE:
        pDcb->fOutxCtsFlow = false;
        pDcb->fOutxDsrFlow = false;
        pDcb->fDtrControl = DTR_CONTROL_DISABLE;
        pDcb->fOutX = true;
        pDcb->fInX = true;
        pDcb->fRtsControl = RTS_CONTROL_DISABLE;
        return true;
    }
    return false;
}

bool ApplyReadTimeouts(int eReadTimeout, SerialTimeouts* pTimeouts)
{
    switch (eReadTimeout) {
    case CSerial::READ_TIMEOUT_INTERVAL:
        // A pause of 30 ms after the first characters ends the read.
        pTimeouts->ReadIntervalTimeout = 30;
        // With both totals at zero the port itself sets no overall limit; a limit on the whole
        // read comes from the dwTimeout given to Read.
        pTimeouts->ReadTotalTimeoutMultiplier = 0;
        pTimeouts->ReadTotalTimeoutConstant = 0;
        return true;
    case CSerial::READ_TIMEOUT_BLOCKING:
        // All three at zero switches the port's own time-outs off, so a pause between characters
        // no longer ends a read.
        pTimeouts->ReadIntervalTimeout = 0;
        pTimeouts->ReadTotalTimeoutMultiplier = 0;
        pTimeouts->ReadTotalTimeoutConstant = 0;
        return true;
    }
    return false;
}

}  // namespace

CSerial::CSerial() = default;

CSerial::~CSerial()
{
    // A fallback for owners that did not close the port. In a destructor the virtual call reaches
    // CSerial::Close, not an override in a derived class.
    if (IsOpen()) {
        Trace("CSerial::~CSerial - Serial port not closed\n");
        Close();
    }
}

// Returns the code it stores, so a caller can record, trace and return an error in one statement.
// A null pszTrace keeps it silent.
LONG CSerial::Fail(LONG lError, const char* pszTrace)
{
    m_lLastError = lError;
    if (pszTrace) Trace(pszTrace);
    return m_lLastError;
}

// Every operation starts here: a clean error, and a port to work on.
LONG CSerial::CheckOpen(const char* pszTrace)
{
    // Clearing the error here is what lets the operations end with "return m_lLastError" as their
    // success result. A nonzero return means the port is not open.
    m_lLastError = ERROR_SUCCESS_;
    return IsOpen() ? ERROR_SUCCESS_ : Fail(ERROR_INVALID_HANDLE_, pszTrace);
}

// Time-outs and the caller's own records need a port opened for overlapped I/O.
LONG CSerial::CheckTimedIo(SerialEvent hEvent, const SerialOverlapped* lpOverlapped, DWORD dwTimeout,
                           const char* pszTrace)
{
    // A port opened with fOverlapped false has no event, so it accepts only an endless wait
    // without a record: a Read with a 500 ms time-out returns ERROR_INVALID_FUNCTION_ and never
    // reaches the back end.
    if (!hEvent && (lpOverlapped || dwTimeout != SERIAL_INFINITE)) return Fail(ERROR_INVALID_FUNCTION_, pszTrace);
    // A caller's record may not be reused while its earlier operation is still running. Checked
    // only where assert is compiled in.
    assert(!hEvent || !lpOverlapped || serial_os::IsComplete(lpOverlapped));
    return ERROR_SUCCESS_;
}

LONG CSerial::Open(const char* pszDevice, DWORD dwInQueue, DWORD dwOutQueue, bool fOverlapped)
{
    m_lLastError = ERROR_SUCCESS_;
    // The port already open stays as it is; only the last error changes.
    if (IsOpen()) return Fail(ERROR_ALREADY_INITIALIZED_, "CSerial::Open - Port already opened\n");

    // Both events are zero whenever the port is closed: Close and the failure path below reset
    // them.
    assert(!m_hevtOverlapped);
    assert(!m_hevtOverlapped1);
    assert(dwInQueue == 0 || dwInQueue >= 16);
    assert(dwOutQueue == 0 || dwOutQueue >= 16);

    SerialHandle hFile = SERIAL_NO_HANDLE;
    LONG lError = serial_os::Open(pszDevice, &hFile);
    if (lError) return Fail(lError, "CSerial::Open - Unable to open port\n");
    // From here IsOpen is true, which Close, SetMask and SetupReadTimeouts below depend on. Every
    // later exit that gives up must reset the handle.
    m_hFile = hFile;

    if (fOverlapped) {
        lError = serial_os::MakeEvent(&m_hevtOverlapped);
        if (!lError) lError = serial_os::MakeEvent(&m_hevtOverlapped1);
        if (lError) {
            // If either MakeEvent failed, only the first event can exist, so it is the only one to
            // free.
            if (m_hevtOverlapped) serial_os::FreeEvent(m_hevtOverlapped);
            serial_os::Close(m_hFile);
            m_hevtOverlapped = SerialEvent{};
            m_hevtOverlapped1 = SerialEvent{};
            m_hFile = SERIAL_NO_HANDLE;
            return Fail(lError, "CSerial::Open - Unable to create event\n");
        }
    }

    if (dwInQueue || dwOutQueue) {
        lError = serial_os::SetQueues(m_hFile, dwInQueue, dwOutQueue);
        if (lError) {
            Trace("CSerial::Open - Unable to setup the COM-port\n");
            // Close sets the last error back to success, so the queue error is stored after it,
            // not before.
            Close();
            m_lLastError = lError;
            return m_lLastError;
        }
    }

    // These go through the public methods, so m_dwEventMask and m_timeouts match the device from
    // the start.
    SetMask(EV_BREAK | EV_ERR | EV_RXCHAR);
    SetupReadTimeouts(READ_TIMEOUT_INTERVAL);
    const LONG lResult = m_lLastError;

    // A failure to apply the defaults is traced but does not fail Open: the port stays open and
    // the result saved above is returned.
    switch (serial_os::ApplyDefaults(m_hFile, pszDevice, &m_dcb)) {
    case serial_os::Defaults::Applied: break;
    case serial_os::Defaults::NotObtained:
        Trace("CSerial::Open - Unable to obtain default communication configuration.\n");
        break;
    case serial_os::Defaults::NotSet:
        Trace("CSerial::Open - Unable to set default communication configuration.\n");
        break;
    }
    m_lLastError = lResult;
    return m_lLastError;
}

// Closing a closed port is traced but counts as success. The line settings, time-outs and event
// mask keep their last values after a close.
LONG CSerial::Close()
{
    m_lLastError = ERROR_SUCCESS_;
    if (!IsOpen()) {
        Trace("CSerial::Close - Method called when device is not open\n");
        return m_lLastError;
    }
    if (m_hevtOverlapped) serial_os::FreeEvent(m_hevtOverlapped);
    if (m_hevtOverlapped1) serial_os::FreeEvent(m_hevtOverlapped1);
    m_hevtOverlapped = SerialEvent{};
    m_hevtOverlapped1 = SerialEvent{};
    serial_os::Close(m_hFile);
    m_hFile = SERIAL_NO_HANDLE;
    return m_lLastError;
}

LONG CSerial::Setup(DWORD dwBaudrate, BYTE byDataBits, BYTE byParity, BYTE byStopBits)
{
    if (CheckOpen("CSerial::Setup - Device is not opened\n")) return m_lLastError;
    SerialDcb dcb = m_dcb;
    // Starts from what the device has now, so the flow control fields set by SetupHandshaking
    // survive a change of speed or format.
    if (LONG lError = serial_os::GetDcb(m_hFile, &dcb))
        return Fail(lError, "CSerial::Setup - Unable to obtain DCB information\n");
    dcb.BaudRate = dwBaudrate;
    dcb.ByteSize = byDataBits;
    dcb.Parity = byParity;
    dcb.StopBits = byStopBits;
    // Parity checking goes with the parity setting: off for NOPARITY, on for any other value.
    dcb.fParity = byParity != NOPARITY;
    if (LONG lError = serial_os::SetDcb(m_hFile, dcb))
        return Fail(lError, "CSerial::Setup - Unable to set DCB information\n");
    // Stored only after the device took it, so GetDcb does not report refused settings.
    m_dcb = dcb;
    return m_lLastError;
}

LONG CSerial::SetupHandshaking(int eHandshake)
{
    if (CheckOpen("CSerial::SetupHandshaking - Device is not opened\n")) return m_lLastError;
    SerialDcb dcb = m_dcb;
    if (LONG lError = serial_os::GetDcb(m_hFile, &dcb))
        return Fail(lError, "CSerial::SetupHandshaking - Unable to obtain DCB information\n");
    // An unknown mode is turned down before SetDcb, so neither the device nor m_dcb changes.
    if (!ApplyHandshake(eHandshake, &dcb)) return Fail(E_INVALIDARG_, nullptr);
    if (LONG lError = serial_os::SetDcb(m_hFile, dcb))
        return Fail(lError, "CSerial::SetupHandshaking - Unable to set DCB information\n");
    m_dcb = dcb;
    return m_lLastError;
}

LONG CSerial::SetupReadTimeouts(int eReadTimeout)
{
    if (CheckOpen("CSerial::SetupReadTimeouts - Device is not opened\n")) return m_lLastError;
    SerialTimeouts to = m_timeouts;
    if (LONG lError = serial_os::GetTimeouts(m_hFile, &to))
        return Fail(lError, "CSerial::SetupReadTimeouts - Unable to obtain timeout information\n");
    if (!ApplyReadTimeouts(eReadTimeout, &to)) return Fail(E_INVALIDARG_, nullptr);
    if (LONG lError = serial_os::SetTimeouts(m_hFile, to))
        return Fail(lError, "CSerial::SetupReadTimeouts - Unable to set timeout information\n");
    // Read passes the interval kept here to the back end: 30 after READ_TIMEOUT_INTERVAL, 0 after
    // READ_TIMEOUT_BLOCKING.
    m_timeouts = to;
    return m_lLastError;
}

LONG CSerial::SetMask(DWORD dwMask)
{
    if (CheckOpen("CSerial::SetMask - Device is not opened\n")) return m_lLastError;
    if (LONG lError = serial_os::SetMask(m_hFile, dwMask))
        return Fail(lError, "CSerial::SetMask - Unable to set event mask\n");
    // Kept because WaitEvent hands the mask to the back end with each wait.
    m_dwEventMask = dwMask;
    return m_lLastError;
}

LONG CSerial::WaitEvent(SerialOverlapped* lpOverlapped, DWORD dwTimeout)
{
    if (CheckOpen("CSerial::WaitEvent - Device is not opened\n")) return m_lLastError;
    if (CheckTimedIo(m_hevtOverlapped, lpOverlapped, dwTimeout,
                     "CSerial::WaitEvent - Overlapped I/O is disabled, specified parameters are illegal.\n"))
        return m_lLastError;
    // WaitEvent and Write share the first event, while Read has the second to itself. The event
    // that arrived goes to m_eEvent, where GetLastEvent finds it.
    const serial_os::IoStatus status =
        serial_os::WaitEvent({m_hFile, m_hevtOverlapped, lpOverlapped, dwTimeout}, m_dwEventMask, &m_eEvent);
    if (status.lError) return Fail(status.lError, TraceFor(status, kWaitEventTexts));
    return m_lLastError;
}

LONG CSerial::Write(const void* pData, size_t iLen, DWORD* pdwWritten, SerialOverlapped* lpOverlapped,
                    DWORD dwTimeout)
{
    DWORD dwLocal = 0;
    // The back end gets a valid count pointer even when the caller passes none. The count is
    // zeroed before the checks, so a call that fails them reports 0 bytes.
    if (!pdwWritten) pdwWritten = &dwLocal;
    *pdwWritten = 0;
    if (CheckOpen("CSerial::Write - Device is not opened\n")) return m_lLastError;
    if (CheckTimedIo(m_hevtOverlapped, lpOverlapped, dwTimeout,
                     "CSerial::Write - Overlapped I/O is disabled, specified parameters are illegal.\n"))
        return m_lLastError;
    // An operation on the caller's record can outlast this call, and dwLocal cannot, so such a
    // caller must supply its own counter.
    assert(!lpOverlapped || pdwWritten != &dwLocal);
    const serial_os::IoStatus status =
        serial_os::Write({m_hFile, m_hevtOverlapped, lpOverlapped, dwTimeout}, pData, iLen, pdwWritten);
    if (status.lError) return Fail(status.lError, TraceFor(status, kWriteTexts));
    return m_lLastError;
}

// pData must have room for iLen bytes, since the whole buffer is filled before reading: if 3 of 8
// bytes arrive, the last 5 hold 0xDC. On a closed port the buffer is left untouched.
LONG CSerial::Read(void* pData, size_t iLen, DWORD* pdwRead, SerialOverlapped* lpOverlapped, DWORD dwTimeout)
{
    DWORD dwLocal = 0;
    if (!pdwRead) pdwRead = &dwLocal;
    *pdwRead = 0;
    if (CheckOpen("CSerial::Read - Device is not opened\n")) return m_lLastError;
    // What was not received reads as 0xDC, never as stale data.
    std::memset(pData, 0xDC, iLen);
    if (CheckTimedIo(m_hevtOverlapped1, lpOverlapped, dwTimeout,
                     "CSerial::Read - Overlapped I/O is disabled, specified parameters are illegal.\n"))
        return m_lLastError;
    assert(!lpOverlapped || pdwRead != &dwLocal);
    // The interval comes from our own copy in m_timeouts, so it must stay in step with what
    // SetupReadTimeouts gave the device.
    const serial_os::IoStatus status = serial_os::Read({m_hFile, m_hevtOverlapped1, lpOverlapped, dwTimeout}, pData,
                                                       iLen, pdwRead, m_timeouts.ReadIntervalTimeout);
    if (status.lError) return Fail(status.lError, TraceFor(status, kReadTexts));
    return m_lLastError;
}

// Takes no time-out and no record, so it needs no CheckTimedIo and works on ports opened either
// way. Unlike the other operations it is not virtual.
LONG CSerial::Purge()
{
    if (CheckOpen("CSerial::Purge - Device is not opened\n")) return m_lLastError;
    if (LONG lError = serial_os::Purge(m_hFile))
        return Fail(lError, "CSerial::Purge - Overlapped completed without result\n");
    return m_lLastError;
}
