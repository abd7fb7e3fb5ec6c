#include "scsi/VirtualScsi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "scsi/VirtualDriveFrame.h"
#include "serial/PortList.h"

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point tDeadline)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

bool WaitFor(int fd, short nEvents, Clock::time_point tDeadline)
{
    for (;;) {
        pollfd pfd{fd, nEvents, 0};
        const int n = ::poll(&pfd, 1, MsLeft(tDeadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool SendAll(int fd, const uint8_t* p, size_t n, Clock::time_point tDeadline)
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

bool RecvAll(int fd, uint8_t* p, size_t n, Clock::time_point tDeadline)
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

}  // namespace

std::vector<ScsiCandidate> CVirtualScsiBackend::ListCandidates()
{
    const char* pszPath = std::getenv(VIRTUAL_USB_ENV);
    if (!pszPath || !*pszPath) return {};
    return {{pszPath, ScsiDriveKind::Removable}};
}

int CVirtualScsiBackend::Open(const std::string& strPath)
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

bool CVirtualScsiBackend::Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction,
                                  uint8_t* pbyBuf, int nLen, int nTimeoutSec, int* pnTransferred)
{
    if (hDevice < 0 || !pbyCdb || nLen < 0 || static_cast<uint32_t>(nLen) > VDRIVE_MAX_DATA ||
        (nLen > 0 && !pbyBuf))
        return false;
    const auto tDeadline = Clock::now() + std::chrono::seconds(nTimeoutSec > 0 ? nTimeoutSec : 0);

    VirtualDriveRequest req;
    std::memcpy(req.abCdb, pbyCdb, 6);
    req.byDirection = direction == ScsiDirection::Read ? VDRIVE_DIR_READ : VDRIVE_DIR_WRITE;
    req.dwLength = static_cast<uint32_t>(nLen);
    uint8_t abHeader[VDRIVE_REQUEST_HEADER];
    EncodeRequestHeader(req, abHeader);

    // Once a request is abandoned half way, a late reply would pass for the
    // answer to the next one: the connection is shut for good instead.
    auto abandon = [hDevice] {
        ::shutdown(hDevice, SHUT_RDWR);
        return false;
    };
    if (!SendAll(hDevice, abHeader, sizeof abHeader, tDeadline)) return abandon();
    if (direction == ScsiDirection::Write && nLen > 0 &&
        !SendAll(hDevice, pbyBuf, static_cast<size_t>(nLen), tDeadline))
        return abandon();

    uint8_t abReply[VDRIVE_REPLY_HEADER];
    if (!RecvAll(hDevice, abReply, sizeof abReply, tDeadline)) return abandon();
    VirtualDriveReply rep;
    DecodeReplyHeader(abReply, &rep);
    if (rep.dwLength > static_cast<uint32_t>(nLen)) return abandon();
    if (rep.byStatus != VDRIVE_STATUS_GOOD) return rep.dwLength == 0 ? false : abandon();
    if (direction == ScsiDirection::Read && rep.dwLength > 0 &&
        !RecvAll(hDevice, pbyBuf, rep.dwLength, tDeadline))
        return abandon();
    if (pnTransferred) *pnTransferred = static_cast<int>(rep.dwLength);
    return true;
}

void CVirtualScsiBackend::Close(int hDevice)
{
    if (hDevice >= 0) ::close(hDevice);
}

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
