// The virtual drive's connection on POSIX: a unix socket, or TCP on the
// loopback address; and the simulators' adverts of their drives.
#include "scsi/VirtualScsi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/LinkStop.h"
#include "scsi/VirtualDriveFrame.h"
#include "util/SimAdverts.h"

namespace {

// "alice (uid 1000)", or the number alone for a user without a name.
std::string UserName(uid_t uid)
{
    passwd pw;
    passwd* pFound = nullptr;
    // The entry's strings live in this buffer, so the name is copied into a std::string before
    // returning. An entry too large for it falls back to the number.
    char achBuf[4096];
    const std::string strUid = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &pw, achBuf, sizeof achBuf, &pFound) == 0 && pFound && pFound->pw_name)
        return std::string(pFound->pw_name) + " (" + strUid + ")";
    return strUid;
}

std::string OctalMode(mode_t mode)
{
    // The mask drops the file type bits, so a regular file's 0100644 prints as "0644"; four digits
    // and the terminator fit.
    char sz[8];
    std::snprintf(sz, sizeof sz, "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}

// How long a wait goes on once a stop is asked for.
constexpr int STOP_GRACE_MS = 700;

int MsLeft(VirtualDriveDeadline tDeadline)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - VirtualDriveClock::now()).count();
    // Never negative, because poll takes a negative timeout as wait forever.
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

bool WaitFor(int fd, short nEvents, VirtualDriveDeadline tDeadline)
{
    // In short slices: a stop request, or a signal that brought one, ends the
    // wait soon instead of at the deadline.
    bool bStopSeen = false;
    for (;;) {
        if (!bStopSeen && LinkStopRequestedHere()) {
            // A reply already on its way gets a moment to arrive: a request
            // cut off half way shuts the connection, and the exchanges that
            // undo what the stopped operation changed need it.
            bStopSeen = true;
            tDeadline = std::min(tDeadline, VirtualDriveClock::now() + std::chrono::milliseconds(STOP_GRACE_MS));
        }
        const int nLeft = MsLeft(tDeadline);
        pollfd pfd{fd, nEvents, 0};
        const int n = ::poll(&pfd, 1, std::min(nLeft, LINK_STOP_POLL_MS));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        // By the clock, not by the slice: a poll may come back early.
        if (MsLeft(tDeadline) == 0) return false;
    }
}

}  // namespace

const char* VirtualDriveAddressForms() { return "tcp:127.0.0.1:PORT or a socket path"; }

// Judges the file first, then connects, then judges the listener. Failures leave by one of two
// lambdas: missed sets the kind of miss, refuse sets *pbRefused and keeps the miss at None, so a
// caller has to test *pbRefused first.
int ConnectOwnUnixSocket(const std::string& strPath, std::string* pstrWhy, bool* pbRefused, VirtualDriveMiss* pMiss)
{
    *pbRefused = false;
    VirtualDriveMiss missIgnored = VirtualDriveMiss::None;
    // Lets the code below set the miss without testing pMiss for null each time.
    VirtualDriveMiss& miss = pMiss ? *pMiss : missIgnored;
    miss = VirtualDriveMiss::None;
    auto missed = [&](int nErrno) {
        *pstrWhy = "cannot reach " + strPath + ": " + std::strerror(nErrno);
        // ENOENT also comes from a symbolic link whose target is gone.
        miss = nErrno == ENOENT         ? VirtualDriveMiss::NoFile
               : nErrno == ECONNREFUSED ? VirtualDriveMiss::NoListener
                                        : VirtualDriveMiss::Other;
        return -1;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size must stay below that of sun_path to leave room for the terminator: on Linux the
    // field has 108 bytes, so 107 characters are the most.
    if (strPath.empty() || strPath.size() >= sizeof addr.sun_path) {
        *pstrWhy = "bad socket path " + strPath;
        miss = VirtualDriveMiss::BadPath;
        return -1;
    }
    std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    // The effective user, as this is the id that SO_PEERCRED reports for the other side.
    const uid_t me = ::geteuid();
    auto refuse = [&](const std::string& strWhy) {
        *pstrWhy = strWhy;
        *pbRefused = true;
        return -1;
    };
    // Whoever owns the socket file chose who may listen there; in a shared
    // folder that may be someone else. A link is judged as well as its target.
    struct stat st;
    // lstat looks at the link itself, which stat would pass through unseen.
    if (::lstat(strPath.c_str(), &st) != 0) return missed(errno);
    if (S_ISLNK(st.st_mode) && st.st_uid != me)
        return refuse(strPath + " is a symbolic link that belongs to " + UserName(st.st_uid) + "; refused");
    // From here st describes the link's target, so the type and owner checks below judge what
    // connect will reach.
    if (S_ISLNK(st.st_mode) && ::stat(strPath.c_str(), &st) != 0) return missed(errno);
    if (!S_ISSOCK(st.st_mode)) return refuse(strPath + " is not a socket; refused");
    if (st.st_uid != me)
        return refuse("The socket " + strPath + " belongs to " + UserName(st.st_uid) + ", not to you (" +
                      UserName(me) + "); refused");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may change errno.
        const int nErrno = errno;
        if (fd >= 0) ::close(fd);
        return missed(nErrno);
    }
    // The file may have been swapped since; the listener's own credentials cannot.
    ucred cred{};
    socklen_t nLen = sizeof cred;
    // The length is checked too, so that cred.uid is compared only when the kernel filled the
    // whole structure.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nLen) != 0 || nLen != sizeof cred || cred.uid != me) {
        const std::string strWho = nLen == sizeof cred ? UserName(cred.uid) : std::string("an unknown user");
        ::close(fd);
        return refuse("The program listening on " + strPath + " runs as " + strWho + ", not as you (" + UserName(me) +
                      "); refused");
    }
    // The descriptor is now the caller's, to be given back through VirtualDriveClose.
    return fd;
}

