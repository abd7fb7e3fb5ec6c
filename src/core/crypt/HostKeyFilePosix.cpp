#include "crypt/HostKeyPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

std::string OctalMode(mode_t mode)
{
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}

}  // namespace

std::string HostKeyPlatformDefaultPath()
{
    const char* psz = std::getenv("QUORVANE_HOST_KEY");
    if (psz && *psz) return psz;
    psz = std::getenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as for every XDG variable.
    if (psz && psz[0] == '/') return std::string(psz) + "/quorvane/host-key";
    std::string strHome;
    psz = std::getenv("HOME");
    if (psz && *psz) {
        strHome = psz;
    } else {
        struct passwd pw;
        struct passwd* ppw = nullptr;
        char achBuf[4096];
        if (getpwuid_r(getuid(), &pw, achBuf, sizeof(achBuf), &ppw) == 0 && ppw && ppw->pw_dir)
            strHome = ppw->pw_dir;
    }
    if (strHome.empty()) return std::string();
    return strHome + "/.config/quorvane/host-key";
}

namespace {

// Opens the key file for reading and judges the descriptor itself; -1 with
// the reason otherwise. Only the message ever looks at the name again.
int OpenPrivate(const std::string& strPath, std::string& strWhy)
{
    const std::string strWhat = "host key file " + strPath;
    // O_NONBLOCK: a FIFO put in the key's place must not hold the tool up.
    const int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int nError = errno;
        struct stat st;
        if (nError == ENOENT)
            strWhy = strWhat + " does not exist (create one with: quorvane-cli keygen)";
        else if (lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            strWhy = strWhat + " is a symbolic link, not a regular file; refused";
        else if (nError == ENXIO || (lstat(strPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
            strWhy = strWhat + " is not a regular file";
        else
            strWhy = "cannot open " + strWhat + ": " + std::strerror(nError);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        strWhy = "cannot open " + strWhat + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        strWhy = strWhat + " is not a regular file";
    } else if (st.st_uid != geteuid()) {
        // As ssh does for its keys: another user's file could have been put
        // there for us, or be read by them whatever its mode says.
        strWhy = strWhat + " belongs to another user (uid " + std::to_string(st.st_uid) +
                 "); refused. Create your own with: quorvane-cli keygen --force";
    } else if (st.st_mode & 077) {
        strWhy = strWhat + " can be accessed by group or others (mode " + OctalMode(st.st_mode) +
                 "); refused. Make it private with: chmod 600 " + strPath;
    } else {
        strWhy.clear();
        return fd;
    }
    close(fd);
    return -1;
}

}  // namespace

bool HostKeyPlatformCheckPrivate(const std::string& strPath, std::string& strWhy)
{
    const int fd = OpenPrivate(strPath, strWhy);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool HostKeyPlatformReadPrivate(const std::string& strPath, char* pBuf, size_t nSize, size_t* pnRead,
                                std::string& strWhy)
{
    *pnRead = 0;
    const int fd = OpenPrivate(strPath, strWhy);
    if (fd < 0) return false;
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = read(fd, pBuf + nDone, nSize - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            strWhy = "cannot read host key file " + strPath + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        nDone += static_cast<size_t>(n);
    }
    close(fd);
    *pnRead = nDone;
    return true;
}
