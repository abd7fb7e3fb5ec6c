#include "module/BackupFolder.h"

#include <algorithm>
#include <dirent.h>
#include <strings.h>

namespace ops {

std::vector<std::string> ListTemplateFiles(const std::string& strFolder)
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

}  // namespace ops
