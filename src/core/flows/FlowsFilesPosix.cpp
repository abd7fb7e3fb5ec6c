// The flows' file access on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <strings.h>

#include "flows/Flows.h"
#include "flows/FlowsInternal.h"

namespace flows {

namespace {

bool WriteAll(int fd, const uint8_t* pbyData, size_t nLen)
{
    while (nLen > 0) {
        const ssize_t n = ::write(fd, pbyData, nLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        pbyData += n;
        nLen -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

FileStatus ReadWholeFile(const std::string& strPath, uint8_t* pbyDest, size_t nCapacity,
                         size_t* pnRead, bool bNoFollow)
{
    if (pnRead) *pnRead = 0;
    // Non-blocking so that a FIFO picked by mistake cannot hang the flow.
    int nFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (bNoFollow) nFlags |= O_NOFOLLOW;
    const int fd = ::open(strPath.c_str(), nFlags);
    if (fd < 0) return FileStatus::OpenFailed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileStatus::OpenFailed;
    }
    if (static_cast<unsigned long long>(st.st_size) > nCapacity) {
        ::close(fd);
        return FileStatus::TooLarge;
    }
    const size_t nSize = static_cast<size_t>(st.st_size);
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = ::read(fd, pbyDest + nDone, nSize - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    ::close(fd);
    if (nDone != nSize) return FileStatus::ReadFailed;
    if (pnRead) *pnRead = nSize;
    return FileStatus::Ok;
}

FileStatus WriteWholeFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen,
                          bool bInFolder, FileAccess access)
{
    const mode_t nMode = access == FileAccess::Private ? 0600 : 0666;
    if (!bInFolder) {
        const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
        if (fd < 0) return FileStatus::OpenFailed;
        const bool bOk = WriteAll(fd, pbyData, nLen);
        if (::close(fd) != 0 || !bOk) {
            // A cut template is worse than none: it would load and be sent.
            ::unlink(strPath.c_str());
            return FileStatus::WriteFailed;
        }
        return FileStatus::Ok;
    }
    // Written under a fresh side name and renamed, so that a link planted at
    // the name is replaced rather than followed out of the folder, a file that
    // fails half-way never takes the name, and no file of the operator's is
    // ever touched but the target.
    std::string strTemp;
    int fd = -1;
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::random_device rd;
    static std::mt19937 rng(rd());
    for (int nTry = 0; nTry < 100 && fd < 0; ++nTry) {
        strTemp = strPath + ".";
        for (int i = 0; i < 6; ++i) strTemp += kChars[rng() % (sizeof kChars - 1)];
        fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return FileStatus::OpenFailed;
    const bool bOk = WriteAll(fd, pbyData, nLen);
    int nError = errno;
    if (::close(fd) != 0 || !bOk) {
        if (bOk) nError = errno;
        ::unlink(strTemp.c_str());
        errno = nError;
        return FileStatus::WriteFailed;
    }
    if (::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        nError = errno;
        ::unlink(strTemp.c_str());
        errno = nError;
        return FileStatus::OpenFailed;
    }
    return FileStatus::Ok;
}

}  // namespace flows

std::vector<std::string> CFlows::ListTemplateFiles(const std::string& strFolder)
{
    std::vector<std::string> names;
    DIR* pDir = ::opendir(strFolder.c_str());
    if (!pDir) return names;
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (!IsTemplateFileName(strName)) continue;
        names.push_back(strName);
    }
    ::closedir(pDir);
    // The order Windows' file search gives on its own disks: by name, case aside.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int n = strcasecmp(a.c_str(), b.c_str());
        return n ? n < 0 : a < b;
    });
    for (auto& s : names) s = strFolder + "/" + s;
    return names;
}
