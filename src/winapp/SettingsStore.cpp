/*
 * Opens one registry key for the object's lifetime and converts between UTF-8 and the registry's
 * wide strings on each call.
 */
#include "SettingsStore.h"

#include <vector>

#include "win32/WideText.h"

CRegistrySettingsStore::CRegistrySettingsStore()
{
    // Creates the key on first use and opens it afterwards.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quorvane", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &m_hKey, nullptr) != ERROR_SUCCESS)
        m_hKey = nullptr;
}

CRegistrySettingsStore::~CRegistrySettingsStore()
{
    if (m_hKey) RegCloseKey(m_hKey);
}

bool CRegistrySettingsStore::Read(const char* pszName, std::string& strValue)
{
    if (!m_hKey) return false;
    const std::wstring strName = WidenUtf8(pszName);
    DWORD nType = 0;
    DWORD nBytes = 0;
    // This first call fetches only type and size; other value types count as missing.
    if (RegQueryValueExW(m_hKey, strName.c_str(), nullptr, &nType, nullptr, &nBytes) != ERROR_SUCCESS ||
        nType != REG_SZ)
        return false;
    std::vector<wchar_t> abValue(nBytes / sizeof(wchar_t) + 1, L'\0');
    // If the value has grown since the size query, this call fails and strValue stays unchanged.
    if (RegQueryValueExW(m_hKey, strName.c_str(), nullptr, &nType, reinterpret_cast<BYTE*>(abValue.data()),
                         &nBytes) != ERROR_SUCCESS)
        return false;
    // The stored string need not end in a NUL.
    abValue[nBytes / sizeof(wchar_t)] = L'\0';
    strValue = NarrowUtf8(abValue.data());
    return true;
}

void CRegistrySettingsStore::Write(const char* pszName, const std::string& strValue)
{
    if (!m_hKey) return;
    const std::wstring strValueW = WidenUtf8(strValue);
    // The size is in bytes and includes the terminator: "COM3" is stored as 5 * 2 = 10.
    RegSetValueExW(m_hKey, WidenUtf8(pszName).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(strValueW.c_str()),
                   static_cast<DWORD>((strValueW.size() + 1) * sizeof(wchar_t)));
}
