// A backup folder's manifest.json as the restore reads it, from a real file.
// What it accepts must be what a restore can follow safely: slots in range
// and listed once, names that stay inside the folder, sizes and hashes of the
// right form; and it must survive being written again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "module/Manifest.h"
#include "util/Json.h"

namespace {

[[noreturn]] void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

std::string MakeFolder()
{
    const char* pszDir = getenv("TMPDIR");
    std::string s = std::string(pszDir && *pszDir ? pszDir : "/tmp") + "/fuzz_manifestXXXXXX";
    if (!mkdtemp(&s[0])) abort();
    return s;
}

std::string g_strIn, g_strOut;

void RemoveFolders()
{
    for (const std::string* p : {&g_strIn, &g_strOut}) {
        unlink((*p + "/" + MANIFEST_NAME).c_str());
        rmdir(p->c_str());
    }
}

bool SameEntry(const ManifestEntry& a, const ManifestEntry& b)
{
    return a.nSlot == b.nSlot && a.strFile == b.strFile && a.nSize == b.nSize && a.strSha256 == b.strSha256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    if (g_strIn.empty()) {
        g_strIn = MakeFolder();
        g_strOut = MakeFolder();
        atexit(RemoveFolders);
    }
    FILE* pFile = fopen((g_strIn + "/" + MANIFEST_NAME).c_str(), "wb");
    if (!pFile) abort();
    if (nSize && fwrite(pbyData, 1, nSize, pFile) != nSize) abort();
    fclose(pFile);

    Manifest m;
    bool bFound = false;
    std::string strError;
    const bool bOk = ReadManifest(g_strIn, m, &bFound, strError);
    if (!bFound) Finding("a manifest that is there reported missing");
    if (!bOk) {
        if (strError.empty()) Finding("a refused manifest without a reason");
        return 0;
    }
    // Whatever was accepted was JSON to begin with.
    JsonValue v;
    std::string strJsonError;
    if (!JsonParse(std::string(reinterpret_cast<const char*>(pbyData), nSize), v, strJsonError))
        Finding("a manifest accepted that is not JSON");

    if (m.nCapacity < 0 || m.nCapacity > 9999 || m.nTemplateSize < 0 || m.nTemplateSize > 0xFFFF)
        Finding("capacity or template size out of range");
    bool abSeen[10000] = {};
    for (const ManifestEntry& e : m.entries) {
        if (e.nSlot < 1 || e.nSlot > 9999) Finding("a slot out of range");
        if (abSeen[e.nSlot]) Finding("a slot listed twice");
        abSeen[e.nSlot] = true;
        if (e.strFile.empty() || e.strFile == "." || e.strFile == ".." ||
            e.strFile.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
            Finding("a file name that leads out of the folder");
        if (e.nSize < 0 || e.nSize > 0xFFFF) Finding("a file size out of range");
        if (e.strSha256.size() != 64 || e.strSha256.find_first_not_of("0123456789abcdef") != std::string::npos)
            Finding("a SHA-256 that is not 64 hex digits");
    }

    // Written again and read back, it says the same.
    std::string strWriteError;
    if (!WriteManifest(g_strOut, m, strWriteError)) Finding("an accepted manifest cannot be written again");
    Manifest again;
    if (!ReadManifest(g_strOut, again, &bFound, strError)) Finding("a manifest we wrote is refused");
    if (again.strTool != m.strTool || again.strDate != m.strDate || again.strSerial != m.strSerial ||
        again.nCapacity != m.nCapacity || again.nTemplateSize != m.nTemplateSize ||
        again.entries.size() != m.entries.size())
        Finding("a manifest reads back otherwise than it was written");
    for (size_t i = 0; i < m.entries.size(); ++i)
        if (!SameEntry(m.entries[i], again.entries[i])) Finding("an entry reads back otherwise than it was written");
    return 0;
}
