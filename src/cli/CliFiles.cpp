#include <cstring>
#include <strings.h>

#include "Cli.h"
#include "CliPlatform.h"
#include "util/FileAccess.h"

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
    files::CReadFile file;
    if (!file.Open(strPath)) return files::LastFileError();
    *pnSize = static_cast<long long>(file.Size());
    return {};
}

bool EndsWithNoCase(const std::string& s, const char* pszEnd)
{
    const size_t n = std::strlen(pszEnd);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, pszEnd) == 0;
}
