// The host key file as the key exchange loads it: the input is the file's
// text, in a private file of our own. A key taken must be one that works; a
// refusal must leave the destinations zero and name no key material.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypt/HostKeyFile.h"
#include "crypt/Rsa.h"

namespace {

[[noreturn]] void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

std::string g_strPath;

void RemoveFile() { unlink(g_strPath.c_str()); }

bool AllZero(const uint8_t* p)
{
    for (int i = 0; i < 64; ++i)
        if (p[i]) return false;
    return true;
}

// The longest run of hex digits after an '=' on any line: what the error
// text must never repeat.
void CheckNoKeyMaterial(const std::string& strText, const std::string& strError)
{
    for (size_t nEq = strText.find('='); nEq != std::string::npos; nEq = strText.find('=', nEq + 1)) {
        size_t b = nEq + 1;
        while (b < strText.size() && (strText[b] == ' ' || strText[b] == '\t')) ++b;
        size_t e = b;
        while (e < strText.size() && std::isxdigit(static_cast<unsigned char>(strText[e]))) ++e;
        // Short runs appear in any text (line numbers, "512 bits").
        if (e - b >= 12 && strError.find(strText.substr(b, e - b)) != std::string::npos)
            Finding("an error text that quotes key material");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    if (g_strPath.empty()) {
        const char* pszDir = getenv("TMPDIR");
        g_strPath = std::string(pszDir && *pszDir ? pszDir : "/tmp") + "/fuzz_host_keyXXXXXX";
        const int fd = mkstemp(&g_strPath[0]);
        if (fd < 0) abort();
        close(fd);
        atexit(RemoveFile);
    }
    const int fd = open(g_strPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0600) != 0) abort();
    if (nSize && write(fd, pbyData, nSize) != static_cast<ssize_t>(nSize)) abort();
    close(fd);

    uint8_t abN[64], abE[64], abD[64];
    std::memset(abN, 0xA5, 64);
    std::memset(abE, 0xA5, 64);
    std::memset(abD, 0xA5, 64);
    CRsaPrivateKey key;
    std::string strError;
    const bool bOk = ReadHostKeyFile(g_strPath, abN, abE, abD, &key, strError);
    if (bOk) {
        if (!strError.empty()) Finding("a key taken with an error text");
        if (!RsaKeyPairWorks(abN, abE, abD)) Finding("a key pair taken that does not work");
        if (!key.Matches(abN, abD)) Finding("the private key handed back is not the one read");
    } else {
        if (strError.empty()) Finding("a key refused without a reason");
        if (strError.find(g_strPath) == std::string::npos) Finding("an error text that does not name the file");
        if (!AllZero(abN) || !AllZero(abE) || !AllZero(abD)) Finding("a refused key left in the destinations");
        CheckNoKeyMaterial(std::string(reinterpret_cast<const char*>(pbyData), nSize), strError);
    }
    return 0;
}
