// CSerial's OS calls on POSIX: termios for the line, poll() for the time-outs.
#include "serial/SerialOs.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "util/BaudRates.h"

namespace {

using Clock = std::chrono::steady_clock;
using serial_os::IoStatus;
using serial_os::IoStep;

LONG LastError() { return SerialErrorFromErrno(errno); }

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

// An operation on the caller's own record is tried once without waiting; the
// record completes at once with what was done.
void Complete(SerialOverlapped* lpOverlapped, LONG lResult, size_t nDone)
{
    if (!lpOverlapped) return;
    lpOverlapped->bCompleted = true;
    lpOverlapped->Internal = static_cast<DWORD>(lResult);
    lpOverlapped->InternalHigh = static_cast<DWORD>(nDone);
}

}  // namespace

namespace serial_os {

LONG Open(const char* pszDevice, SerialHandle* phFile)
{
    if (!pszDevice) return ERROR_FILE_NOT_FOUND_;
    const int fd = ::open(pszDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return LastError();
    // The port is not shared: a second opener (another program or instance) is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another program: busy, as an exclusive terminal answers too.
        const LONG lError = errno == EWOULDBLOCK ? ERROR_BUSY_ : LastError();
        ::close(fd);
        return lError;
    }
    ::ioctl(fd, TIOCEXCL);
    *phFile = fd;
    return 0;
}

void Close(SerialHandle hFile)
{
    // A pseudo-terminal keeps TIOCEXCL past our close; the next open must not find it.
    ::ioctl(hFile, TIOCNXCL);
    ::close(hFile);
}

// poll() does the waiting: no event object is needed.
LONG MakeEvent(SerialEvent* phEvent)
{
    *phEvent = 1;
    return 0;
}

void FreeEvent(SerialEvent) {}

LONG SetQueues(SerialHandle hFile, DWORD, DWORD)
{
    // The kernel sizes tty queues itself; we only check that this is a terminal.
    termios tio;
    return ::tcgetattr(hFile, &tio) == 0 ? 0 : LastError();
}

Defaults ApplyDefaults(SerialHandle hFile, const char*, SerialDcb* pDcb)
{
    // Raw 8N1 with no flow control, speed as found.
    termios tio;
    if (::tcgetattr(hFile, &tio) != 0) return Defaults::NotObtained;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB | PARODD | CMSPAR);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN 1 makes an empty non-blocking read say EAGAIN, so 0 can mean hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const bool bSet = ::tcsetattr(hFile, TCSANOW, &tio) == 0;
    *pDcb = SerialDcb();
    const speed_t sp = ::cfgetospeed(&tio);
    for (const DWORD b : BAUD_RATE_TABLE) {
        speed_t s;
        if (BaudToSpeed(b, &s) && s == sp) pDcb->BaudRate = b;
    }
    return bSet ? Defaults::Applied : Defaults::NotSet;
}

// termios keeps no DCB: the settings are ours, the check is that it is a terminal.
LONG GetDcb(SerialHandle hFile, SerialDcb*)
{
    termios tio;
    return ::tcgetattr(hFile, &tio) == 0 ? 0 : LastError();
}

LONG SetDcb(SerialHandle hFile, const SerialDcb& dcb)
{
    termios tio;
    if (::tcgetattr(hFile, &tio) != 0) return LastError();
    speed_t speed;
    if (!BaudToSpeed(dcb.BaudRate, &speed)) return SerialErrorFromErrno(EINVAL);
    tcflag_t size;
    switch (dcb.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return SerialErrorFromErrno(EINVAL);
    }
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= size | CLOCAL | CREAD;
    switch (dcb.Parity) {
    case NOPARITY: break;
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: return SerialErrorFromErrno(EINVAL);
    }
    if (dcb.StopBits != ONESTOPBIT) tio.c_cflag |= CSTOPB;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    if (dcb.fParity) tio.c_iflag |= INPCK;
    if (dcb.fOutX) tio.c_iflag |= IXON;
    if (dcb.fInX) tio.c_iflag |= IXOFF;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(hFile, TCSANOW, &tio) != 0) return LastError();
    // Modem lines do not exist on every device (a pseudo-terminal has none).
    int nDtr = TIOCM_DTR;
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) ::ioctl(hFile, TIOCMBIC, &nDtr);
    else ::ioctl(hFile, TIOCMBIS, &nDtr);
    return 0;
}

