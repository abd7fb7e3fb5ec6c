// SPDX-License-Identifier: Apache-2.0
//
// What the service needs from the system: the per-user token file, random
// bytes, and whether the peer of a connection has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace serve {

// $XDG_CONFIG_HOME/quorvane (or ~/.config/quorvane); %APPDATA%\Quorvane on
// Windows.
std::string configFolder();
// n bytes from the system's generator; throws std::runtime_error.
void randomBytes(unsigned char* out, size_t n);
// A fresh token: 32 random bytes, hex.
inline std::string newToken()
{
    unsigned char bytes[32];
    randomBytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}
// The token in the owner-only file, made on first use (32 random bytes, hex).
// Throws std::runtime_error when it cannot be read or made, or is readable
// by others (on Windows: its access list lets in anyone but the user, SYSTEM
// and the administrators).
std::string loadOrCreateToken(const std::string& path);
// True once the TCP connection from 127.0.0.1:peerPort to our localPort has
// been closed by the peer (or is not there any more).
bool peerGone(int localPort, int peerPort);
// Where the package puts the demo page and the client: share/quorvane/js
// beside the program's bin folder; js beside the program on Windows.
std::string installedStaticDir();

}  // namespace serve

namespace serve {

// Calls stop (once, from a thread of its own) on Ctrl-C or a termination
// request. Call before any other thread starts.
void onStopSignal(void (*stop)());

}  // namespace serve

namespace serve {

// Sends what the service writes to stderr to the end of file instead, its
// folder made when missing; a file over 1 MiB at start moves to file.1 first
// (replacing an older one), so the log stays bounded. background (Windows):
// leave the console, and with no file log to %LOCALAPPDATA%\Quorvane\serve.log.
// Returns "" or what went wrong.
std::string startLog(const std::string& file, bool background);

}  // namespace serve

namespace serve {

// The socket calls where the systems differ. A socket is httplib's socket_t
// (an int here, a SOCKET on Windows), carried in an integer wide enough for both.
using SocketHandle = std::uintptr_t;
// One listener per port: httplib's own options would let a second service
// share ours (SO_REUSEPORT on Linux) or take it over (SO_REUSEADDR on
// Windows, where it also voids the SO_EXCLUSIVEADDRUSE asked for next).
void listenAlone(SocketHandle sock);
// Shuts both directions, which wakes a read or write waiting on it.
void shutdownBoth(SocketHandle sock);
// Whether select() can watch it: an fd_set holds descriptors below
// FD_SETSIZE on POSIX, and FD_SETSIZE sockets of any value on Windows.
bool selectCanWatch(SocketHandle sock);

}  // namespace serve
