/*
 * Writes and reads the manifest that lists a folder's template files with their slots, sizes and
 * SHA-256 hashes. HashFile supplies the size and hash in the form an entry holds. ReadManifest
 * takes nothing on trust: each entry must pass the name, hash, slot and size checks before it
 * joins the list. Failures come back as false with a reason in strError.
 */
#include "Manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Json.h"
#include "crypt/Sha256.h"
#include "flows/FlowsInternal.h"

namespace {

// 1 MiB, the size of the read buffer and so the largest file HashFile accepts.
constexpr size_t MAX_HASHED_FILE = 1 << 20;

bool IsPlainName(const std::string& s)
{
    // No separator or drive of either system: the name stays inside the folder.
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string::npos;
}

// Takes lower-case digits only, the form HashFile produces, so hashes can be compared as plain
// text.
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
    // Cleared first, so that a nonzero value after a failure belongs to this read; zero selects
    // the fixed text instead.
    errno = 0;
    switch (flows::ReadWholeFile(strPath, buf.data(), buf.size(), &nRead, false)) {
    case flows::FileStatus::Ok:
        break;
    case flows::FileStatus::TooLarge:
        strError = "too large";
        return false;
    case flows::FileStatus::OpenFailed:
        strError = errno ? std::strerror(errno) : "not a regular file";
        return false;
    default:
        strError = errno ? std::strerror(errno) : "cannot be read";
        return false;
    }
    CSha256 sha;
    sha.Update(buf.data(), nRead);
    nSize = static_cast<long long>(nRead);
    uint8_t aby[32];
    sha.Final(aby);
    static const char kDigits[] = "0123456789abcdef";
    strSha256.clear();
    for (uint8_t b : aby) {
        // High half first: byte 0xA7 gives "a7", and 32 bytes give the 64 characters that
        // IsSha256Hex asks for.
        strSha256 += kDigits[b >> 4];
        strSha256 += kDigits[b & 15];
    }
    return true;
}

bool WriteManifest(const std::string& strFolder, const Manifest& m, std::string& strError)
{
    // Laid out by hand, not with JsonObject, to put one template on each line for a human reader.
    std::string s = "{\n";
    s += "  \"tool\": " + JsonQuote(m.strTool) + ",\n";
    s += "  \"date\": " + JsonQuote(m.strDate) + ",\n";
    s += "  \"serial\": " + JsonQuote(m.strSerial) + ",\n";
    s += "  \"capacity\": " + std::to_string(m.nCapacity) + ",\n";
    s += "  \"template_size\": " + std::to_string(m.nTemplateSize) + ",\n";
    s += "  \"templates\": [";
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const ManifestEntry& e = m.entries[i];
        // The comma goes before every entry but the first, so none is left hanging after the last.
        s += i ? ",\n    " : "\n    ";
        s += "{\"slot\": " + std::to_string(e.nSlot) + ", \"file\": " + JsonQuote(e.strFile) +
             ", \"size\": " + std::to_string(e.nSize) + ", \"sha256\": " + JsonQuote(e.strSha256) + "}";
    }
    s += m.entries.empty() ? "]\n}\n" : "\n  ]\n}\n";

    // Beside its final name first, so a manifest is whole or absent.
    const std::string strPath = strFolder + "/" + MANIFEST_NAME;
    errno = 0;
    if (flows::WriteWholeFile(strPath, reinterpret_cast<const uint8_t*>(s.data()), s.size(), true) !=
        flows::FileStatus::Ok) {
        strError = errno ? std::strerror(errno) : "cannot be written";
        return false;
    }
    return true;
}

// A folder without a manifest is no error: the result is true and *pbFound is false. Use m only
// when the result is true and *pbFound is set, since a bad entry can leave it partly filled.
bool ReadManifest(const std::string& strFolder, Manifest& m, bool* pbFound, std::string& strError)
{
    *pbFound = false;
    const std::string strPath = strFolder + "/" + MANIFEST_NAME;
    FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (!pFile) {
        // Only a missing file counts as "no manifest"; a file that exists but cannot be opened is
        // a failure.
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
    // An empty list is accepted, a missing one is not.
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
    if (m.nCapacity < 0 || m.nCapacity > 9999 || m.nTemplateSize < 0 || m.nTemplateSize > 0xFFFF) {
        strError = "capacity or template size out of range";
        return false;
    }
    for (const JsonValue& t : pList->items) {
        ManifestEntry e;
        // The defaults are chosen to fail the check below: a missing slot reads as 0 and a missing
        // size as -1.
        e.nSlot = static_cast<int>(t.Int("slot", 0));
        e.strFile = t.Str("file");
        e.nSize = t.Int("size", -1);
        e.strSha256 = t.Str("sha256");
        // Only names inside the folder: a manifest must not lead a restore elsewhere.
        if (e.nSlot < 1 || e.nSlot > 9999 || !IsPlainName(e.strFile) || e.nSize < 0 || !IsSha256Hex(e.strSha256)) {
            strError = "bad entry for slot " + std::to_string(e.nSlot);
            return false;
        }
        // Each slot may appear once, as two files for one slot would leave it open which belongs
        // there.
        for (const ManifestEntry& o : m.entries)
            if (o.nSlot == e.nSlot) {
                strError = "slot " + std::to_string(e.nSlot) + " listed twice";
                return false;
            }
        m.entries.push_back(e);
    }
    return true;
}
