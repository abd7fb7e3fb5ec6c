// The names of template files and of a backup folder's files.
#include "module/BackupFolder.h"

#ifndef QUORVANE_TEST_HOOKS
// A build that does not set this to a nonzero value gets an empty BackupStepReached.
#define QUORVANE_TEST_HOOKS 0
#endif

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <strings.h>

#include "module/Limits.h"
#include "util/Folders.h"

namespace ops {

std::string TemplateFileName(const std::string& strPath)
{
    if (strPath.find(".fpt") != std::string::npos) return strPath;
    return strPath + ".fpt";
}

std::string BulkFileName(const std::string& strFolder, int nSlot)
{
    // Only the slot number comes from the module; four digits keep the name
    // a plain file name inside the folder.
    if (nSlot < 0 || nSlot > 9999) return {};
    // The range check holds the number to four digits, so slot 42 gives "/0042.fpt", nine
    // characters and the terminator.
    char sz[16];
    std::snprintf(sz, sizeof sz, "/%04d.fpt", nSlot);
    return strFolder + sz;
}

std::string HeldFileName(int nSlot)
{
    // An empty folder leaves just "/0007.fpt" for slot 7, which becomes "0007.fpt.prev"; a slot
    // outside 0 to 9999 gives an empty name.
    const std::string strName = BulkFileName("", nSlot);
    return strName.empty() ? std::string() : files::BaseName(strName) + ".prev";
}

bool IsOwnBackupFileName(const std::string& strFile, int nSlot)
{
    const std::string strName = BulkFileName("", nSlot);
    // Without the empty test, a slot out of range would match an empty strFile, since HeldFileName
    // is then empty too.
    return !strName.empty() && (strFile == files::BaseName(strName) || strFile == HeldFileName(nSlot));
}

void BackupStepReached()
{
#if QUORVANE_TEST_HOOKS
    static std::atomic<long> nSteps{0};
    const char* psz = std::getenv("QUORVANE_TEST_KILL_BACKUP_AT");
    // Calls count only while the variable is set: "3" acts on the third, and "0" on none because
    // counting starts at 1.
    if (psz && *psz && ++nSteps == std::atol(psz)) KillThisProcess();
#endif
}

bool IsTemplateFileName(const std::string& strName)
{
    // The length test comes first because size() - 4 would wrap on shorter names.
    return strName.size() >= 4 && strName.find('/') == std::string::npos &&
           strcasecmp(strName.c_str() + strName.size() - 4, ".fpt") == 0;
}

void TakeBackupFiles(const std::string& strFolder, const Manifest* pManifest, std::vector<FolderFile>& taken,
                     std::vector<FolderRefusal>& refused)
{
    taken.clear();
    refused.clear();
    if (pManifest) {
        for (const ManifestEntry& e : pManifest->entries) {
            FolderFile f{e.strFile, e.nSlot, {}};
            std::string strWhy = ReadTemplateFile(strFolder, e.strFile, f.bytes);
            // A read error keeps its own text, and a size mismatch skips the hashing.
            if (strWhy.empty() && (static_cast<long long>(f.bytes.size()) != e.nSize ||
                                   Sha256Hex(f.bytes.data(), f.bytes.size()) != e.strSha256))
                strWhy = "damaged: its SHA-256 is not the manifest's";
            if (strWhy.empty()) taken.push_back(std::move(f));
            else refused.push_back({e.nSlot, e.strFile, strWhy});
        }
        return;
    }
    for (const std::string& strPath : ListTemplateFiles(strFolder)) {
        // With no manifest to name a slot or a hash, files carry slot 0 and only ReadTemplateFile
        // can refuse them.
        FolderFile f{files::BaseName(strPath), 0, {}};
        const std::string strWhy = ReadTemplateFile(strFolder, f.strFile, f.bytes);
        if (strWhy.empty()) taken.push_back(std::move(f));
        else refused.push_back({0, f.strFile, strWhy});
    }
}

}  // namespace ops
