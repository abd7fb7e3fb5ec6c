// The system's random source on Windows.
#include "util/Random.h"

#include <windows.h>
#include <bcrypt.h>

bool RandomBytes(uint8_t* pbyBuf, size_t nLen)
{
    while (nLen > 0) {
        const ULONG nChunk = nLen > 0x10000000u ? 0x10000000u : static_cast<ULONG>(nLen);
        if (BCryptGenRandom(nullptr, pbyBuf, nChunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
        pbyBuf += nChunk;
        nLen -= nChunk;
    }
    return true;
}
