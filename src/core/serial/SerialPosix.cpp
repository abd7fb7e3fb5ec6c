// CSerial on POSIX: termios for the line, poll() for the time-outs.
#include "serial/Serial.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "serial/SerialTrace.h"

namespace {

using Clock = std::chrono::steady_clock;

void Trace(const char* pszText) { SerialTrace(pszText); }

bool BaudToSpeed(DWORD dwBaud, speed_t* pSpeed)
{
    static const struct { DWORD dwBaud; speed_t speed; } kTable[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    };
    for (const auto& e : kTable) {
        if (e.dwBaud == dwBaud) {
            *pSpeed = e.speed;
            return true;
        }
    }
    return false;
}

// Milliseconds left until the deadline, or -1 for none.
int RemainingMs(bool bHasDeadline, Clock::time_point tDeadline)
{
    if (!bHasDeadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

LONG ApplyDcb(int fd, const SerialDcb& dcb)
{
    termios tio;
    if (::tcgetattr(fd, &tio) != 0) return errno;
    speed_t speed;
    if (!BaudToSpeed(dcb.BaudRate, &speed)) return EINVAL;
    tcflag_t size;
    switch (dcb.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return EINVAL;
    }
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= size | CLOCAL | CREAD;
    switch (dcb.Parity) {
    case NOPARITY: break;
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: return EINVAL;
    }
    if (dcb.StopBits != ONESTOPBIT) tio.c_cflag |= CSTOPB;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    if (dcb.fParity) tio.c_iflag |= INPCK;
    if (dcb.fOutX) tio.c_iflag |= IXON;
    if (dcb.fInX) tio.c_iflag |= IXOFF;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
    // Modem lines do not exist on every device (a pseudo-terminal has none).
    int nDtr = TIOCM_DTR;
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) ::ioctl(fd, TIOCMBIC, &nDtr);
    else ::ioctl(fd, TIOCMBIS, &nDtr);
    return 0;
}

}  // namespace

LONG CSerial::Open(const char* pszDevice, DWORD dwInQueue, DWORD dwOutQueue, bool fOverlapped)
{
    m_lLastError = 0;
    if (m_hFile >= 0) return Fail(ERROR_ALREADY_INITIALIZED_, "CSerial::Open - Port already opened\n");

    assert(m_hevtOverlapped == 0);
    assert(m_hevtOverlapped1 == 0);
    assert(dwInQueue == 0 || dwInQueue >= 16);
    assert(dwOutQueue == 0 || dwOutQueue >= 16);

    int fd = pszDevice ? ::open(pszDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return Fail(pszDevice ? errno : ENOENT, "CSerial::Open - Unable to open port\n");
    // The port is not shared: a second opener (another program or instance) is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another program: busy, as an exclusive terminal answers too.
        LONG lError = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return Fail(lError, "CSerial::Open - Unable to open port\n");
    }
    ::ioctl(fd, TIOCEXCL);
    m_hFile = fd;

    if (fOverlapped) {
        m_hevtOverlapped = 1;
        m_hevtOverlapped1 = 1;
    }

    if (dwInQueue || dwOutQueue) {
        // The kernel sizes tty queues itself; we only check that this is a terminal.
        termios tio;
        if (::tcgetattr(m_hFile, &tio) != 0) {
            LONG lError = errno;
            Trace("CSerial::Open - Unable to setup the COM-port\n");
            Close();
            m_lLastError = lError;
            return m_lLastError;
        }
    }

    SetMask(EV_BREAK | EV_ERR | EV_RXCHAR);
    SetupReadTimeouts(READ_TIMEOUT_INTERVAL);
    LONG lResult = m_lLastError;

    // The "default configuration": raw 8N1 with no flow control, speed as found.
    termios tio;
    if (::tcgetattr(m_hFile, &tio) != 0) {
        Trace("CSerial::Open - Unable to obtain default communication configuration.\n");
    } else {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB | PARODD | CMSPAR);
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        // VMIN 1 makes an empty non-blocking read say EAGAIN, so 0 can mean hang-up.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (::tcsetattr(m_hFile, TCSANOW, &tio) != 0)
            Trace("CSerial::Open - Unable to set default communication configuration.\n");
        m_dcb = SerialDcb();
        speed_t sp = ::cfgetospeed(&tio);
        for (DWORD b : {9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u}) {
            speed_t s;
            if (BaudToSpeed(b, &s) && s == sp) m_dcb.BaudRate = b;
        }
    }
    m_lLastError = lResult;
    return m_lLastError;
}

