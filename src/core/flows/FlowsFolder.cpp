#include "flows/FlowsFolder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace flows {

bool IsFolder(const std::string& strPath)
{
    std::error_code ec;
    return std::filesystem::is_directory(strPath, ec);
}

std::string MakePrivateFolders(const std::string& strPath)
{
    for (size_t n = 1; n <= strPath.size(); ++n) {
        if (n < strPath.size() && strPath[n] != '/' && strPath[n] != '\\') continue;
        const std::string strPart = strPath.substr(0, n);
        if (strPart.back() == ':') continue;  // a drive, not a folder to make
        const int nError = MakePrivateFolder(strPart);
        if (nError != 0 && nError != EEXIST) return std::strerror(nError);
    }
    return IsFolder(strPath) ? "" : "not a folder";
}

}  // namespace flows
