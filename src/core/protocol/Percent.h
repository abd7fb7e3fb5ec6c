// Share of a transfer done, in whole percent.
#pragma once

#include <cstdint>

// In 64 bits: bytes times 100 leave 32 bits behind past 42 MB.
inline int TransferPercent(uint64_t nDone, uint64_t nTotal)
{
    return nTotal ? static_cast<int>(nDone * 100 / nTotal) : 100;
}
