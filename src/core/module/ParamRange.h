// The bounds the dialog allows for each module parameter, and what it says
// when a value is outside them; the Module API checks the same.
#pragma once

#include <string>

#include "module/Texts.h"

struct ParamRange {
    long long nMin, nMax;
    const char* pszMessage;  // "%d~%d" filled with the bounds where present
    bool bBounds;

    bool Contains(long long nValue) const { return nValue >= nMin && nValue <= nMax; }
    std::string Message() const
    {
        return bBounds ? texts::Format(pszMessage, static_cast<int>(nMin), static_cast<int>(nMax))
                       : std::string(pszMessage);
    }
};

constexpr int PARAM_TYPE_COUNT = 5;
inline const ParamRange PARAM_RANGES[PARAM_TYPE_COUNT] = {
    {1, 255, "Please input correct device id(%d~%d)", true},
    {1, 10, "Please input correct security level(%d~%d)", true},
    {0, 1, "Please input correct duplication check(0, 1)", false},
    {1, 8, "Please input correct baudrate(%d~%d)", true},
    {0, 1, "Please input correct auto learn(0, 1)", false},
};
