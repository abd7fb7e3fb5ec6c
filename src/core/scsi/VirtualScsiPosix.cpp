// The virtual drive's connection on POSIX: a unix socket, or TCP on the
// loopback address; and the simulators' adverts of their drives.
#include "scsi/VirtualScsi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "protocol/LinkStop.h"
#include "serial/PortList.h"

namespace {

int MsLeft(VirtualDriveDeadline tDeadline)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - VirtualDriveClock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

bool WaitFor(int fd, short nEvents, VirtualDriveDeadline tDeadline)
{
    // In short slices: a stop request, or a signal that brought one, ends the
    // wait within a slice instead of at the deadline.
    for (;;) {
        if (LinkStopRequested()) return false;
        const int nLeft = MsLeft(tDeadline);
        pollfd pfd{fd, nEvents, 0};
        const int n = ::poll(&pfd, 1, std::min(nLeft, LINK_STOP_POLL_MS));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (n == 0 && nLeft <= LINK_STOP_POLL_MS) return false;
    }
}

}  // namespace

int VirtualDriveConnectUnix(const std::string& strPath)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strPath.empty() || strPath.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int VirtualDriveConnectTcp(uint16_t wPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Each request is a small header and a reply: Nagle would hold them back.
    int nOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return fd;
}

bool VirtualDriveSend(int fd, const uint8_t* p, size_t n, VirtualDriveDeadline tDeadline)
{
    while (n > 0) {
        if (!WaitFor(fd, POLLOUT, tDeadline)) return false;
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool VirtualDriveRecv(int fd, uint8_t* p, size_t n, VirtualDriveDeadline tDeadline)
{
    while (n > 0) {
        if (!WaitFor(fd, POLLIN, tDeadline)) return false;
        const ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
        if (k == 0) return false;  // the drive went away
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void VirtualDriveShutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void VirtualDriveClose(int fd) { ::close(fd); }

std::string VirtualDriveAdvertPath(int nPid) { return SimulatorAdvertDir() + "/" + std::to_string(nPid) + ".usb"; }

std::vector<VirtualDriveAdvert> ListVirtualDrives()
{
    std::vector<VirtualDriveAdvert> out;
    const std::string strDir = SimulatorAdvertDir();
    // Only a directory of our own: in a shared /tmp anyone could plant one.
    struct stat st;
    if (::lstat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return out;
    DIR* pDir = ::opendir(strDir.c_str());
    if (!pDir) return out;
    std::vector<int> pids;
    while (const dirent* e = ::readdir(pDir)) {
        const std::string strName = e->d_name;
        const size_t nDigits = strName.find_first_not_of("0123456789");
        if (nDigits == 0 || nDigits > 9 || strName.substr(nDigits) != ".usb") continue;
        pids.push_back(std::atoi(strName.c_str()));
    }
    ::closedir(pDir);
    std::sort(pids.begin(), pids.end());
    for (int nPid : pids) {
        if (nPid <= 0 || (::kill(nPid, 0) != 0 && errno != EPERM)) continue;
        const std::string strFile = VirtualDriveAdvertPath(nPid);
        struct stat fst;
        if (::lstat(strFile.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > 4096) continue;
        std::ifstream in(strFile);
        for (std::string strLine; std::getline(in, strLine);)
            if (strLine.compare(0, 4, "usb=") == 0 && strLine.size() > 4) out.push_back({nPid, strLine.substr(4)});
    }
    return out;
}
