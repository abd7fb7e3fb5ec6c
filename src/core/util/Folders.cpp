/*
 * Splits, tidies and tests paths for both platforms, and makes a chain of private folders. The
 * platform sources supply IsPathSeparator and MakePrivateFolder, so the loops here hold no
 * separator of their own. Filesystem errors come back as plain results: false, the path unchanged,
 * or a reason as text.
 */
#include "util/Folders.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace files {

bool IsFolder(const std::string& strPath)
{
    std::error_code ec;
    return std::filesystem::is_directory(strPath, ec);
}

std::string BaseName(const std::string& strPath)
{
    for (size_t n = strPath.size(); n > 0; --n)
        if (IsPathSeparator(strPath[n - 1])) return strPath.substr(n);
    return strPath;
}

std::string ParentFolder(const std::string& strPath)
{
    for (size_t n = strPath.size(); n > 1; --n)
        if (IsPathSeparator(strPath[n - 1])) return strPath[n - 2] == ':' ? "" : strPath.substr(0, n - 1);
    return {};
}

std::string MakePrivateFolders(const std::string& strPath)
{
    // "a/b" makes "a" at n = 1 and "a/b" at n = 3; starting at 1 skips a leading separator. EEXIST
    // passes even for a file, which the closing IsFolder catches.
    for (size_t n = 1; n <= strPath.size(); ++n) {
        if (n < strPath.size() && !IsPathSeparator(strPath[n])) continue;
        const std::string strPart = strPath.substr(0, n);
        if (strPart.back() == ':') continue;  // a drive, not a folder to make
        const int nError = MakePrivateFolder(strPart);
        if (nError != 0 && nError != EEXIST) return std::strerror(nError);
    }
    return IsFolder(strPath) ? "" : "not a folder";
}

std::string FullPath(const std::string& strPath)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path full = fs::absolute(fs::u8path(strPath), ec);
    if (ec) return strPath;
    std::string s = full.lexically_normal().u8string();
    // "dir/" names the folder as well as "dir".
    while (s.size() > 1 && IsPathSeparator(s.back()) && s[s.size() - 2] != ':') s.pop_back();
    return s;
}

}  // namespace files
