#include "util/SimAdverts.h"

#include <sstream>

#include "util/ParseInt.h"

int AdvertPid(const std::string& strName, const std::string& strSuffix)
{
    if (strName.size() <= strSuffix.size() || strName.compare(strName.size() - strSuffix.size(), std::string::npos,
                                                               strSuffix) != 0)
        return 0;
    long long nPid = 0;
    return ParseInt(strName.substr(0, strName.size() - strSuffix.size()), 1, 999999999, &nPid)
               ? static_cast<int>(nPid)
               : 0;
}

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
