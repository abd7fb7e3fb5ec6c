#include "util/SimAdverts.h"

#include <sstream>

bool ParseSimulatorAdvert(const std::string& strText, SimulatorAdvert* pAdvert)
{
    std::istringstream in(strText);
    SimulatorAdvert a;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 4, "pty=") == 0) a.strPty = line.substr(4);
        else if (line.compare(0, 4, "ctl=") == 0) a.strControl = line.substr(4);
    }
    if (a.strPty.empty() || a.strControl.empty()) return false;
    if (pAdvert) {
        a.nPid = pAdvert->nPid;
        *pAdvert = a;
    }
    return true;
}
