// The rates a module's serial line runs at, by index: the baud rate setting
// of a connection, and the module's baud rate parameter (from 1).
#pragma once

#include <cstdint>

constexpr uint32_t BAUD_RATE_TABLE[8] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// The index of a rate in BAUD_RATE_TABLE; -1 for a rate not in it.
inline int BaudRateIndex(long long nRate)
{
    for (int i = 0; i < 8; ++i)
        if (BAUD_RATE_TABLE[i] == nRate) return i;
    return -1;
}
