#include "crypt/HostKeyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <fstream>
#include <iterator>
#include "crypt/HostKeyPlatform.h"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "crypt/Rsa.h"

namespace {

constexpr size_t MAX_FILE_SIZE = 16384;

// Wipes itself when it goes: the file's text holds the private exponent.
struct CSecretText {
    std::vector<char> m_ach;
    ~CSecretText()
    {
        if (!m_ach.empty()) SecureZero(m_ach.data(), m_ach.size());
    }
};

#ifndef _WIN32
std::string OctalMode(mode_t mode)
{
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}
#endif

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to 128 hex digits into 64 bytes, right-aligned.
bool DecodeHex(const char* p, size_t n, uint8_t* pbyOut)
{
    if (n == 0 || n > 128) return false;
    std::memset(pbyOut, 0, 64);
    for (size_t i = 0; i < n; ++i) {
        const int v = HexValue(p[n - 1 - i]);
        if (v < 0) return false;
        pbyOut[63 - i / 2] |= static_cast<uint8_t>(i % 2 ? v << 4 : v);
    }
    return true;
}

void AppendHex(std::vector<char>& out, const uint8_t* pby)
{
    static const char s_achHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 64; ++i) {
        out.push_back(s_achHex[pby[i] >> 4]);
        out.push_back(s_achHex[pby[i] & 15]);
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Parses the text; on failure the reason, without quoting any line.
bool ParseKeyText(const char* p, size_t n, uint8_t* pbyN, uint8_t* pbyE, uint8_t* pbyD,
                  std::string& strReason)
{
    uint8_t* apby[3] = {pbyN, pbyE, pbyD};
    const char achNames[3] = {'N', 'E', 'D'};
    bool abSeen[3] = {false, false, false};
    size_t nPos = 0;
    int nLine = 0;
    while (nPos < n) {
        size_t nEnd = nPos;
        while (nEnd < n && p[nEnd] != '\n') ++nEnd;
        ++nLine;
        size_t b = nPos, e = nEnd;
        nPos = nEnd + 1;
        while (b < e && IsSpace(p[b])) ++b;
        while (e > b && IsSpace(p[e - 1])) --e;
        if (b == e || p[b] == '#') continue;
        int nWhich = -1;
        for (int i = 0; i < 3; ++i)
            if (p[b] == achNames[i]) nWhich = i;
        size_t v = b + 1;
        while (v < e && IsSpace(p[v])) ++v;
        if (nWhich < 0 || v >= e || p[v] != '=') {
            strReason = "line " + std::to_string(nLine) + " is not N=, E= or D= followed by hex digits";
            return false;
        }
        ++v;
        while (v < e && IsSpace(p[v])) ++v;
        if (abSeen[nWhich]) {
            strReason = std::string(1, achNames[nWhich]) + " is given twice (line " + std::to_string(nLine) + ")";
            return false;
        }
        if (!DecodeHex(p + v, e - v, apby[nWhich])) {
            strReason = "line " + std::to_string(nLine) + ": the value of " + std::string(1, achNames[nWhich]) +
                        " must be 1 to 128 hex digits";
            return false;
        }
        abSeen[nWhich] = true;
    }
    for (int i = 0; i < 3; ++i) {
        if (!abSeen[i]) {
            strReason = std::string("no ") + achNames[i] + "= line";
            return false;
        }
    }
    return true;
}

#ifndef _WIN32
bool MakeDirectories(const std::string& strDir, std::string& strError)
{
    if (strDir.empty()) return true;
    size_t nPos = 0;
    while (nPos != std::string::npos) {
        nPos = strDir.find('/', nPos + 1);
        const std::string strPart = strDir.substr(0, nPos);
        if (strPart.empty()) continue;
        if (mkdir(strPart.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st;
            if (stat(strPart.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                strError = "cannot create directory " + strPart + ": not a directory";
                return false;
            }
            continue;
        }
        strError = "cannot create directory " + strPart + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
#endif

}  // namespace

#ifdef _WIN32
// Windows: the OS part goes through the host key platform functions.
std::string HostKeyFilePath() { return HostKeyPlatformDefaultPath(); }

bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], std::string& strError)
{
    if (!abyN || !abyE || !abyD) {
        strError = "no destination for the host key";
        return false;
    }
    std::memset(abyN, 0, 64);
    std::memset(abyE, 0, 64);
    std::memset(abyD, 0, 64);
    if (strPath.empty()) {
        strError = "no host key file: set QUORVANE_HOST_KEY or APPDATA";
        return false;
    }
    const std::string strWhat = "host key file " + strPath;
    if (!HostKeyPlatformCheckPrivate(strPath, strError)) return false;
    std::ifstream in(strPath, std::ios::binary);
    CSecretText text;
    text.m_ach.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.m_ach.size() > MAX_FILE_SIZE) {
        strError = strWhat + " is malformed: too large";
        return false;
    }
    std::string strReason;
    if (!ParseKeyText(text.m_ach.data(), text.m_ach.size(), abyN, abyE, abyD, strReason)) {
        SecureZero(abyD, 64);
        std::memset(abyN, 0, 64);
        std::memset(abyE, 0, 64);
        strError = strWhat + " is malformed: " + strReason;
        return false;
    }
    if (!RsaKeyPairWorks(abyN, abyE, abyD)) {
        SecureZero(abyD, 64);
        std::memset(abyN, 0, 64);
        std::memset(abyE, 0, 64);
        strError = strWhat + " does not hold a usable RSA key pair (N must be 505 to 512 bits, and E and D must match it)";
        return false;
    }
    strError.clear();
    return true;
}

bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], bool bReplace, std::string& strError)
{
    if (strPath.empty()) {
        strError = "no host key file: set QUORVANE_HOST_KEY or APPDATA";
        return false;
    }
    if (!RsaKeyPairWorks(abyN, abyE, abyD)) {
        strError = "refusing to write an unusable RSA key pair";
        return false;
    }
    CSecretText text;
    const char szHead[] = "# Quorvane host RSA key pair. Keep this file private.\n";
    text.m_ach.assign(szHead, szHead + sizeof(szHead) - 1);
    const char* apszNames[3] = {"N=", "E=", "D="};
    const uint8_t* apby[3] = {abyN, abyE, abyD};
    for (int i = 0; i < 3; ++i) {
        text.m_ach.insert(text.m_ach.end(), apszNames[i], apszNames[i] + 2);
        AppendHex(text.m_ach, apby[i]);
        text.m_ach.push_back('\n');
    }
    std::string strContent(text.m_ach.begin(), text.m_ach.end());
    const bool bOk = HostKeyPlatformWriteNew(strPath, strContent, bReplace, strError);
    SecureZero(&strContent[0], strContent.size());
    return bOk;
}
#else
std::string HostKeyFilePath()
{
    const char* psz = std::getenv("QUORVANE_HOST_KEY");
    if (psz && *psz) return psz;
    psz = std::getenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as for every XDG variable.
    if (psz && psz[0] == '/') return std::string(psz) + "/quorvane/host-key";
    std::string strHome;
    psz = std::getenv("HOME");
    if (psz && *psz) {
        strHome = psz;
    } else {
        struct passwd pw;
        struct passwd* ppw = nullptr;
        char achBuf[4096];
        if (getpwuid_r(getuid(), &pw, achBuf, sizeof(achBuf), &ppw) == 0 && ppw && ppw->pw_dir)
            strHome = ppw->pw_dir;
    }
    if (strHome.empty()) return std::string();
    return strHome + "/.config/quorvane/host-key";
}

bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], std::string& strError)
{
    if (!abyN || !abyE || !abyD) {
        strError = "no destination for the host key";
        return false;
    }
    std::memset(abyN, 0, 64);
    std::memset(abyE, 0, 64);
    std::memset(abyD, 0, 64);
    if (strPath.empty()) {
        strError = "no host key file: set QUORVANE_HOST_KEY or HOME";
        return false;
    }
    const std::string strWhat = "host key file " + strPath;
    // Non-blocking so that a FIFO planted at the path cannot hang us.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            strError = strWhat + " does not exist (create one with: quorvane-cli keygen)";
        else
            strError = "cannot open " + strWhat + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        strError = strWhat + " is not a regular file";
        return false;
    }
    // The mode of the file actually opened, so a swap after the check is no use.
    if (st.st_mode & 077) {
        close(fd);
        strError = strWhat + " can be accessed by group or others (mode " + OctalMode(st.st_mode) +
                   "); refused. Make it private with: chmod 600 " + strPath;
        return false;
    }
    if (static_cast<size_t>(st.st_size) > MAX_FILE_SIZE) {
        close(fd);
        strError = strWhat + " is malformed: too large";
        return false;
    }
    CSecretText text;
    text.m_ach.resize(MAX_FILE_SIZE + 1);
    size_t nRead = 0;
    for (;;) {
        const ssize_t n = read(fd, text.m_ach.data() + nRead, text.m_ach.size() - nRead);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int nErr = errno;
            close(fd);
            strError = "cannot read " + strWhat + ": " + std::strerror(nErr);
            return false;
        }
        if (n == 0) break;
        nRead += static_cast<size_t>(n);
        if (nRead > MAX_FILE_SIZE) {
            close(fd);
            strError = strWhat + " is malformed: too large";
            return false;
        }
    }
    close(fd);
    std::string strReason;
    if (!ParseKeyText(text.m_ach.data(), nRead, abyN, abyE, abyD, strReason)) {
        SecureZero(abyD, 64);
        std::memset(abyN, 0, 64);
        std::memset(abyE, 0, 64);
        strError = strWhat + " is malformed: " + strReason;
        return false;
    }
    if (!RsaKeyPairWorks(abyN, abyE, abyD)) {
        SecureZero(abyD, 64);
        std::memset(abyN, 0, 64);
        std::memset(abyE, 0, 64);
        strError = strWhat + " does not hold a usable RSA key pair (N must be 505 to 512 bits, and E and D must match it)";
        return false;
    }
    strError.clear();
    return true;
}

bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], bool bReplace, std::string& strError)
{
    if (strPath.empty()) {
        strError = "no host key file: set QUORVANE_HOST_KEY or HOME";
        return false;
    }
    if (!RsaKeyPairWorks(abyN, abyE, abyD)) {
        strError = "refusing to write an unusable RSA key pair";
        return false;
    }
    const size_t nSlash = strPath.rfind('/');
    if (nSlash != std::string::npos && !MakeDirectories(strPath.substr(0, nSlash), strError))
        return false;

    CSecretText text;
    const char szHead[] = "# Quorvane host RSA key pair. Keep this file private (mode 600).\n";
    text.m_ach.assign(szHead, szHead + sizeof(szHead) - 1);
    const char* apszNames[3] = {"N=", "E=", "D="};
    const uint8_t* apby[3] = {abyN, abyE, abyD};
    for (int i = 0; i < 3; ++i) {
        text.m_ach.insert(text.m_ach.end(), apszNames[i], apszNames[i] + 2);
        AppendHex(text.m_ach, apby[i]);
        text.m_ach.push_back('\n');
    }

    const std::string strWhat = "host key file " + strPath;
    if (!bReplace) {
        // O_EXCL: an existing key is never overwritten by accident.
        const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                strError = strWhat + " already exists; it was not replaced";
            else
                strError = "cannot create " + strWhat + ": " + std::strerror(errno);
            return false;
        }
        const bool bOk = fchmod(fd, 0600) == 0 && WriteAll(fd, text.m_ach.data(), text.m_ach.size()) &&
                         fsync(fd) == 0;
        const int nErr = errno;
        close(fd);
        if (!bOk) {
            unlink(strPath.c_str());
            strError = "cannot write " + strWhat + ": " + std::strerror(nErr);
            return false;
        }
        return true;
    }

    // Replace: write beside it, then rename over it in one step.
    std::string strTemp = strPath + ".tmp-XXXXXX";
    std::vector<char> achTemp(strTemp.begin(), strTemp.end());
    achTemp.push_back('\0');
    const int fd = mkstemp(achTemp.data());
    if (fd < 0) {
        strError = "cannot create a temporary file beside " + strWhat + ": " + std::strerror(errno);
        return false;
    }
    strTemp = achTemp.data();
    const bool bOk = fchmod(fd, 0600) == 0 && WriteAll(fd, text.m_ach.data(), text.m_ach.size()) &&
                     fsync(fd) == 0;
    const int nErr = errno;
    close(fd);
    if (!bOk || rename(strTemp.c_str(), strPath.c_str()) != 0) {
        const int nErr2 = bOk ? errno : nErr;
        unlink(strTemp.c_str());
        strError = "cannot write " + strWhat + ": " + std::strerror(nErr2);
        return false;
    }
    return true;
}

#endif

bool CreateHostKeyFile(const std::string& strPath, bool bReplace, std::string& strError,
                       std::string* pstrWrittenPath)
{
    const std::string strUse = strPath.empty() ? HostKeyFilePath() : strPath;
    if (pstrWrittenPath) *pstrWrittenPath = strUse;
    uint8_t abyN[64], abyE[64], abyD[64];
    if (!GenerateRsaKey512(abyN, abyE, abyD)) {
        strError = "cannot generate a key: the system's random source failed";
        return false;
    }
    const bool bOk = WriteHostKeyFile(strUse, abyN, abyE, abyD, bReplace, strError);
    SecureZero(abyD, sizeof(abyD));
    return bOk;
}
