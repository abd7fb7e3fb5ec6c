// Whole-file reads that report every failure, and why the last file call failed.
#include "util/FileAccess.h"

#include <cerrno>

namespace {

thread_local std::string t_strFileError;

}  // namespace

const std::string& files::LastFileError() { return t_strFileError; }

void files::SetFileError(const std::string& strWhy) { t_strFileError = strWhy; }

namespace files {

FileStatus ReadWholeFile(const std::string& strPath, uint8_t* pbyDest, size_t nCapacity, size_t* pnRead,
                         bool bNoFollow)
{
    if (pnRead) *pnRead = 0;
    CReadFile file;
    if (!file.Open(strPath, bNoFollow)) return FileStatus::OpenFailed;
    if (file.Size() > nCapacity) {
        SetFileError("too large");
        return FileStatus::TooLarge;
    }
    const size_t nSize = static_cast<size_t>(file.Size());
    errno = 0;
    if (file.ReadAt(0, pbyDest, nSize) != nSize) {
        if (errno == 0) SetFileError("the file ended before its size");
        return FileStatus::ReadFailed;
    }
    if (pnRead) *pnRead = nSize;
    return FileStatus::Ok;
}

}  // namespace files
