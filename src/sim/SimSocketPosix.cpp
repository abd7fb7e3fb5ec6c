#include "SimSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

bool SimSocketsStart(std::string*) { return true; }

int SimTcpListen(uint16_t wPort, uint16_t* pwBound, std::string* pstrError)
{
    // The loopback address only: whoever connects is served, so no other
    // machine may reach it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int nOne = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    socklen_t nLen = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        *pstrError = "TCP port " + std::to_string(wPort) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *pwBound = ntohs(addr.sin_port);
    return fd;
}

int SimTcpConnect(uint16_t wPort, int nTimeoutSec, std::string* pstrError)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int nError = fd < 0 ? errno : 0;
    // Not blocking while it connects: a listener with a full queue would
    // otherwise hold us for the kernel's minutes of retries.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        nError = errno;
        pollfd pfd{fd, POLLOUT, 0};
        int n = 0;
        while (nError == EINPROGRESS && (n = ::poll(&pfd, 1, nTimeoutSec * 1000)) < 0 && errno == EINTR) {
        }
        socklen_t nLen = sizeof nError;
        if (nError == EINPROGRESS)
            nError = n <= 0 ? ETIMEDOUT : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 ? errno : nError;
    }
    if (nError != 0) {
        *pstrError = "cannot reach 127.0.0.1:" + std::to_string(wPort) + ": " + std::strerror(nError);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{nTimeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

int SimAccept(int fdListen)
{
    const int fd = ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    // Replies are small and each waits for the next request: no Nagle delay.
    // (Fails harmlessly on unix sockets.)
    int nOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return fd;
}

long SimRecv(int fd, void* pv, size_t n)
{
    for (;;) {
        const ssize_t r = ::recv(fd, pv, n, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? SIM_IO_AGAIN : SIM_IO_ERROR;
    }
}

long SimSend(int fd, const void* pv, size_t n)
{
    for (;;) {
        const ssize_t r = ::send(fd, pv, n, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? SIM_IO_AGAIN : SIM_IO_ERROR;
    }
}

void SimSetBlocking(int fd, int nSec)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{nSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SimCloseSocket(int fd) { ::close(fd); }

std::string SimSocketError() { return std::strerror(errno); }
