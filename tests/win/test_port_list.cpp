// The Windows port list: COM1 to COM32 once each, the ports the system
// registers first.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>

#include "serial/PortList.h"

TEST(PortListWin32, RegisteredPortsComeFirst)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const char szName[] = "\\Device\\QuorvaneTest";
    ASSERT_EQ(RegSetValueExA(hKey, szName, 0, REG_SZ, reinterpret_cast<const BYTE*>("COM17"), 6), ERROR_SUCCESS);

    const auto ports = ListSerialPorts();
    RegDeleteValueA(hKey, szName);
    RegCloseKey(hKey);

    ASSERT_EQ(ports.size(), 32u);
    std::set<std::string> names;
    for (const auto& p : ports) names.insert(p.strPath);
    EXPECT_EQ(names.size(), 32u);
    EXPECT_TRUE(names.count("COM1") && names.count("COM32"));
    // COM17 is registered, COM31 is not: it stands among the first.
    const auto at = [&](const char* psz) {
        return std::find_if(ports.begin(), ports.end(), [&](const PortEntry& e) { return e.strPath == psz; }) -
               ports.begin();
    };
    EXPECT_LT(at("COM17"), at("COM31"));
    EXPECT_LT(at("COM17"), at("COM16"));
}

// A port the system has is described by Device Manager's name for it, found
// through the COM port interface it registers; the ports it lacks are bare.
TEST(PortListWin32, PresentPortsCarryTheirFriendlyName)
{
    const char szComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    const char szInstance[] = "ROOT\\QUORVANETEST\\0000";
    const char szEnum[] = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\QUORVANETEST";
    const char szInterface[] = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
                               "{86e0d1e0-8089-11d0-9ce4-08002be10318}\\##?#ROOT#QUORVANETEST#0000#"
                               "{86e0d1e0-8089-11d0-9ce4-08002be10318}";
    const auto setString = [](const char* pszKey, const char* pszName, const std::string& strValue) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, pszKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &hKey, nullptr),
                  ERROR_SUCCESS)
            << pszKey;
        RegSetValueExA(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(strValue.c_str()),
                       static_cast<DWORD>(strValue.size() + 1));
        RegCloseKey(hKey);
    };
    ASSERT_NO_FATAL_FAILURE(setString(szComm, "\\Device\\QuorvaneTest0", "COM18"));
    ASSERT_NO_FATAL_FAILURE(setString(szComm, "\\Device\\QuorvaneTest1", "COM19"));
    ASSERT_NO_FATAL_FAILURE(setString((std::string(szEnum) + "\\0000").c_str(), "FriendlyName", "USB Serial Device (COM18)"));
    ASSERT_NO_FATAL_FAILURE(setString((std::string(szEnum) + "\\0000\\Device Parameters").c_str(), "PortName", "COM18"));
    ASSERT_NO_FATAL_FAILURE(setString(szInterface, "DeviceInstance", szInstance));

    const auto ports = ListSerialPorts();

    HKEY hComm = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szComm, 0, KEY_ALL_ACCESS, &hComm) == ERROR_SUCCESS) {
        RegDeleteValueA(hComm, "\\Device\\QuorvaneTest0");
        RegDeleteValueA(hComm, "\\Device\\QuorvaneTest1");
        RegCloseKey(hComm);
    }
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, szInterface);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, szEnum);

    const auto find = [&](const char* psz) {
        return *std::find_if(ports.begin(), ports.end(), [&](const PortEntry& e) { return e.strPath == psz; });
    };
    EXPECT_EQ(find("COM18").strDescription, "USB Serial Device");
    EXPECT_EQ(PortDisplayText(find("COM18")), "COM18 - USB Serial Device");
    EXPECT_TRUE(find("COM18").bPresent);
    // Present without a name of its own: still marked.
    EXPECT_EQ(find("COM19").strDescription, "present");
    EXPECT_FALSE(find("COM30").bPresent);
    EXPECT_EQ(find("COM30").strDescription, "");
    EXPECT_EQ(PortDisplayText(find("COM30")), "COM30");
}

TEST(PortOpenTextWin32, SaysWhatToDo)
{
    const struct {
        long lError;
        std::string strSecondLine;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "COM9 does not exist on this computer (present: COM3, COM4)"},
        {ERROR_PATH_NOT_FOUND, "COM9 does not exist on this computer (present: COM3, COM4)"},
        {ERROR_ACCESS_DENIED, "COM9 is in use by another program: close that program and try again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortOpenFailureText("COM9", c.lError, "", {"COM3", "COM4"}), "Failed to open COM9 port!\n" + c.strSecondLine)
            << c.lError;
    EXPECT_EQ(PortOpenFailureText("COM9", 0, "", {}), "Failed to open COM9 port!");
}
