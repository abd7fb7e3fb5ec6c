// Port list on Windows: COM1 to COM32, the ports the system has first (the
// first of them is the one a user most likely wants), then the others.
#include "serial/PortList.h"
#include "serial/Serial.h"
#include "util/ParseInt.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <windows.h>

namespace {

// COM3 -> 3; 0 when the name is not COMn.
int ComNumber(const std::string& strName)
{
    if (strName.size() < 4 || _strnicmp(strName.c_str(), "COM", 3) != 0) return 0;
    long long n = 0;
    return ParseInt(strName.substr(3), 0, 999999, &n) ? static_cast<int>(n) : 0;
}

std::string ReadString(HKEY hKey, const char* pszSubKey, const char* pszValue)
{
    char sz[512];
    DWORD dwLen = sizeof(sz) - 1;
    DWORD dwType = 0;
    if (RegGetValueA(hKey, pszSubKey, pszValue, RRF_RT_REG_SZ, &dwType, sz, &dwLen) != ERROR_SUCCESS) return "";
    sz[sizeof(sz) - 1] = 0;
    return sz;
}

// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM maps each driver's device to its COMn name.
std::vector<int> PresentPorts()
{
    std::vector<int> out;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char szValueName[256];
        DWORD dwNameLen = sizeof(szValueName);
        char szData[64];
        DWORD dwDataLen = sizeof(szData) - 1;
        DWORD dwType = 0;
        const LONG r = RegEnumValueA(hKey, i, szValueName, &dwNameLen, nullptr, &dwType,
                                     reinterpret_cast<BYTE*>(szData), &dwDataLen);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || dwType != REG_SZ) continue;
        szData[dwDataLen] = 0;
        const int n = ComNumber(szData);
        if (n > 0 && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    RegCloseKey(hKey);
    std::sort(out.begin(), out.end());
    return out;
}

// The names Device Manager shows, by COM number. Every COM port driver
// registers the COM port interface; each registration names its device
// instance, whose key holds the friendly name and the port it was given.
std::map<int, std::string> FriendlyNames()
{
    std::map<int, std::string> out;
    HKEY hClass = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-08002be10318}", 0,
                      KEY_READ, &hClass) != ERROR_SUCCESS)
        return out;
    HKEY hEnum = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum", 0, KEY_READ, &hEnum) != ERROR_SUCCESS) {
        RegCloseKey(hClass);
        return out;
    }
    for (DWORD i = 0;; ++i) {
        char szInterface[512];
        DWORD dwLen = sizeof(szInterface);
        const LONG r = RegEnumKeyExA(hClass, i, szInterface, &dwLen, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) continue;
        const std::string strInstance = ReadString(hClass, szInterface, "DeviceInstance");
        if (strInstance.empty()) continue;
        const int n = ComNumber(ReadString(hEnum, (strInstance + "\\Device Parameters").c_str(), "PortName"));
        std::string strName = ReadString(hEnum, strInstance.c_str(), "FriendlyName");
        // "USB Serial Device (COM3)": the port is on the line already.
        const std::string strSuffix = " (COM" + std::to_string(n) + ")";
        if (strName.size() > strSuffix.size() &&
            strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0)
            strName.erase(strName.size() - strSuffix.size());
        if (n > 0 && !strName.empty() && !out.count(n)) out[n] = strName;
    }
    RegCloseKey(hEnum);
    RegCloseKey(hClass);
    return out;
}

}  // namespace

std::vector<PortEntry> ListSerialPorts()
{
    std::vector<PortEntry> out;
    const std::vector<int> present = PresentPorts();
    const std::map<int, std::string> names = FriendlyNames();
    for (int n : present) {
        const std::string strName = "COM" + std::to_string(n);
        const auto it = names.find(n);
        // A port the system has is marked even when its driver gives no name.
        const std::string strDescription = it != names.end() ? it->second : "present";
        out.push_back({strName, strName, strDescription, true});
    }
    for (int n = 1; n <= 32; ++n) {
        if (std::find(present.begin(), present.end(), n) != present.end()) continue;
        const std::string strName = "COM" + std::to_string(n);
        out.push_back({strName, strName, std::string(), false});
    }
    return out;
}

std::string PortOpenFailureText(const std::string& strPort, long lError, const std::string& /*strGroup*/,
                                const std::vector<std::string>& present)
{
    std::string strText = "Failed to open " + strPort + " port!";
    if (lError <= 0) return strText;
    if (lError == ERROR_FILE_NOT_FOUND || lError == ERROR_PATH_NOT_FOUND)
        return strText + "\n" + PortMissingText(strPort, present);
    // Comm ports open exclusively: a denial means another program holds it.
    if (lError == ERROR_ACCESS_DENIED || lError == ERROR_SHARING_VIOLATION)
        return strText + "\n" + strPort + " is in use by another program: close that program and try again.";
    const std::string strReason = SerialErrorText(lError);
    if (!strReason.empty()) strText += "\n" + strReason;
    return strText;
}

std::string PortOpenFailureText(const std::string& strPort, long lError)
{
    std::vector<std::string> present;
    for (int n : PresentPorts()) present.push_back("COM" + std::to_string(n));
    return PortOpenFailureText(strPort, lError, std::string(), present);
}