// Time-outs are ours too: poll() applies them call by call.
LONG GetTimeouts(SerialHandle hFile, SerialTimeouts*) { return ::fcntl(hFile, F_GETFL) < 0 ? LastError() : 0; }

LONG SetTimeouts(SerialHandle, const SerialTimeouts&) { return 0; }

LONG SetMask(SerialHandle, DWORD) { return 0; }

LONG Purge(SerialHandle hFile) { return ::tcflush(hFile, TCIOFLUSH) == 0 ? 0 : LastError(); }

bool IsComplete(const SerialOverlapped* lpOverlapped) { return lpOverlapped->bCompleted; }

IoStatus WaitEvent(const IoCall& io, DWORD dwMask, DWORD* pdwEvent)
{
    *pdwEvent = 0;
    const int nTimeout = io.lpOverlapped ? 0 : (io.dwTimeout == SERIAL_INFINITE ? -1 : static_cast<int>(io.dwTimeout));
    pollfd pfd{io.hFile, static_cast<short>((dwMask & EV_RXCHAR) ? POLLIN : 0), 0};
    int n;
    do {
        n = ::poll(&pfd, 1, nTimeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {LastError(), IoStep::Start};
    if (n == 0) {
        if (io.lpOverlapped) {
            Complete(io.lpOverlapped, ERROR_TIMEOUT_, 0);
            return {};
        }
        return {ERROR_TIMEOUT_, IoStep::Wait};
    }
    if (pfd.revents & POLLIN) *pdwEvent |= EV_RXCHAR;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) *pdwEvent |= EV_ERR;
    Complete(io.lpOverlapped, 0, 0);
    return {};
}

IoStatus Write(const IoCall& io, const void* pData, size_t iLen, DWORD* pdwWritten)
{
    const auto* pb = static_cast<const uint8_t*>(pData);
    size_t nDone = 0;
    const bool bDeadline = !io.lpOverlapped && io.dwTimeout != SERIAL_INFINITE;
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(bDeadline ? io.dwTimeout : 0);
    while (nDone < iLen) {
        const ssize_t n = ::write(io.hFile, pb + nDone, iLen - nDone);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return {LastError(), IoStep::Start};
        if (io.lpOverlapped) break;  // the caller's record completes with what went out
        const int nWait = RemainingMs(bDeadline, tDeadline);
        if (nWait == 0) return {ERROR_TIMEOUT_, IoStep::Wait};
        pollfd pfd{io.hFile, POLLOUT, 0};
        if (::poll(&pfd, 1, nWait) < 0 && errno != EINTR) return {LastError(), IoStep::Wait};
    }
    *pdwWritten = static_cast<DWORD>(nDone);
    Complete(io.lpOverlapped, 0, nDone);
    return {};
}

IoStatus Read(const IoCall& io, void* pData, size_t iLen, DWORD* pdwRead, DWORD dwInterval)
{
    auto* pb = static_cast<uint8_t*>(pData);
    size_t nGot = 0;
    const bool bDeadline = !io.lpOverlapped && io.dwTimeout != SERIAL_INFINITE;
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(bDeadline ? io.dwTimeout : 0);
    const int nInterval = static_cast<int>(dwInterval);
    while (nGot < iLen) {
        const ssize_t n = ::read(io.hFile, pb + nGot, iLen - nGot);
        if (n > 0) {
            nGot += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A terminal that hung up reads as end of file: a lost device.
        if (n == 0) return {SerialErrorFromErrno(EIO), IoStep::Start};
        if (errno != EAGAIN) return {LastError(), IoStep::Start};
        if (io.lpOverlapped) break;

        int nWait = RemainingMs(bDeadline, tDeadline);
        bool bIntervalWait = false;
        if (nGot > 0 && nInterval > 0 && (nWait < 0 || nInterval < nWait)) {
            nWait = nInterval;
            bIntervalWait = true;
        }
        if (nWait == 0) return {ERROR_TIMEOUT_, IoStep::Wait};
        pollfd pfd{io.hFile, POLLIN, 0};
        const int r = ::poll(&pfd, 1, nWait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {LastError(), IoStep::Wait};
        }
        if (r == 0 && bIntervalWait) break;  // the line went quiet after some characters
    }
    *pdwRead = static_cast<DWORD>(nGot);
    Complete(io.lpOverlapped, 0, nGot);
    return {};
}

}  // namespace serial_os
