#include "serial/PortList.h"

#include <sstream>

std::string PortDisplayText(const PortEntry& entry)
{
    if (entry.strDescription.empty()) return entry.strPath;
    return entry.strPath + " - " + entry.strDescription;
}

std::string PortMissingText(const std::string& strPort, const std::vector<std::string>& present)
{
    std::string strText = strPort + " does not exist on this computer (present: ";
    if (present.empty()) strText += "none";
    for (size_t i = 0; i < present.size(); ++i) strText += (i ? ", " : "") + present[i];
    return strText + ")";
}