int VirtualDriveConnectTcp(uint16_t wPort, VirtualDriveDeadline tDeadline)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Not blocking: a listener whose queue is full lets the kernel retry for
    // minutes, and our wait has a deadline.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int nError = errno;
        if (nError == EINPROGRESS && WaitFor(fd, POLLOUT, tDeadline)) {
            socklen_t nLen = sizeof nError;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0) nError = errno;
        } else if (nError == EINPROGRESS) {
            nError = ETIMEDOUT;
        }
        if (nError != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Each request is a small header and a reply: Nagle would hold them back.
    int nOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return fd;
}

int VirtualDriveOwnPid() { return static_cast<int>(::getpid()); }

// True only when all n bytes were handed to the kernel. After false an unknown part may have gone
// out, so the stream cannot be used for another frame.
bool VirtualDriveSend(int fd, const uint8_t* p, size_t n, VirtualDriveDeadline tDeadline)
{
    while (n > 0) {
        if (!WaitFor(fd, POLLOUT, tDeadline)) return false;
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, which would end
        // the process by default. MSG_DONTWAIT keeps a large buffer from blocking past the
        // deadline once poll has reported some room.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            // Going back through WaitFor keeps these retries under the deadline and the stop
            // request.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        // The kernel may take only a part: of 100 bytes with 60 taken, the next round sends the
        // last 40.
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool VirtualDriveRecv(int fd, uint8_t* p, size_t n, VirtualDriveDeadline tDeadline)
{
    while (n > 0) {
        if (!WaitFor(fd, POLLIN, tDeadline)) return false;
        // Asks for no more than is still missing, so bytes of a following frame stay in the
        // socket. PresentSecret depends on this.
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

// The descriptor stays open, so its number cannot pass to another file before VirtualDriveClose.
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
        if (const int nPid = AdvertPid(e->d_name, ".usb")) pids.push_back(nPid);
    }
    ::closedir(pDir);
    std::sort(pids.begin(), pids.end());
    for (int nPid : pids) {
        const std::string strFile = VirtualDriveAdvertPath(nPid);
        const AdvertOwner owner = AdvertOwnerOf(nPid);
        if (owner == AdvertOwner::Gone) RemoveStaleAdvertFile(strFile);
        if (owner != AdvertOwner::Running) continue;
        struct stat fst;
        if (::lstat(strFile.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > 4096) continue;
        std::ifstream in(strFile);
        for (std::string strLine; std::getline(in, strLine);)
            if (strLine.compare(0, 4, "usb=") == 0 && strLine.size() > 4) out.push_back({nPid, strLine.substr(4)});
    }
    return out;
}

std::string VirtualDriveSecretDefaultPath(uint16_t wPort)
{
    // The name starts with a letter, so ListVirtualDrives passes over it in the same directory.
    return SimulatorAdvertDir() + "/sim-" + std::to_string(wPort) + ".secret";
}

bool ReadVirtualDriveSecret(const std::string& strPath, std::string* pstrSecret, std::string* pstrWhy)
{
    const std::string strWhat = "the secret file " + strPath;
    // Judged on the opened file itself, so it cannot be swapped in between.
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            *pstrWhy = "no secret file " + strPath + " (quorvane-sim writes it while it listens on that port; " +
                       "or set " + VIRTUAL_USB_SECRET_ENV + " to its secret file)";
        else if (errno == ELOOP)
            *pstrWhy = strWhat + " is a symbolic link; refused";
        else
            *pstrWhy = "cannot open " + strWhat + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string strWhy;
    if (::fstat(fd, &st) != 0)
        strWhy = "cannot read " + strWhat + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        strWhy = strWhat + " is not a regular file; refused";
    else if (st.st_uid != ::geteuid())
        strWhy = strWhat + " belongs to " + UserName(st.st_uid) + ", not to you; refused";
    else if (st.st_mode & 077)
        strWhy = strWhat + " can be read by others (mode " + OctalMode(st.st_mode) + "); refused";
    char ach[VDRIVE_SECRET_DIGITS + 32] = {};
    ssize_t n = 0;
    if (strWhy.empty()) {
        while ((n = ::read(fd, ach, sizeof ach)) < 0 && errno == EINTR) {
        }
    }
    ::close(fd);
    if (strWhy.empty()) {
        std::string strText(ach, n > 0 ? static_cast<size_t>(n) : 0);
        int nPid = 0;
        if (!ParseVirtualDriveSecretText(strText, pstrSecret, &nPid)) {
            strWhy = strWhat + " holds no secret";
        } else if (const AdvertOwner owner = nPid ? AdvertOwnerOf(nPid) : AdvertOwner::Running;
                   owner != AdvertOwner::Running) {
            // Whoever listens on its port now is not the simulator that wrote it.
            std::fill(pstrSecret->begin(), pstrSecret->end(), '\0');
            pstrSecret->clear();
            if (owner == AdvertOwner::Gone) {
                RemoveStaleAdvertFile(strPath);
                strWhy = strWhat + " was left by a simulator that is no longer running (pid " + std::to_string(nPid) +
                         "); removed";
            } else {
                strWhy = strWhat + " names pid " + std::to_string(nPid) +
                         ", which is not a simulator of yours; refused";
            }
        }
        std::fill(strText.begin(), strText.end(), '\0');
    }
    std::memset(ach, 0, sizeof ach);
    if (!strWhy.empty()) *pstrWhy = strWhy;
    return strWhy.empty();
}
