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
