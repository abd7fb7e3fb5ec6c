// Whole-string integers from command lines and control channels.
#pragma once

#include <string>

enum class IntSyntax {
    Decimal,   // digits only: what an operator types as a count or an id
    CLiteral,  // as strtol reads it with base 0: a sign, 0x1F, 017
};

// True, with *pn set, when all of s is one integer within [nMin, nMax].
bool ParseInt(const std::string& s, long long nMin, long long nMax, long long* pn,
              IntSyntax syntax = IntSyntax::Decimal);

// What the dialog's value boxes take: 1 to 10 characters, all digits (leading
// zeros count), at most 4294967295; true with *pn set.
bool ParseDecimalText(const std::string& s, long long* pn);
