// The flows' file access on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "util/FileAccess.h"
#include "util/Random.h"

namespace files {

namespace {

// errno's text becomes the reason; errno keeps the value.
void Fail(int nError)
{
    errno = nError;
    SetFileError(std::strerror(nError));
}

std::string NotRegularText(mode_t nMode)
{
    const char* pszKind = S_ISLNK(nMode)                      ? "a symbolic link"
                          : S_ISDIR(nMode)                    ? "a folder"
                          : S_ISFIFO(nMode)                   ? "a FIFO"
                          : S_ISCHR(nMode) || S_ISBLK(nMode)  ? "a device"
                          : S_ISSOCK(nMode)                   ? "a socket"
                                                              : "not a file";
    return std::string("not a regular file (") + pszKind + ")";
}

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

// The name the bytes are renamed to holds nothing, or a regular file of the
// user's. In a folder others can write, whatever else stands there was put
// there by someone: a link leads the write onto a file of their choosing, a
// FIFO hands the bytes to whoever reads it. Judged without following a link;
// should the name change after, the rename replaces the new entry and never
// writes through it.
bool MayTakeTheName(const std::string& strPath)
{
    struct stat st {};
    if (::lstat(strPath.c_str(), &st) != 0) {
        // Nothing there (or no folder: the side file will say so).
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        Fail(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetFileError(NotRegularText(st.st_mode));
        errno = EPERM;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        SetFileError("belongs to another user");
        errno = EPERM;
        return false;
    }
    return true;
}

// A new file beside strTarget under a fresh name, exclusive and never
// through a link; -1 with errno otherwise.
int OpenSideFile(const std::string& strTarget, mode_t nMode, std::string& strTemp)
{
    int fd = -1;
    for (int nTry = 0; nTry < 100 && fd < 0; ++nTry) {
        const std::string strPart = RandomNamePart(6);
        if (strPart.empty()) {
            errno = EIO;
            break;
        }
        strTemp = strTarget + "." + strPart;
        fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// Overwrites what went to a side file before it goes, so a secret does not
// linger in its freed blocks longer than it must.
void WipeAndRemove(int fd, const std::string& strTemp, size_t nLen)
{
    if (::lseek(fd, 0, SEEK_SET) == 0) {
        const std::vector<uint8_t> zeros(nLen, 0);
        if (WriteAll(fd, zeros.data(), zeros.size())) ::fsync(fd);
    }
    ::close(fd);
    ::unlink(strTemp.c_str());
}

}  // namespace

bool CReadFile::Open(const std::string& strPath, bool bNoFollow)
{
    Close();
    int nFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (bNoFollow) nFlags |= O_NOFOLLOW;
    const int fd = ::open(strPath.c_str(), nFlags);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    // Judged on the opened file: the name may point elsewhere by now.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int nError = errno;
        ::close(fd);
        Fail(nError);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = 0;
        SetFileError(NotRegularText(st.st_mode));
        return false;
    }
    m_nHandle = fd;
    m_nSize = static_cast<uint64_t>(st.st_size);
    return true;
}

void CReadFile::Close()
{
    if (m_nHandle >= 0) ::close(static_cast<int>(m_nHandle));
    m_nHandle = -1;
    m_nSize = 0;
}

size_t CReadFile::ReadAt(uint64_t nOffset, void* pDest, size_t nLen)
{
    size_t nDone = 0;
    while (m_nHandle >= 0 && nDone < nLen) {
        const ssize_t n = ::pread(static_cast<int>(m_nHandle), static_cast<uint8_t*>(pDest) + nDone,
                                  nLen - nDone, static_cast<off_t>(nOffset + nDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(errno);
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    return nDone;
}

FileStatus WriteWholeFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen,
                          bool bInFolder, FileAccess access, FileFlush flush)
{
    const mode_t nMode = access == FileAccess::Private ? 0600 : 0666;
    // Names the tools make in a folder (backups, adverts) are theirs: what
    // stands there is replaced, never followed. A name the operator gave is
    // judged first.
    if (!bInFolder && !MayTakeTheName(strPath)) return FileStatus::OpenFailed;
    // Under a fresh side name in the same folder (a rename never crosses
    // disks), exclusive and never through a link, then renamed: the rename
    // replaces the entry at the name and never writes through it, and a file
    // that fails half-way never takes the name.
    std::string strTemp;
    const int fd = OpenSideFile(strPath, nMode, strTemp);
    if (fd < 0) {
        Fail(errno);
        return FileStatus::OpenFailed;
    }
    // A full disk may show only at the flush or the close.
    bool bOk = WriteAll(fd, pbyData, nLen) && (flush == FileFlush::Later || ::fsync(fd) == 0);
    int nError = errno;
    if (::close(fd) != 0 && bOk) {
        bOk = false;
        nError = errno;
    }
    if (!bOk) {
        ::unlink(strTemp.c_str());
        Fail(nError);
        return FileStatus::WriteFailed;
    }
    if (::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        nError = errno;
        ::unlink(strTemp.c_str());
        Fail(nError);
        return FileStatus::OpenFailed;
    }
    // The folder is not flushed per file: after a power cut the name holds
    // the old file or the new one, both whole, and a flush per file would
    // double what a bulk backup waits for the disk.
    return FileStatus::Ok;
}

bool CanWriteFile(const std::string& strPath)
{
    if (!MayTakeTheName(strPath)) return false;
    std::string strTemp;
    const int fd = OpenSideFile(strPath, 0600, strTemp);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    ::close(fd);
    ::unlink(strTemp.c_str());
    return true;
}

FileStatus WriteSecretFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen, FileReplace replace)
{
    if (replace == FileReplace::Always && !MayTakeTheName(strPath)) return FileStatus::OpenFailed;
    std::string strTemp;
    const int fd = OpenSideFile(strPath, 0600, strTemp);
    if (fd < 0) {
        Fail(errno);
        return FileStatus::OpenFailed;
    }
    // 0600 whatever the umask; the secret is on the disk before it has a name.
    if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, pbyData, nLen) || ::fsync(fd) != 0) {
        const int nError = errno;
        WipeAndRemove(fd, strTemp, nLen);
        Fail(nError);
        return FileStatus::WriteFailed;
    }
    // link() fails on any name that exists, a dangling link included, where
    // a rename would replace it.
    if ((replace == FileReplace::Always ? ::rename(strTemp.c_str(), strPath.c_str())
                                        : ::link(strTemp.c_str(), strPath.c_str())) != 0) {
        const int nError = errno;
        WipeAndRemove(fd, strTemp, nLen);
        Fail(nError);
        return FileStatus::OpenFailed;
    }
    ::close(fd);
    if (replace == FileReplace::Never) ::unlink(strTemp.c_str());
    return FileStatus::Ok;
}

bool FlushFolder(const std::string& strFolder)
{
    const int fd = ::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    // One flush of the whole file system costs what one file's flush does.
    bool bOk = ::syncfs(fd) == 0 && ::fsync(fd) == 0;
    const int nError = errno;
    ::close(fd);
    if (!bOk) Fail(nError);
    return bOk;
}

bool IsOwnPlainEntry(const std::string& strPath, bool bFolder)
{
    struct stat st {};
    if (::lstat(strPath.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    return bFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace files
