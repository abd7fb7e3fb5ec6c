#include "Manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Json.h"
#include "crypt/Sha256.h"

namespace {

bool IsPlainName(const std::string& s)
{
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool IsSha256Hex(const std::string& s)
{
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool HashFile(const std::string& strPath, std::string& strSha256, long long& nSize, std::string& strError)
{
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        strError = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        strError = "not a regular file";
        return false;
    }
    CSha256 sha;
    nSize = 0;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            strError = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        sha.Update(buf, static_cast<size_t>(n));
        nSize += n;
    }
    ::close(fd);
    uint8_t aby[32];
    sha.Final(aby);
    static const char kDigits[] = "0123456789abcdef";
    strSha256.clear();
    for (uint8_t b : aby) {
        strSha256 += kDigits[b >> 4];
        strSha256 += kDigits[b & 15];
    }
    return true;
}

bool WriteManifest(const std::string& strFolder, const Manifest& m, std::string& strError)
{
    std::string s = "{\n";
    s += "  \"tool\": " + JsonQuote(m.strTool) + ",\n";
    s += "  \"date\": " + JsonQuote(m.strDate) + ",\n";
    s += "  \"serial\": " + JsonQuote(m.strSerial) + ",\n";
    s += "  \"capacity\": " + std::to_string(m.nCapacity) + ",\n";
    s += "  \"template_size\": " + std::to_string(m.nTemplateSize) + ",\n";
    s += "  \"templates\": [";
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const ManifestEntry& e = m.entries[i];
        s += i ? ",\n    " : "\n    ";
        s += "{\"slot\": " + std::to_string(e.nSlot) + ", \"file\": " + JsonQuote(e.strFile) +
             ", \"size\": " + std::to_string(e.nSize) + ", \"sha256\": " + JsonQuote(e.strSha256) + "}";
    }
    s += m.entries.empty() ? "]\n}\n" : "\n  ]\n}\n";

    const std::string strPath = strFolder + "/" + MANIFEST_NAME;
    const std::string strTemp = strPath + ".XXXXXX";
    std::vector<char> name(strTemp.begin(), strTemp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        strError = std::strerror(errno);
        return false;
    }
    // mkstemp makes it private; a manifest is as readable as the templates beside it.
    const mode_t nMask = ::umask(0);
    ::umask(nMask);
    ::fchmod(fd, 0666 & ~nMask);
    size_t nDone = 0;
    bool bOk = true;
    while (nDone < s.size()) {
        const ssize_t n = ::write(fd, s.data() + nDone, s.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bOk = false;
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    if (!bOk) strError = std::strerror(errno);
    if (::close(fd) != 0 && bOk) {
        bOk = false;
        strError = std::strerror(errno);
    }
    if (bOk && ::rename(name.data(), strPath.c_str()) != 0) {
        bOk = false;
        strError = std::strerror(errno);
    }
    if (!bOk) ::unlink(name.data());
    return bOk;
}

bool ReadManifest(const std::string& strFolder, Manifest& m, bool* pbFound, std::string& strError)
{
    *pbFound = false;
    const std::string strPath = strFolder + "/" + MANIFEST_NAME;
    FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (!pFile) {
        if (errno == ENOENT) return true;
        strError = std::strerror(errno);
        return false;
    }
    *pbFound = true;
    std::string strText;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pFile)) > 0 && strText.size() < (64u << 20)) strText.append(buf, n);
    std::fclose(pFile);

    JsonValue v;
    if (!JsonParse(strText, v, strError)) return false;
    const JsonValue* pList = v.Get("templates");
    if (v.type != JsonValue::Type::Object || !pList || pList->type != JsonValue::Type::Array) {
        strError = "no list of templates";
        return false;
    }
    m = Manifest();
    m.strTool = v.Str("tool");
    m.strDate = v.Str("date");
    m.strSerial = v.Str("serial");
    m.nCapacity = static_cast<int>(v.Int("capacity", 0));
    m.nTemplateSize = static_cast<int>(v.Int("template_size", 0));
    for (const JsonValue& t : pList->items) {
        ManifestEntry e;
        e.nSlot = static_cast<int>(t.Int("slot", 0));
        e.strFile = t.Str("file");
        e.nSize = t.Int("size", -1);
        e.strSha256 = t.Str("sha256");
        // Only names inside the folder: a manifest must not lead a restore elsewhere.
        if (e.nSlot < 1 || e.nSlot > 9999 || !IsPlainName(e.strFile) || e.nSize < 0 || !IsSha256Hex(e.strSha256)) {
            strError = "bad entry for slot " + std::to_string(e.nSlot);
            return false;
        }
        for (const ManifestEntry& o : m.entries)
            if (o.nSlot == e.nSlot) {
                strError = "slot " + std::to_string(e.nSlot) + " listed twice";
                return false;
            }
        m.entries.push_back(e);
    }
    return true;
}
