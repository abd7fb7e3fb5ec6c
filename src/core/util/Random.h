// The system's random source, and wiping what came from it.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the buffer from the kernel's random source; false if it cannot.
bool RandomBytes(uint8_t* pbyBuf, size_t nLen);

// Zeroes a secret so the compiler cannot drop the stores as dead.
inline void WipeBytes(void* pBuf, size_t nLen)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(pBuf);
    for (size_t i = 0; i < nLen; ++i) p[i] = 0;
}