LONG CSerial::Close()
{
    m_lLastError = 0;
    if (m_hFile < 0) {
        Trace("CSerial::Close - Method called when device is not open\n");
        return 0;
    }
    m_hevtOverlapped = 0;
    m_hevtOverlapped1 = 0;
    // A pseudo-terminal keeps TIOCEXCL past our close; the next open must not find it.
    ::ioctl(m_hFile, TIOCNXCL);
    ::close(m_hFile);
    m_hFile = -1;
    return 0;
}

LONG CSerial::Setup(DWORD dwBaudrate, BYTE byDataBits, BYTE byParity, BYTE byStopBits)
{
    m_lLastError = 0;
    if (m_hFile < 0) return Fail(ERROR_INVALID_HANDLE_, "CSerial::Setup - Device is not opened\n");
    termios tio;
    if (::tcgetattr(m_hFile, &tio) != 0)
        return Fail(errno, "CSerial::Setup - Unable to obtain DCB information\n");
    SerialDcb dcb = m_dcb;
    dcb.BaudRate = dwBaudrate;
    dcb.ByteSize = byDataBits;
    dcb.Parity = byParity;
    dcb.StopBits = byStopBits;
    dcb.fParity = byParity != NOPARITY;
    LONG lError = ApplyDcb(m_hFile, dcb);
    if (lError) return Fail(lError, "CSerial::Setup - Unable to set DCB information\n");
    m_dcb = dcb;
    return m_lLastError;
}

LONG CSerial::SetupHandshaking(int eHandshake)
{
    m_lLastError = 0;
    if (m_hFile < 0)
        return Fail(ERROR_INVALID_HANDLE_, "CSerial::SetupHandshaking - Device is not opened\n");
    termios tio;
    if (::tcgetattr(m_hFile, &tio) != 0)
        return Fail(errno, "CSerial::SetupHandshaking - Unable to obtain DCB information\n");
    SerialDcb dcb = m_dcb;
    switch (eHandshake) {
    case HANDSHAKE_OFF:
        dcb.fOutxCtsFlow = false; dcb.fOutxDsrFlow = false;
        dcb.fDtrControl = DTR_CONTROL_DISABLE; dcb.fOutX = false; dcb.fInX = false;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        break;
    case HANDSHAKE_HARDWARE:
        dcb.fOutxCtsFlow = true; dcb.fOutxDsrFlow = true;
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE; dcb.fOutX = false; dcb.fInX = false;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        break;
    case HANDSHAKE_SOFTWARE:
        dcb.fOutxCtsFlow = false; dcb.fOutxDsrFlow = false;
        dcb.fDtrControl = DTR_CONTROL_DISABLE; dcb.fOutX = true; dcb.fInX = true;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        break;
    default:
        m_lLastError = E_INVALIDARG_;
        return m_lLastError;
    }
    LONG lError = ApplyDcb(m_hFile, dcb);
    if (lError) return Fail(lError, "CSerial::SetupHandshaking - Unable to set DCB information\n");
    m_dcb = dcb;
    return m_lLastError;
}

