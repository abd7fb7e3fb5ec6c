#include "module/Manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/Json.h"
#include "crypt/Sha256.h"
#include "util/FileAccess.h"

namespace {

constexpr size_t MAX_HASHED_FILE = 1 << 20;

bool IsPlainName(const std::string& s)
{
    // No separator or drive of either system: the name stays inside the folder.
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string::npos;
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
    // Templates are small; anything near this size is no template anyway.
    std::vector<uint8_t> buf(MAX_HASHED_FILE);
    size_t nRead = 0;
    errno = 0;
    switch (files::ReadWholeFile(strPath, buf.data(), buf.size(), &nRead, false)) {
    case files::FileStatus::Ok:
        break;
    case files::FileStatus::TooLarge:
        strError = "too large";
        return false;
    case files::FileStatus::OpenFailed:
        strError = errno ? std::strerror(errno) : "not a regular file";
        return false;
    default:
        strError = errno ? std::strerror(errno) : "cannot be read";
        return false;
    }
    nSize = static_cast<long long>(nRead);
    strSha256 = Sha256Hex(buf.data(), nRead);
    return true;
}

std::string Sha256Hex(const uint8_t* pby, size_t n) { return CSha256::Hex(pby, n); }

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

    // Beside its final name first, so a manifest is whole or absent.
    const std::string strPath = strFolder + "/" + MANIFEST_NAME;
    errno = 0;
    if (files::WriteWholeFile(strPath, reinterpret_cast<const uint8_t*>(s.data()), s.size(), true,
                              files::FileAccess::Private) != files::FileStatus::Ok) {
        strError = errno ? std::strerror(errno) : "cannot be written";
        return false;
    }
    return true;
}

bool ReadManifest(const std::string& strFolder, Manifest& m, bool* pbFound, std::string& strError)
{
    *pbFound = false;
    const std::string strPath = strFolder + "/" + MANIFEST_NAME;
    // Judged by its size before a byte is read, and never waited on.
    std::vector<uint8_t> buf(MANIFEST_MAX_BYTES);
    size_t nRead = 0;
    errno = 0;
    switch (files::ReadWholeFile(strPath, buf.data(), buf.size(), &nRead, false)) {
    case files::FileStatus::Ok:
        break;
    case files::FileStatus::OpenFailed: {
        // Not every system's open leaves errno: ask what is there.
        const int nOpenError = errno;
        struct stat st {};
        const bool bThere = nOpenError != ENOENT && ::stat(strPath.c_str(), &st) == 0;
        if (!bThere && (nOpenError == ENOENT || errno == ENOENT)) return true;
        *pbFound = true;
        if (bThere && !S_ISREG(st.st_mode)) strError = "not a regular file";
        else strError = nOpenError ? std::strerror(nOpenError) : "cannot be opened";
        return false;
    }
    case files::FileStatus::TooLarge:
        *pbFound = true;
        strError = "larger than " + std::to_string(MANIFEST_MAX_BYTES >> 20) + " MB, more than any backup of ours";
        return false;
    default:
        *pbFound = true;
        strError = errno ? std::strerror(errno) : "cannot be read whole";
        return false;
    }
    *pbFound = true;
    const std::string strText(reinterpret_cast<const char*>(buf.data()), nRead);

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
    long long nCapacity = 0, nTemplateSize = 0;
    if (!v.Whole("capacity", 0, 9999, 0, &nCapacity) || !v.Whole("template_size", 0, 0xFFFF, 0, &nTemplateSize)) {
        strError = "capacity or template size out of range";
        return false;
    }
    m.nCapacity = static_cast<int>(nCapacity);
    m.nTemplateSize = static_cast<int>(nTemplateSize);
    std::vector<bool> seen(10000);
    for (const JsonValue& t : pList->items) {
        ManifestEntry e;
        long long nSlot = 0;
        const bool bSlot = t.Whole("slot", 1, 9999, 0, &nSlot) && nSlot != 0;
        e.nSlot = static_cast<int>(nSlot);
        e.strFile = t.Str("file");
        const bool bSize = t.Whole("size", 0, 0xFFFF, -1, &e.nSize) && e.nSize >= 0;
        e.strSha256 = t.Str("sha256");
        // Only names inside the folder: a manifest must not lead a restore elsewhere.
        if (!bSlot) {
            const JsonValue* p = t.Get("slot");
            strError = "bad slot " + (p && p->type == JsonValue::Type::Number ? p->s : std::string("(none)"));
            return false;
        }
        if (!IsPlainName(e.strFile) || !bSize || !IsSha256Hex(e.strSha256)) {
            strError = "bad entry for slot " + std::to_string(e.nSlot);
            return false;
        }
        if (seen[static_cast<size_t>(e.nSlot)]) {
            strError = "slot " + std::to_string(e.nSlot) + " listed twice";
            return false;
        }
        seen[static_cast<size_t>(e.nSlot)] = true;
        m.entries.push_back(e);
    }
    return true;
}
