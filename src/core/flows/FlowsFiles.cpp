// Files of the flows: whole-file reads and writes that report every failure,
// template file names, and the template files of a folder.
#include <cerrno>
#include <cstdio>
#include <strings.h>

#include "flows/Flows.h"
#include "flows/FileAccess.h"

namespace {

thread_local std::string t_strFileError;

}  // namespace

const std::string& flows::LastFileError() { return t_strFileError; }

void flows::SetFileError(const std::string& strWhy) { t_strFileError = strWhy; }

std::string CFlows::TemplateFileName(const std::string& strPath)
{
    if (strPath.find(".fpt") != std::string::npos) return strPath;
    return strPath + ".fpt";
}

std::string CFlows::BulkFileName(const std::string& strFolder, int nSlot)
{
    // Only the slot number comes from the module; four digits keep the name
    // a plain file name inside the folder.
    if (nSlot < 0 || nSlot > 9999) return {};
    char sz[16];
    std::snprintf(sz, sizeof sz, "/%04d.fpt", nSlot);
    return strFolder + sz;
}

bool CFlows::IsTemplateFileName(const std::string& strName)
{
    return strName.size() >= 4 && strName.find('/') == std::string::npos &&
           strcasecmp(strName.c_str() + strName.size() - 4, ".fpt") == 0;
}

namespace flows {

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

}  // namespace flows