LONG CSerial::SetupReadTimeouts(int eReadTimeout)
{
    m_lLastError = 0;
    if (m_hFile < 0)
        return Fail(ERROR_INVALID_HANDLE_, "CSerial::SetupReadTimeouts - Device is not opened\n");
    if (::fcntl(m_hFile, F_GETFL) < 0)
        return Fail(errno, "CSerial::SetupReadTimeouts - Unable to obtain timeout information\n");
    SerialTimeouts to = m_timeouts;
    switch (eReadTimeout) {
    case READ_TIMEOUT_INTERVAL:
        to.ReadIntervalTimeout = 30; to.ReadTotalTimeoutMultiplier = 0; to.ReadTotalTimeoutConstant = 0;
        break;
    case READ_TIMEOUT_BLOCKING:
        to.ReadIntervalTimeout = 0; to.ReadTotalTimeoutMultiplier = 0; to.ReadTotalTimeoutConstant = 0;
        break;
    default:
        m_lLastError = E_INVALIDARG_;
        return m_lLastError;
    }
    m_timeouts = to;
    return m_lLastError;
}

LONG CSerial::SetMask(DWORD dwMask)
{
    m_lLastError = 0;
    if (m_hFile < 0) return Fail(ERROR_INVALID_HANDLE_, "CSerial::SetMask - Device is not opened\n");
    m_dwEventMask = dwMask;
    return m_lLastError;
}

void CSerial::CancelIo()
{
    // Reads and writes never stay pending past their call here, so there is
    // nothing in flight to cancel; the next call starts clean.
}

LONG CSerial::WaitEvent(SerialOverlapped* lpOverlapped, DWORD dwTimeout)
{
    m_lLastError = 0;
    if (m_hFile < 0) return Fail(ERROR_INVALID_HANDLE_, "CSerial::WaitEvent - Device is not opened\n");
    if (!m_hevtOverlapped && (lpOverlapped || dwTimeout != SERIAL_INFINITE))
        return Fail(ERROR_INVALID_FUNCTION_,
                    "CSerial::WaitEvent - Overlapped I/O is disabled, specified parameters are illegal.\n");
    assert(!m_hevtOverlapped || !lpOverlapped || lpOverlapped->bCompleted);

    m_eEvent = 0;
    int nTimeout = lpOverlapped ? 0 : (dwTimeout == SERIAL_INFINITE ? -1 : static_cast<int>(dwTimeout));
    pollfd pfd{m_hFile, static_cast<short>((m_dwEventMask & EV_RXCHAR) ? POLLIN : 0), 0};
    int n;
    do {
        n = ::poll(&pfd, 1, nTimeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno, "CSerial::WaitEvent - Unable to wait for COM event\n");
    if (n == 0) {
        if (lpOverlapped) {
            lpOverlapped->bCompleted = true;
            lpOverlapped->Internal = ERROR_TIMEOUT_;
            return 0;
        }
        CancelIo();
        m_lLastError = ERROR_TIMEOUT_;
        return m_lLastError;
    }
    if (pfd.revents & POLLIN) m_eEvent |= EV_RXCHAR;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) m_eEvent |= EV_ERR;
    if (lpOverlapped) {
        lpOverlapped->bCompleted = true;
        lpOverlapped->Internal = 0;
    }
    return 0;
}

LONG CSerial::Write(const void* pData, size_t iLen, DWORD* pdwWritten,
                    SerialOverlapped* lpOverlapped, DWORD dwTimeout)
{
    DWORD dwLocal = 0;
    if (!pdwWritten) pdwWritten = &dwLocal;
    *pdwWritten = 0;
    m_lLastError = 0;
    if (m_hFile < 0) return Fail(ERROR_INVALID_HANDLE_, "CSerial::Write - Device is not opened\n");
    if (!m_hevtOverlapped && (lpOverlapped || dwTimeout != SERIAL_INFINITE))
        return Fail(ERROR_INVALID_FUNCTION_,
                    "CSerial::Write - Overlapped I/O is disabled, specified parameters are illegal.\n");
    assert(!lpOverlapped || pdwWritten != &dwLocal);
    assert(!m_hevtOverlapped || !lpOverlapped || lpOverlapped->bCompleted);

    const auto* pb = static_cast<const uint8_t*>(pData);
    size_t nDone = 0;
    bool bDeadline = !lpOverlapped && dwTimeout != SERIAL_INFINITE;
    auto tDeadline = Clock::now() + std::chrono::milliseconds(bDeadline ? dwTimeout : 0);
    while (nDone < iLen) {
        ssize_t n = ::write(m_hFile, pb + nDone, iLen - nDone);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Fail(errno, "CSerial::Write - Unable to write the data\n");
        if (lpOverlapped) break;  // the caller's record completes with what went out
        int nWait = RemainingMs(bDeadline, tDeadline);
        if (nWait == 0) {
            CancelIo();
            m_lLastError = ERROR_TIMEOUT_;
            return m_lLastError;
        }
        pollfd pfd{m_hFile, POLLOUT, 0};
        int r = ::poll(&pfd, 1, nWait);
        if (r < 0 && errno != EINTR)
            return Fail(errno, "CSerial::Write - Unable to wait until data has been sent\n");
    }
    *pdwWritten = static_cast<DWORD>(nDone);
    if (lpOverlapped) {
        lpOverlapped->bCompleted = true;
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = static_cast<DWORD>(nDone);
    }
    return m_lLastError;
}

