#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "Cli.h"
#include "CliPlatform.h"
#include "flows/FlowsFolder.h"
#include "flows/FileAccess.h"

std::string CrlfToLf(const std::string& strText)
{
    std::string out;
    for (size_t i = 0; i < strText.size(); ++i) {
        if (strText[i] == '\r' && i + 1 < strText.size() && strText[i + 1] == '\n') continue;
        out += strText[i];
    }
    return out;
}

// Opened as the flows open it: a FIFO is refused, never waited on.
std::string FileProblem(const std::string& strPath, long long* pnSize)
{
    flows::CReadFile file;
    if (!file.Open(strPath)) return flows::LastFileError();
    *pnSize = static_cast<long long>(file.Size());
    return {};
}

bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MakeFolders(const std::string& strPath)
{
    for (size_t n = 1; n <= strPath.size(); ++n) {
        if (n < strPath.size() && strPath[n] != '/' && strPath[n] != '\\') continue;
        const std::string strPart = strPath.substr(0, n);
        if (strPart.back() == ':') continue;  // a drive, not a folder to make
        const int nError = CliMakeFolder(strPart.c_str());
        if (nError != 0 && nError != EEXIST) return std::strerror(nError);
    }
    return IsDirectory(strPath) ? "" : "not a folder";
}

bool EndsWithNoCase(const std::string& s, const char* pszEnd)
{
    const size_t n = std::strlen(pszEnd);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, pszEnd) == 0;
}
