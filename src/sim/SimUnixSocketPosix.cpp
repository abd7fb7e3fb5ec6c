#include "SimUnixSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/FileAccess.h"

int ListenUnixSocket(const std::string& strPath, int nBacklog, UnixListenFault* pFault)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strPath.empty() || strPath.size() >= sizeof addr.sun_path) {
        *pFault = UnixListenFault::BadPath;
        return -1;
    }
    std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    struct stat st;
    if (::lstat(strPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *pFault = UnixListenFault::NotASocket;
            return -1;
        }
        ::unlink(strPath.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Private the moment it exists: a chmod afterwards leaves a moment in
    // which another user could connect and hold on.
    const mode_t oldMask = ::umask(0177);
    const bool bBound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(oldMask);
    if (!bBound || ::listen(fd, nBacklog) != 0) {
        const int nError = errno;
        if (fd >= 0) ::close(fd);
        errno = nError;
        *pFault = UnixListenFault::System;
        return -1;
    }
    *pFault = UnixListenFault::None;
    return fd;
}

bool WriteAdvert(const std::string& strPath, const std::string& strText)
{
    // Nobody waits on an advert surviving a power cut: no flush.
    return files::WriteWholeFile(strPath, reinterpret_cast<const uint8_t*>(strText.data()), strText.size(), true,
                                 files::FileAccess::Private, files::FileFlush::Later) == files::FileStatus::Ok;
}
