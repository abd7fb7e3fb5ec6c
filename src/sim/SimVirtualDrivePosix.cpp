#include "SimVirtualDrive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "scsi/VirtualScsi.h"

namespace {

bool WriteFile(const std::string& strPath, const std::string& strText)
{
    const std::string strTemp = strPath + ".tmp";
    const int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t nDone = 0;
    while (nDone < strText.size()) {
        const ssize_t n = ::write(fd, strText.data() + nDone, strText.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    const bool bOk = ::close(fd) == 0 && nDone == strText.size();
    // Renamed whole: a reader never sees half of it.
    if (!bOk || ::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        ::unlink(strTemp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool CSimVirtualDrive::Open(const std::string& strSocket, std::string* pstrError)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strSocket.empty() || strSocket.size() >= sizeof addr.sun_path) {
        *pstrError = "USB socket path empty or too long: " + strSocket;
        return false;
    }
    std::memcpy(addr.sun_path, strSocket.c_str(), strSocket.size() + 1);
    struct stat st;
    if (::lstat(strSocket.c_str(), &st) == 0) {
        // A socket left by an earlier run is ours to replace; anything else is not.
        if (!S_ISSOCK(st.st_mode)) {
            *pstrError = strSocket + " exists and is not a socket";
            return false;
        }
        ::unlink(strSocket.c_str());
    }
    m_fdListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Private the moment it exists: a chmod afterwards leaves a moment in
    // which another user could connect and hold on.
    const mode_t oldMask = ::umask(0177);
    const bool bBound = m_fdListen >= 0 && ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(oldMask);
    if (!bBound || ::listen(m_fdListen, 8) != 0) {
        *pstrError = "USB socket " + strSocket + ": " + std::strerror(errno);
        if (m_fdListen >= 0) ::close(m_fdListen);
        m_fdListen = -1;
        return false;
    }
    m_strSocket = strSocket;
    if (::lstat(strSocket.c_str(), &st) == 0) {
        m_devSocket = st.st_dev;
        m_inoSocket = st.st_ino;
    }
    return Listening(pstrError);
}

bool CSimVirtualDrive::Advertise(std::string* pstrError)
{
    const std::string strAdvert = VirtualDriveAdvertPath(static_cast<int>(::getpid()));
    if (!WriteFile(strAdvert, "usb=" + m_strSocket + "\n")) {
        *pstrError = "cannot write " + strAdvert + ": " + std::strerror(errno);
        return false;
    }
    m_strAdvert = strAdvert;
    return true;
}

void CSimVirtualDrive::Unadvertise()
{
    // Only our own socket: a later simulator may have taken the path over.
    struct stat st;
    if (m_inoSocket != 0 && ::lstat(m_strSocket.c_str(), &st) == 0 && st.st_dev == m_devSocket &&
        st.st_ino == m_inoSocket)
        ::unlink(m_strSocket.c_str());
    if (!m_strAdvert.empty()) ::unlink(m_strAdvert.c_str());
}
