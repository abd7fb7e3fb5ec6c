// The module's parameters by number: their names, the bounds the dialog
// allows and what it says when a value is outside them; the Module API
// checks the same.
#pragma once

#include <string>

#include "module/Texts.h"

struct ParamRange {
    const char* pszName;  // as the dialog's list shows it
    const char* pszKey;   // as a command line or a script names it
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

constexpr int PARAM_TYPE_DEVICE_ID = 0;
constexpr int PARAM_TYPE_SECURITY_LEVEL = 1;
constexpr int PARAM_TYPE_DUPLICATION_CHECK = 2;
constexpr int PARAM_TYPE_BAUDRATE = 3;  // value 1..8: an index into BAUD_RATE_TABLE, from 1
constexpr int PARAM_TYPE_AUTO_LEARN = 4;
constexpr int PARAM_TYPE_COUNT = 5;
inline const ParamRange PARAM_RANGES[PARAM_TYPE_COUNT] = {
    {"Device ID", "device-id", 1, 255, "Please input correct device id(%d~%d)", true},
    {"Security Level", "security-level", 1, 10, "Please input correct security level(%d~%d)", true},
    {"Duplication Check", "duplication-check", 0, 1, "Please input correct duplication check(0, 1)", false},
    {"Baudrate", "baudrate", 1, 8, "Please input correct baudrate(%d~%d)", true},
    {"Auto Learn", "auto-learn", 0, 1, "Please input correct auto learn(0, 1)", false},
};
