// CRegistrySettingsStore: the dialog's remembered values under
// HKCU\Software\Quorvane, one string value per name.
#pragma once

#include <windows.h>

#include "dialog/DialogSettings.h"

class CRegistrySettingsStore : public SettingsStore {
public:
    CRegistrySettingsStore();
    ~CRegistrySettingsStore() override;
    CRegistrySettingsStore(const CRegistrySettingsStore&) = delete;
    CRegistrySettingsStore& operator=(const CRegistrySettingsStore&) = delete;

    bool Read(const char* pszName, std::string& strValue) override;
    void Write(const char* pszName, const std::string& strValue) override;

private:
    // Null when the key cannot be opened: nothing is remembered, nothing fails.
    HKEY m_hKey = nullptr;
};
