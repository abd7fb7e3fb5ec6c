// How running simulators announce themselves to hosts of the same user.
#pragma once

#include <string>
#include <vector>

// A running simulator, as it announces itself.
struct SimulatorAdvert {
    int nPid = 0;
    std::string strPty;      // its serial device
    std::string strControl;  // its control socket
};

// ${XDG_RUNTIME_DIR:-/tmp}/quorvane-sim-<uid>: one file per running simulator,
// named by its pid, holding "pty=<path>" and "ctl=<path>" lines. Adverts of
// simulators that are gone are removed as they are found.
std::string SimulatorAdvertDir();
// The adverts whose simulator still runs as this user, by pid.
std::vector<SimulatorAdvert> ListSimulators();
// Whether the simulator that left a file is still there to stand by it:
// running as this user, gone (the pid is free), or a process of another user
// (the pid was reused, or never ours), which is ignored but never cleared away.
enum class AdvertOwner { Running, Gone, Foreign };
AdvertOwner AdvertOwnerOf(int nPid);
// Removes a file an advert directory holds for a simulator that is gone: only
// a regular file or a socket, and only one of this user's.
void RemoveStaleAdvertFile(const std::string& strPath);
// The pid an advert directory's entry is named by: "<pid><strSuffix>", 0
// for any other name.
int AdvertPid(const std::string& strName, const std::string& strSuffix);
// Parses one advert file's text; false when a line is missing.
bool ParseSimulatorAdvert(const std::string& strText, SimulatorAdvert* pAdvert);
