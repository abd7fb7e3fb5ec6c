// What opening a Module needs from the system.
#pragma once

#include <string>

namespace quorvane {
// A virtual drive's address: "tcp:127.0.0.1:PORT", or (where there are unix
// sockets) the path of the simulator's socket.
bool IsVirtualDriveName(const std::string& strName);
}  // namespace quorvane
