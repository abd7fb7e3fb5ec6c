// What the host key file needs from the operating system: where the file
// lives and whether only its owner can reach it (one implementation file per
// OS), and creating it so that it appears whole or not at all.
#pragma once

#include <cstddef>
#include <string>

// $QUORVANE_HOST_KEY, else the per-user configuration folder's
// quorvane/host-key. Empty when no such folder is known.
std::string HostKeyPlatformDefaultPath();

// True when strPath is a regular file owned by the user running the tool that
// nobody else may read or write. Otherwise false, with a reason that names the
// file and how to fix it (never any key material).
bool HostKeyPlatformCheckPrivate(const std::string& strPath, std::string& strWhy);

// Opens strPath once, judges what was opened by the rules above and reads it
// from that same handle: what is judged is what is read, whatever happens to
// the name meanwhile. A final symbolic link is not followed, and opening never
// waits (a FIFO is refused, not read). Reads up to nSize bytes into pBuf;
// *pnRead == nSize means the file may be longer.
bool HostKeyPlatformReadPrivate(const std::string& strPath, char* pBuf, size_t nSize, size_t* pnRead,
                                std::string& strWhy);

// Writes strContent to strPath readable by its owner only, making missing
// parent folders private too. The content goes to a uniquely named file
// beside the target first and is then moved into place; without bReplace an
// existing file is never overwritten (an error names it). The temporary file
// is wiped and removed on every failure.
bool HostKeyPlatformWriteNew(const std::string& strPath, const std::string& strContent, bool bReplace,
                             std::string& strWhy);
