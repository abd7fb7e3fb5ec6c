#include "serial/PortList.h"

#include <sstream>

std::string PortDisplayText(const PortEntry& entry)
{
    if (entry.strDescription.empty()) return entry.strPath;
    return entry.strPath + " - " + entry.strDescription;
}

bool IsPortGoneError(long lError)
{
    switch (lError) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 20:    // ERROR_BAD_UNIT
    case 21:    // ERROR_NOT_READY: Wine's word for a port whose other end has closed
    case 22:    // ERROR_BAD_COMMAND: a USB adapter pulled out under Windows
    case 31:    // ERROR_GEN_FAILURE: a read or write the device no longer takes
    case 55:    // ERROR_DEV_NOT_EXIST
    case 1167:  // ERROR_DEVICE_NOT_CONNECTED
    case 1617:  // ERROR_DEVICE_REMOVED
        return true;
    default:
        return false;
    }
}

std::string PortMissingText(const std::string& strPort, const std::vector<std::string>& present)
{
    std::string strText = strPort + " does not exist on this computer (present: ";
    if (present.empty()) strText += "none";
    for (size_t i = 0; i < present.size(); ++i) strText += (i ? ", " : "") + present[i];
    return strText + ")";
}
