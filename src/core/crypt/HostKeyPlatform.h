// What the host key file needs from the operating system: where the file
// lives, whether only its owner can reach it, and creating it so that it
// appears whole or not at all. One implementation file per OS.
#pragma once

#include <string>

// $QUORVANE_HOST_KEY, else the per-user configuration folder's
// quorvane/host-key. Empty when no such folder is known.
std::string HostKeyPlatformDefaultPath();

// True when strPath is a regular file owned by the user running the tool that
// nobody else may read or write. Otherwise false, with a reason that names the
// file and how to fix it (never any key material).
bool HostKeyPlatformCheckPrivate(const std::string& strPath, std::string& strWhy);

// Writes strContent to strPath readable by its owner only, making missing
// parent folders private too. The content goes to a uniquely named file
// beside the target first and is then moved into place; without bReplace an
// existing file is never overwritten (an error names it). The temporary file
// is wiped and removed on every failure.
bool HostKeyPlatformWriteNew(const std::string& strPath, const std::string& strContent, bool bReplace,
                             std::string& strWhy);
