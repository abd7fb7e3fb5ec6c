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
// named by its pid, holding "pty=<path>" and "ctl=<path>" lines.
std::string SimulatorAdvertDir();
// The adverts whose process is alive, by pid.
std::vector<SimulatorAdvert> ListSimulators();
// The pid an advert directory's entry is named by: "<pid><strSuffix>", 0
// for any other name.
int AdvertPid(const std::string& strName, const std::string& strSuffix);
// Parses one advert file's text; false when a line is missing.
bool ParseSimulatorAdvert(const std::string& strText, SimulatorAdvert* pAdvert);
