// Numbers typed on the command line.
#pragma once

#include <cstdlib>
#include <string>

// True, with *pn set, when all of s is decimal digits of a value within [nMin, nMax].
inline bool ParseInt(const std::string& s, long long nMin, long long nMax, long long* pn)
{
    // Twelve digits cannot overflow, and no count or id needs more.
    if (s.empty() || s.size() > 12) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    const long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (n < nMin || n > nMax) return false;
    *pn = n;
    return true;
}

// What the dialog's value boxes take: digits of at most 4294967295.
inline bool IsDecimalText(const std::string& s)
{
    if (s.empty() || s.size() > 10 || (s.size() == 10 && s.compare("4294967295") > 0)) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