LONG CSerial::Read(void* pData, size_t iLen, DWORD* pdwRead, SerialOverlapped* lpOverlapped,
                   DWORD dwTimeout)
{
    DWORD dwLocal = 0;
    if (!pdwRead) pdwRead = &dwLocal;
    *pdwRead = 0;
    m_lLastError = 0;
    if (m_hFile < 0) return Fail(ERROR_INVALID_HANDLE_, "CSerial::Read - Device is not opened\n");
    std::memset(pData, 0xDC, iLen);
    if (!m_hevtOverlapped1 && (lpOverlapped || dwTimeout != SERIAL_INFINITE))
        return Fail(ERROR_INVALID_FUNCTION_,
                    "CSerial::Read - Overlapped I/O is disabled, specified parameters are illegal.\n");
    assert(!lpOverlapped || pdwRead != &dwLocal);
    assert(!m_hevtOverlapped1 || !lpOverlapped || lpOverlapped->bCompleted);

    auto* pb = static_cast<uint8_t*>(pData);
    size_t nGot = 0;
    bool bDeadline = !lpOverlapped && dwTimeout != SERIAL_INFINITE;
    auto tDeadline = Clock::now() + std::chrono::milliseconds(bDeadline ? dwTimeout : 0);
    const int nInterval = static_cast<int>(m_timeouts.ReadIntervalTimeout);
    while (nGot < iLen) {
        ssize_t n = ::read(m_hFile, pb + nGot, iLen - nGot);
        if (n > 0) {
            nGot += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            // A terminal that hung up reads as end of file; treat it as a lost device.
            return Fail(EIO, "CSerial::Read - Unable to read the data\n");
        }
        if (errno != EAGAIN) return Fail(errno, "CSerial::Read - Unable to read the data\n");
        if (lpOverlapped) break;

        int nWait = RemainingMs(bDeadline, tDeadline);
        bool bIntervalWait = false;
        if (nGot > 0 && nInterval > 0 && (nWait < 0 || nInterval < nWait)) {
            nWait = nInterval;
            bIntervalWait = true;
        }
        if (nWait == 0) {
            CancelIo();
            m_lLastError = ERROR_TIMEOUT_;
            return m_lLastError;
        }
        pollfd pfd{m_hFile, POLLIN, 0};
        int r = ::poll(&pfd, 1, nWait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail(errno, "CSerial::Read - Unable to wait until data has been read\n");
        }
        if (r == 0 && bIntervalWait) break;  // the line went quiet after some characters
    }
    *pdwRead = static_cast<DWORD>(nGot);
    if (lpOverlapped) {
        lpOverlapped->bCompleted = true;
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = static_cast<DWORD>(nGot);
    }
    return m_lLastError;
}

LONG CSerial::Purge()
{
    m_lLastError = 0;
    if (m_hFile < 0) return Fail(ERROR_INVALID_HANDLE_, "CSerial::Purge - Device is not opened\n");
    if (::tcflush(m_hFile, TCIOFLUSH) != 0)
        return Fail(errno, "CSerial::Purge - Overlapped completed without result\n");
    return m_lLastError;
}
