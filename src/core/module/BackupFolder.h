// The files of a backup folder: NNNN.fpt by slot, found case aside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/Manifest.h"

namespace ops {

// strPath with ".fpt" added unless it names one already.
std::string TemplateFileName(const std::string& strPath);
// strFolder/NNNN.fpt; "" for a slot that cannot be a four-digit name.
std::string BulkFileName(const std::string& strFolder, int nSlot);
// A plain name (no folder) ending in .fpt, case aside.
bool IsTemplateFileName(const std::string& strName);
// The template files directly in strFolder, by name case aside, as paths.
std::vector<std::string> ListTemplateFiles(const std::string& strFolder);
// Where a re-backup keeps a copy of the previous backup's file for a slot
// while the new file takes its name: NNNN.fpt.prev, no template name of its own.
std::string HeldFileName(int nSlot);
// A name a backup of ours gives a slot's file (NNNN.fpt or its held copy):
// only such names are a re-backup's to remove.
bool IsOwnBackupFileName(const std::string& strFile, int nSlot);
// Each step of moving a backup into its folder passes here. A test build
// ends the process at the step QUORVANE_TEST_KILL_BACKUP_AT counts to, as a
// power cut or a SIGKILL would.
void BackupStepReached();
// Ends this process at once, with nothing flushed or cleaned up.
[[noreturn]] void KillThisProcess();

// One template file of a restore folder, read whole into bytes; "" or why it
// cannot be a template. strName is a name directly in strFolder. A link there
// is followed only to a file inside the folder and through no further link;
// every step is taken from the folder itself, so nothing swapped in while it
// is read can lead out.
std::string ReadTemplateFile(const std::string& strFolder, const std::string& strName, std::vector<uint8_t>& bytes);

// A file a restore takes from a folder, read and checked.
struct FolderFile {
    std::string strFile;  // name in the folder
    int nSlot = 0;        // 0: the next slot by position
    std::vector<uint8_t> bytes;
};
struct FolderRefusal {
    int nSlot = 0;  // 0 for a file taken by position
    std::string strFile;
    std::string strWhy;
};
// What a restore takes from a folder and what it refuses, with why: with a
// manifest its files, each checked against its size and SHA-256; without one
// the template files by name, for consecutive slots. Restore and diff both
// go by this, so diff claims equal only what a restore would store.
void TakeBackupFiles(const std::string& strFolder, const Manifest* pManifest, std::vector<FolderFile>& taken,
                     std::vector<FolderRefusal>& refused);

}  // namespace ops
