// Port list on Windows: COM1 to COM32, the ports the system has first (the
// first of them is the one a user most likely wants), then the others.
#include "serial/PortList.h"

#include <algorithm>
#include <cstdlib>
#include <windows.h>

namespace {

// COM3 -> 3; 0 when the name is not COMn.
int ComNumber(const std::string& strName)
{
    if (strName.size() < 4 || _strnicmp(strName.c_str(), "COM", 3) != 0) return 0;
    const std::string strDigits = strName.substr(3);
    if (!std::all_of(strDigits.begin(), strDigits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    return std::atoi(strDigits.c_str());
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

}  // namespace

std::vector<PortEntry> ListSerialPorts()
{
    std::vector<PortEntry> out;
    const std::vector<int> present = PresentPorts();
    for (int n : present) {
        const std::string strName = "COM" + std::to_string(n);
        out.push_back({strName, strName});
    }
    for (int n = 1; n <= 32; ++n) {
        if (std::find(present.begin(), present.end(), n) != present.end()) continue;
        const std::string strName = "COM" + std::to_string(n);
        out.push_back({strName, strName});
    }
    return out;
}

// Simulators run on Linux only; on Windows they are reached as COM ports or
// over TCP, never found by advert.
std::string SimulatorAdvertDir() { return std::string(); }

std::vector<SimulatorAdvert> ListSimulators() { return {}; }

std::string PortOpenFailureText(const std::string& strPort, long lError, const std::string& /*strGroup*/)
{
    std::string strText = "Failed to open " + strPort + " port!";
    if (lError <= 0) return strText;
    char* pszMessage = nullptr;
    const DWORD dwLen = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(lError), 0,
                                       reinterpret_cast<char*>(&pszMessage), 0, nullptr);
    if (dwLen && pszMessage) {
        std::string strReason(pszMessage, dwLen);
        while (!strReason.empty() && (strReason.back() == '\n' || strReason.back() == '\r' || strReason.back() == '.'))
            strReason.pop_back();
        strText += "\n" + strReason;
    }
    if (pszMessage) LocalFree(pszMessage);
    return strText;
}

std::string PortOpenFailureText(const std::string& strPort, long lError)
{
    return PortOpenFailureText(strPort, lError, std::string());
}
