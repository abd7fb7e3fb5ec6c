// The names of template files and of a backup folder's files.
#include "module/BackupFolder.h"

#include <cstdio>
#include <strings.h>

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

}  // namespace ops
