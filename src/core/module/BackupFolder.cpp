// The names of template files and of a backup folder's files.
#include "module/BackupFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <strings.h>

#include "module/Limits.h"
#include "util/FileAccess.h"
#include "util/Folders.h"

namespace ops {

std::string TemplateFileName(const std::string& strPath)
{
    if (strPath.find(".fpt") != std::string::npos) return strPath;
    return strPath + ".fpt";
}

std::string BulkFileName(const std::string& strFolder, int nSlot)
{
    // Only the slot number comes from the module; four digits keep the name
    // a plain file name inside the folder.
    if (nSlot < 0 || nSlot > 9999) return {};
    char sz[16];
    std::snprintf(sz, sizeof sz, "/%04d.fpt", nSlot);
    return strFolder + sz;
}

bool IsTemplateFileName(const std::string& strName)
{
    return strName.size() >= 4 && strName.find('/') == std::string::npos &&
           strcasecmp(strName.c_str() + strName.size() - 4, ".fpt") == 0;
}

std::string ReadTemplateFile(const std::string& strFolder, const std::string& strPath, std::vector<uint8_t>& bytes)
{
    std::string strWhy;
    const std::string strReal = files::ResolveInsideFolder(strFolder, strPath, strWhy);
    if (strReal.empty()) return strWhy;
    bytes.resize(TEMPLATE_BUFFER_SIZE);
    size_t nRead = 0;
    errno = 0;
    const files::FileStatus status = files::ReadWholeFile(strReal, bytes.data(), bytes.size(), &nRead, true);
    bytes.resize(nRead);
    switch (status) {
    case files::FileStatus::Ok: return {};
    case files::FileStatus::TooLarge: {
        std::error_code ec;
        const auto nSize = std::filesystem::file_size(strReal, ec);
        if (ec) return "too large";
        return "too large (" + std::to_string(nSize) + " bytes, at most " + std::to_string(TEMPLATE_BUFFER_SIZE) + ")";
    }
    case files::FileStatus::OpenFailed: return errno ? std::strerror(errno) : "not a regular file";
    default: return "cannot be read whole";
    }
}

}  // namespace ops
