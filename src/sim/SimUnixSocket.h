// The simulator's Unix sockets (control channel, virtual drive): private to
// this user from the moment they exist.
#pragma once

#include <string>

enum class UnixListenFault { None, BadPath, NotASocket, System };

// Listens on a Unix socket at strPath, non-blocking. A socket left there by an
// earlier run is replaced; anything else is not. -1 on failure: *pFault says
// why, and errno too for System.
int ListenUnixSocket(const std::string& strPath, int nBacklog, UnixListenFault* pFault);

// An advert of ours: private, and whole when a reader sees it. On failure
// files::LastFileError() says why.
bool WriteAdvert(const std::string& strPath, const std::string& strText);
