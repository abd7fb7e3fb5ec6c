#include <cstdio>
#include <cstring>
#include <strings.h>

#include <quorvane/Files.h>
#include <quorvane/Texts.h>

#include "Cli.h"

std::string CrlfToLf(const std::string& strText)
{
    std::string out;
    for (size_t i = 0; i < strText.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone or final one stays.
        if (strText[i] == '\r' && i + 1 < strText.size() && strText[i + 1] == '\n') continue;
        out += strText[i];
    }
    return out;
}

// Opened as the tools open it: a FIFO is refused, never waited on.
std::string FileProblem(const std::string& strPath, long long* pnSize)
{
    try {
        *pnSize = quorvane::fileSize(strPath);
    } catch (const quorvane::Error& e) {
        return e.text();
    }
    return {};
}

bool EndsWithNoCase(const std::string& s, const char* pszEnd)
{
    const size_t n = std::strlen(pszEnd);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, pszEnd) == 0;
}

bool Cli::CheckId(const std::string& s, int* pnSlot)
{
    long long n;
    if (quorvane::parseDecimal(s, 1, m_opt.nCapacity, &n)) {
        if (pnSlot) *pnSlot = static_cast<int>(n);
        return true;
    }
    m_out.Err(quorvane::userIdRangeText(m_opt.nCapacity));
    m_nBadInputExit = EXIT_USAGE;
    return false;
}

bool Cli::BadFile(const std::string& strPath, const std::string& strWhy)
{
    m_out.Err(quorvane::format("quorvane-cli: %s: %s", strPath.c_str(), strWhy.c_str()));
    m_nBadInputExit = EXIT_USAGE;
    return false;
}

bool Cli::CheckFirmwareFile(const std::string& s)
{
    long long nSize = 0;
    const std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    const long long nMax = quorvane::limits().firmwareBytes;
    if (nSize > nMax) {
        char sz[128];
        std::snprintf(sz, sizeof sz, "too large (%lld bytes; a firmware file holds at most %lld MiB)", nSize,
                      nMax >> 20);
        return BadFile(s, sz);
    }
    return true;
}

bool Cli::CheckTemplateFile(const std::string& s)
{
    long long nSize = 0;
    std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    if (nSize == 0) return BadFile(s, "empty file");
    const long long nMax = quorvane::limits().templateBytes;
    if (nSize > nMax) {
        char sz[96];
        std::snprintf(sz, sizeof sz, "too large (%lld bytes, at most %lld)", nSize, nMax);
        return BadFile(s, sz);
    }
    return true;
}

bool Cli::CheckImageFile(const std::string& s, long long nMaxPixels, bool bRaw)
{
    long long nSize = 0;
    std::string strProblem = FileProblem(s, &nSize);
    if (!strProblem.empty()) return BadFile(s, strProblem);
    char sz[128];
    if (bRaw && EndsWithNoCase(s, ".raw")) {
        const long long w = m_nRawWidth, h = m_nRawHeight;
        if (nSize == w * h) return true;
        std::snprintf(sz, sizeof sz, "%lld bytes, not a %lld x %lld raw image (see --raw-size)", nSize, w, h);
        return BadFile(s, sz);
    }
    if (!EndsWithNoCase(s, ".bmp")) return BadFile(s, bRaw ? "not a .bmp or .raw file" : "not a .bmp file");
    quorvane::Image image;
    try {
        image = quorvane::readBmpFile(s);
    } catch (const quorvane::Error& e) {
        return BadFile(s, e.text());
    }
    if (static_cast<long long>(image.width) * image.height > nMaxPixels) {
        std::snprintf(sz, sizeof sz, "the image has %d x %d pixels; at most %lld fit", image.width, image.height,
                      nMaxPixels);
        return BadFile(s, sz);
    }
    return true;
}

bool Cli::CheckOutputFile(const std::string& s, bool bTemplate, const char* pszFlow)
{
    try {
        if (bTemplate) quorvane::checkTemplateFileWritable(s);
        else quorvane::checkImageFileWritable(s);
    } catch (const quorvane::Error& e) {
        // What the save would have said after the wait, said before it.
        m_rep = CliReport();
        m_rep.SetText("file", s);
        EndWithMessage(pszFlow, Outcome::Failed, e.text());
        m_strResult = e.text();
        return false;
    }
    return true;
}
