#include "module/BackupFolder.h"

#include <windows.h>

#include <algorithm>

#include "win32/WideText.h"

namespace ops {

std::vector<std::string> ListTemplateFiles(const std::string& strFolder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    const HANDLE hFind = FindFirstFileW((Widen(strFolder) + L"\\*.fpt").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return names;
    do {
        // Every entry by its name; the restore judges what each one really is.
        const std::string strName = Narrow(fd.cFileName);
        if (IsTemplateFileName(strName)) names.push_back(strName);
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int n = _stricmp(a.c_str(), b.c_str());
        return n ? n < 0 : a < b;
    });
    for (auto& s : names) s = strFolder + "/" + s;
    return names;
}

}  // namespace ops
