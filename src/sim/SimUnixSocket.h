// The simulator's Unix sockets (control channel, virtual drive) and the files
// that announce them: private to this user from the moment they exist.
#pragma once

#include <string>

enum class UnixListenFault { None, BadPath, NotASocket, System };

// Listens on a Unix socket at strPath, non-blocking. A socket left there by an
// earlier run is replaced; anything else is not. -1 on failure: *pFault says
// why, and errno too for System.
int ListenUnixSocket(const std::string& strPath, int nBacklog, UnixListenFault* pFault);

// Writes strText to strTemp, then renames it to strPath: a reader never sees
// half of it. On failure errno says why.
bool WriteFileWhole(const std::string& strPath, const std::string& strTemp, const std::string& strText);
