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

bool MakeDirectories(const std::string& strDir, std::string& strWhy)
{
    if (strDir.empty()) return true;
    size_t nPos = 0;
    while (nPos != std::string::npos) {
        nPos = strDir.find('/', nPos + 1);
        const std::string strPart = strDir.substr(0, nPos);
        if (strPart.empty()) continue;
        if (mkdir(strPart.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st;
            if (stat(strPart.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                strWhy = "cannot create directory " + strPart + ": not a directory";
                return false;
            }
            continue;
        }
        strWhy = "cannot create directory " + strPart + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Overwrites what was written to the temporary file before it goes, so the
// key does not linger in its freed blocks longer than it must.
void WipeAndRemove(int fd, const std::string& strTemp, size_t nLen)
{
    if (fd >= 0) {
        if (lseek(fd, 0, SEEK_SET) == 0) {
            const std::vector<char> achZero(nLen, 0);
            if (WriteAll(fd, achZero.data(), achZero.size())) fsync(fd);
        }
        close(fd);
    }
    unlink(strTemp.c_str());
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

bool HostKeyPlatformWriteNew(const std::string& strPath, const std::string& strContent, bool bReplace,
                             std::string& strWhy)
{
    const std::string strWhat = "host key file " + strPath;
    const size_t nSlash = strPath.rfind('/');
    if (nSlash != std::string::npos && !MakeDirectories(strPath.substr(0, nSlash), strWhy)) return false;

    std::string strTemp = strPath + ".tmp-XXXXXX";
    std::vector<char> achTemp(strTemp.begin(), strTemp.end());
    achTemp.push_back('\0');
    // mkstemp makes the file 0600 and ours alone from the start.
    const int fd = mkstemp(achTemp.data());
    if (fd < 0) {
        strWhy = "cannot create a temporary file beside " + strWhat + ": " + std::strerror(errno);
        return false;
    }
    strTemp = achTemp.data();
    if (fchmod(fd, 0600) != 0 || !WriteAll(fd, strContent.data(), strContent.size()) || fsync(fd) != 0) {
        strWhy = "cannot write " + strWhat + ": " + std::strerror(errno);
        WipeAndRemove(fd, strTemp, strContent.size());
        return false;
    }
    if (bReplace) {
        if (rename(strTemp.c_str(), strPath.c_str()) != 0) {
            strWhy = "cannot write " + strWhat + ": " + std::strerror(errno);
            WipeAndRemove(fd, strTemp, strContent.size());
            return false;
        }
        close(fd);
        return true;
    }
    // link() fails on an existing name instead of replacing it: the key
    // appears whole under its name, or the old one stays.
    if (link(strTemp.c_str(), strPath.c_str()) != 0) {
        if (errno == EEXIST)
            strWhy = strWhat + " already exists; it was not replaced";
        else
            strWhy = "cannot create " + strWhat + ": " + std::strerror(errno);
        WipeAndRemove(fd, strTemp, strContent.size());
        return false;
    }
    close(fd);
    unlink(strTemp.c_str());
    return true;
}
