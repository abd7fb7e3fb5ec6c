// Sets (or, with nullptr, removes) one environment variable for a scope and
// puts the old value back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class ScopedEnv {
public:
    ScopedEnv(const char* pszName, const char* pszValue) : m_strName(pszName)
    {
        if (const char* pszOld = std::getenv(pszName)) m_old = pszOld;
        if (pszValue) ::setenv(pszName, pszValue, 1);
        else ::unsetenv(pszName);
    }
    ~ScopedEnv()
    {
        if (m_old) ::setenv(m_strName.c_str(), m_old->c_str(), 1);
        else ::unsetenv(m_strName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_strName;
    std::optional<std::string> m_old;
};
