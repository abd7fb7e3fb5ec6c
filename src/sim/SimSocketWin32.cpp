#include "SimSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

SOCKET Sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

void SetNonBlocking(SOCKET s, bool bOn)
{
    u_long nOn = bOn ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &nOn);
}

}  // namespace

bool SimSocketsStart(std::string* pstrError)
{
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) == 0) return true;
    *pstrError = "cannot start Winsock";
    return false;
}

int SimTcpListen(uint16_t wPort, uint16_t* pwBound, std::string* pstrError)
{
    // The loopback address only: whoever connects is served, so no other
    // machine may reach it. Exclusive, so no other program can take the port over.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL bOne = TRUE;
    if (s != INVALID_SOCKET)
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bOne), sizeof bOne);
    int nLen = sizeof addr;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 8) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        *pstrError = "TCP port " + std::to_string(wPort) + ": " + SimSocketError();
        if (s != INVALID_SOCKET) ::closesocket(s);
        return -1;
    }
    SetNonBlocking(s, true);
    *pwBound = ntohs(addr.sin_port);
    return Fd(s);
}

int SimTcpConnect(uint16_t wPort, int nTimeoutSec, std::string* pstrError)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool bConnected = false;
    if (s != INVALID_SOCKET) {
        // Not blocking while it connects, so the wait has a bound.
        SetNonBlocking(s, true);
        bConnected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!bConnected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD pfd = {};
            pfd.fd = s;
            pfd.events = POLLWRNORM;
            int nError = 0;
            int nLen = sizeof nError;
            bConnected = ::WSAPoll(&pfd, 1, nTimeoutSec * 1000) > 0 &&
                         ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLen) == 0 &&
                         nError == 0;
        }
        SetNonBlocking(s, false);
    }
    if (!bConnected) {
        *pstrError = "cannot reach 127.0.0.1:" + std::to_string(wPort) + ": " + SimSocketError();
        if (s != INVALID_SOCKET) ::closesocket(s);
        return -1;
    }
    const DWORD dwMs = static_cast<DWORD>(nTimeoutSec) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs);
    return Fd(s);
}

int SimAccept(int fdListen)
{
    const SOCKET s = ::accept(Sock(fdListen), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    SetNonBlocking(s, true);
    // Replies are small and each waits for the next request: no Nagle delay.
    BOOL bOne = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOne), sizeof bOne);
    return Fd(s);
}

long SimRecv(int fd, void* pv, size_t n)
{
    const int r = ::recv(Sock(fd), static_cast<char*>(pv), static_cast<int>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), 0);
    if (r >= 0) return r;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? SIM_IO_AGAIN : SIM_IO_ERROR;
}

long SimSend(int fd, const void* pv, size_t n)
{
    const int r =
        ::send(Sock(fd), static_cast<const char*>(pv), static_cast<int>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), 0);
    if (r >= 0) return r;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? SIM_IO_AGAIN : SIM_IO_ERROR;
}

void SimSetBlocking(int fd, int nSec)
{
    SetNonBlocking(Sock(fd), false);
    const DWORD dwMs = static_cast<DWORD>(nSec) * 1000;
    ::setsockopt(Sock(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs);
}

void SimCloseSocket(int fd) { ::closesocket(Sock(fd)); }

std::string SimSocketError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }
