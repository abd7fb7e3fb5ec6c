#include "SettingsStore.h"

#include <vector>

namespace {

std::wstring Widen(const std::string& s)
{
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string Narrow(const std::wstring& w)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

}  // namespace

CRegistrySettingsStore::CRegistrySettingsStore()
{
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
    const std::wstring strName = Widen(pszName);
    DWORD nType = 0;
    DWORD nBytes = 0;
    if (RegQueryValueExW(m_hKey, strName.c_str(), nullptr, &nType, nullptr, &nBytes) != ERROR_SUCCESS ||
        nType != REG_SZ)
        return false;
    std::vector<wchar_t> abValue(nBytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(m_hKey, strName.c_str(), nullptr, &nType, reinterpret_cast<BYTE*>(abValue.data()),
                         &nBytes) != ERROR_SUCCESS)
        return false;
    // The stored string need not end in a NUL.
    abValue[nBytes / sizeof(wchar_t)] = L'\0';
    strValue = Narrow(abValue.data());
    return true;
}

void CRegistrySettingsStore::Write(const char* pszName, const std::string& strValue)
{
    if (!m_hKey) return;
    const std::wstring strValueW = Widen(strValue);
    RegSetValueExW(m_hKey, Widen(pszName).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(strValueW.c_str()),
                   static_cast<DWORD>((strValueW.size() + 1) * sizeof(wchar_t)));
}
