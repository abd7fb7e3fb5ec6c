// SPDX-License-Identifier: Apache-2.0
//
// The files Quorvane's tools read and write: templates, images, firmware,
// backup folders and the host key. Each function either does what it says or
// throws quorvane::Error of kind File (the file could not be read or written)
// or BadInput (it was read but cannot be used), whose text() is what the
// dialog shows for it. Reading never waits: a FIFO, a folder or a device is
// refused. Templates, images and keys are written owner-only and whole: a
// failed write leaves any old file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/Limits.h"
#include "quorvane/Module.h"

namespace quorvane {

// The sizes these files may have are limits() (Limits.h).

// The size of a file as the tools would read it; Error (File) with the
// system's words ("No such file or directory", "not a regular file (a FIFO)").
QUORVANE_API long long fileSize(const std::string& path);
QUORVANE_API bool isFolder(const std::string& path);

// Templates (.fpt: the module's template bytes as they are).
// path with ".fpt" added unless it holds one already: the name a save uses.
QUORVANE_API std::string templateFileName(const std::string& path);
// At most limits().templateBytes; an empty file is BadInput.
QUORVANE_API std::vector<uint8_t> readTemplateFile(const std::string& path);
// Writes exactly path (see templateFileName).
QUORVANE_API void writeTemplateFile(const std::string& path, const std::vector<uint8_t>& templ);

// Images, 8-bit grey. A .bmp file of 1, 4, 8 or 24 bits per pixel
// (uncompressed), as the tools open it: at most maxPixels, and only a name
// ending in .bmp.
QUORVANE_API Image readImageFile(const std::string& path, long long maxPixels = limits().imagePixels);
// The same reader on any name and size, whose errors give the reader's own
// reason (a bit depth it does not take, a file cut short) rather than the
// dialog's words.
QUORVANE_API Image readBmpFile(const std::string& path);
// A raw file of exactly width x height bytes, row by row, cut to its central
// limits().rawImageWidth x rawImageHeight or padded with white on the right and below.
QUORVANE_API Image readRawImageFile(const std::string& path, int width, int height);
// An 8-bit grey BMP.
QUORVANE_API void writeImageFile(const std::string& path, const Image& image);

// Whether writeTemplateFile / writeImageFile could write path now, tried as
// they write (a side file made beside it and removed), with nothing left at
// the name: for a tool that has a finger wait or a long transfer before its
// write. Error (File) as that write would throw it ("Save Fail!!!\nNo such
// file or directory").
QUORVANE_API void checkTemplateFileWritable(const std::string& path);
QUORVANE_API void checkImageFileWritable(const std::string& path);

// A firmware image, at most limits().firmwareBytes (a larger one is BadInput).
QUORVANE_API std::vector<uint8_t> readFirmwareFile(const std::string& path);

// A backup folder (see Module::backup) describes itself in its manifest.
struct BackupFile {
    int slot = 0;
    std::string file;  // a name inside the folder
    long long size = 0;
    std::string sha256;  // lower-case hex
};
struct BackupManifest {
    std::string tool;
    std::string date;  // local time, YYYY-MM-DDTHH:MM:SS
    std::string serialNumber;
    int capacity = 0;
    int templateSize = 0;  // 0 when nothing was saved
    std::vector<BackupFile> files;
};
// "manifest.json"
QUORVANE_API const char* manifestFileName();
// false when the folder has no manifest (an older backup, or none); Error
// (File) with the reason when it has one that cannot be used.
QUORVANE_API bool readBackupManifest(const std::string& folder, BackupManifest& manifest);
// The template files in a folder (NNNN.fpt), full paths, by name.
QUORVANE_API std::vector<std::string> backupTemplateFiles(const std::string& folder);
// Makes the folder and its missing parents, owner-only; nothing when it is
// a folder already. Error (File) with the reason.
QUORVANE_API void makeBackupFolder(const std::string& folder);

// A fresh host key pair for the secure link, written owner-only to path
// (empty: $QUORVANE_HOST_KEY, else the per-user key file Module::open reads).
// An existing file is kept, and an Error, unless replace. Returns the path written.
QUORVANE_API std::string makeHostKeyFile(const std::string& path = std::string(), bool replace = false);

}  // namespace quorvane
