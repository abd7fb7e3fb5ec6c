#include "util/ParseInt.h"

#include <cerrno>
#include <cstdlib>

bool ParseInt(const std::string& s, long long nMin, long long nMax, long long* pn, IntSyntax syntax)
{
    if (s.empty()) return false;
    long long n = 0;
    if (syntax == IntSyntax::Decimal) {
        // Twelve digits cannot overflow, and no count or id needs more.
        if (s.size() > 12) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        n = std::strtoll(s.c_str(), nullptr, 10);
    } else {
        errno = 0;
        char* pEnd = nullptr;
        n = std::strtoll(s.c_str(), &pEnd, 0);
        if (errno || !pEnd || *pEnd) return false;
    }
    if (n < nMin || n > nMax) return false;
    *pn = n;
    return true;
}

bool ParseDecimalText(const std::string& s, long long* pn)
{
    return s.size() <= 10 && ParseInt(s, 0, 4294967295LL, pn);
}
