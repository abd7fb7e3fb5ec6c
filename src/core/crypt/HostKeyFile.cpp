#include "crypt/HostKeyFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypt/HostKeyPlatform.h"
#include "crypt/Rsa.h"
#include "util/FileAccess.h"
#include "util/Folders.h"

namespace {

constexpr size_t MAX_FILE_SIZE = 16384;

// Wipes itself when it goes: the file's text holds the private exponent.
struct CSecretText {
    std::vector<char> m_ach;
    size_t m_nLen = 0;
    ~CSecretText()
    {
        if (!m_ach.empty()) SecureZero(m_ach.data(), m_ach.size());
    }
};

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

// Parses the text into apby (N, E, D, P, Q); P and Q are optional and
// abSeen says which came. On failure the reason, without quoting any line.
constexpr int VALUES = 5;
const char s_achNames[VALUES] = {'N', 'E', 'D', 'P', 'Q'};

bool ParseKeyText(const char* p, size_t n, uint8_t* const apby[VALUES], bool abSeen[VALUES], std::string& strReason)
{
    for (int i = 0; i < VALUES; ++i) abSeen[i] = false;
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
        for (int i = 0; i < VALUES; ++i)
            if (p[b] == s_achNames[i]) nWhich = i;
        size_t v = b + 1;
        while (v < e && IsSpace(p[v])) ++v;
        if (nWhich < 0 || v >= e || p[v] != '=') {
            strReason = "line " + std::to_string(nLine) + " is not N=, E=, D=, P= or Q= followed by hex digits";
            return false;
        }
        ++v;
        while (v < e && IsSpace(p[v])) ++v;
        if (abSeen[nWhich]) {
            strReason = std::string(1, s_achNames[nWhich]) + " is given twice (line " + std::to_string(nLine) + ")";
            return false;
        }
        if (!DecodeHex(p + v, e - v, apby[nWhich])) {
            strReason = "line " + std::to_string(nLine) + ": the value of " + std::string(1, s_achNames[nWhich]) +
                        " must be 1 to 128 hex digits";
            return false;
        }
        abSeen[nWhich] = true;
    }
    for (int i = 0; i < 3; ++i) {
        if (!abSeen[i]) {
            strReason = std::string("no ") + s_achNames[i] + "= line";
            return false;
        }
    }
    if (abSeen[3] != abSeen[4]) {
        strReason = std::string("no ") + (abSeen[3] ? 'Q' : 'P') + "= line (P and Q come together)";
        return false;
    }
    return true;
}

// Reads the whole file, at most MAX_FILE_SIZE bytes, from the one handle
// that was judged private.
bool ReadSmallFile(const std::string& strPath, CSecretText& text, std::string& strError)
{
    text.m_ach.resize(MAX_FILE_SIZE + 1);
    size_t nRead = 0;
    if (!HostKeyPlatformReadPrivate(strPath, text.m_ach.data(), text.m_ach.size(), &nRead, strError)) return false;
    if (nRead > MAX_FILE_SIZE) {
        strError = "host key file " + strPath + " is malformed: too large";
        return false;
    }
    text.m_nLen = nRead;
    return true;
}

}  // namespace

std::string HostKeyFilePath() { return HostKeyPlatformDefaultPath(); }

bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], std::string& strError)
{
    return ReadHostKeyFile(strPath, abyN, abyE, abyD, nullptr, strError);
}

bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], CRsaPrivateKey* pPrivate, std::string& strError)
{
    if (pPrivate) pPrivate->Clear();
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
    CSecretText text;
    if (!ReadSmallFile(strPath, text, strError)) return false;

    uint8_t abyP[64], abyQ[64];
    uint8_t* const apby[VALUES] = {abyN, abyE, abyD, abyP, abyQ};
    bool abSeen[VALUES];
    std::string strReason;
    bool bOk = ParseKeyText(text.m_ach.data(), text.m_nLen, apby, abSeen, strReason);
    if (!bOk) {
        strError = strWhat + " is malformed: " + strReason;
    } else if (!RsaKeyPairWorks(abyN, abyE, abyD)) {
        bOk = false;
        strError = strWhat + " does not hold a usable RSA key pair (N must be 505 to 512 bits, and E and D must match it)";
    } else {
        CRsaPrivateKey key;
        const bool bPrimes = abSeen[3];
        if (!key.Set(abyN, abyE, abyD, bPrimes ? abyP : nullptr, bPrimes ? abyQ : nullptr, strReason)) {
            bOk = false;
            strError = strWhat + " is refused: its primes P and Q do not match the key (" + strReason + ")";
        } else if (pPrivate) {
            pPrivate->Set(abyN, abyE, abyD, bPrimes ? abyP : nullptr, bPrimes ? abyQ : nullptr, strReason);
        }
    }
    SecureZero(abyP, sizeof(abyP));
    SecureZero(abyQ, sizeof(abyQ));
    if (!bOk) {
        SecureZero(abyD, 64);
        std::memset(abyN, 0, 64);
        std::memset(abyE, 0, 64);
        return false;
    }
    strError.clear();
    return true;
}

bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], bool bReplace, std::string& strError)
{
    return WriteHostKeyFile(strPath, abyN, abyE, abyD, nullptr, nullptr, bReplace, strError);
}

bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], const uint8_t* pbyP, const uint8_t* pbyQ, bool bReplace,
                      std::string& strError)
{
    if (strPath.empty()) {
        strError = "no host key file: set QUORVANE_HOST_KEY or HOME";
        return false;
    }
    if (!RsaKeyPairWorks(abyN, abyE, abyD)) {
        strError = "refusing to write an unusable RSA key pair";
        return false;
    }
    if (pbyP || pbyQ) {
        CRsaPrivateKey key;
        std::string strReason;
        if (!key.Set(abyN, abyE, abyD, pbyP, pbyQ, strReason)) {
            strError = "refusing to write primes that do not match the key (" + strReason + ")";
            return false;
        }
    }
    CSecretText text;
    const char szHead[] = "# Quorvane host RSA key pair. Keep this file private (mode 600).\n";
    text.m_ach.assign(szHead, szHead + sizeof(szHead) - 1);
    const char* apszNames[VALUES] = {"N=", "E=", "D=", "P=", "Q="};
    const uint8_t* apby[VALUES] = {abyN, abyE, abyD, pbyP, pbyQ};
    for (int i = 0; i < VALUES; ++i) {
        if (!apby[i]) continue;
        text.m_ach.insert(text.m_ach.end(), apszNames[i], apszNames[i] + 2);
        AppendHex(text.m_ach, apby[i]);
        text.m_ach.push_back('\n');
    }
    std::string strContent(text.m_ach.begin(), text.m_ach.end());
    const bool bOk = HostKeyPlatformWriteNew(strPath, strContent, bReplace, strError);
    SecureZero(&strContent[0], strContent.size());
    return bOk;
}

bool HostKeyPlatformWriteNew(const std::string& strPath, const std::string& strContent, bool bReplace,
                             std::string& strWhy)
{
    const std::string strWhat = "host key file " + strPath;
    const std::string strDir = files::ParentFolder(strPath);
    if (!strDir.empty() && !files::IsFolder(strDir)) {
        const std::string strProblem = files::MakePrivateFolders(strDir);
        if (!strProblem.empty()) {
            strWhy = "cannot create directory " + strDir + ": " + strProblem;
            return false;
        }
    }
    const auto* pby = reinterpret_cast<const uint8_t*>(strContent.data());
    switch (files::WriteSecretFile(strPath, pby, strContent.size(),
                                   bReplace ? files::FileReplace::Always : files::FileReplace::Never)) {
    case files::FileStatus::Ok: return true;
    case files::FileStatus::OpenFailed:
        strWhy = errno == EEXIST ? strWhat + " already exists; it was not replaced"
                                 : "cannot create " + strWhat + ": " + files::LastFileError();
        return false;
    default: strWhy = "cannot write " + strWhat + ": " + files::LastFileError(); return false;
    }
}

bool CreateHostKeyFile(const std::string& strPath, bool bReplace, std::string& strError,
                       std::string* pstrWrittenPath)
{
    const std::string strUse = strPath.empty() ? HostKeyFilePath() : strPath;
    if (pstrWrittenPath) *pstrWrittenPath = strUse;
    uint8_t abyN[64], abyE[64], abyD[64], abyP[64], abyQ[64];
    if (!GenerateRsaKey512(abyN, abyE, abyD, abyP, abyQ)) {
        strError = "cannot generate a key: the system's random source failed";
        return false;
    }
    const bool bOk = WriteHostKeyFile(strUse, abyN, abyE, abyD, abyP, abyQ, bReplace, strError);
    SecureZero(abyD, sizeof(abyD));
    SecureZero(abyP, sizeof(abyP));
    SecureZero(abyQ, sizeof(abyQ));
    return bOk;
}
