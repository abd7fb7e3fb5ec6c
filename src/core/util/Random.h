// The system's random source, and wiping what came from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Fills the buffer from the kernel's random source; false if it cannot.
bool RandomBytes(uint8_t* pbyBuf, size_t nLen);

// Zeroes a secret so the compiler cannot drop the stores as dead.
inline void WipeBytes(void* pBuf, size_t nLen)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(pBuf);
    for (size_t i = 0; i < nLen; ++i) p[i] = 0;
}

// nLen letters and digits for a fresh file or folder name; "" when the
// random source fails. Bytes past the last whole 62 are drawn again, so no
// character is likelier than another.
inline std::string RandomNamePart(size_t nLen)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof kChars - 1;
    std::string s;
    uint8_t abyBuf[16];
    while (s.size() < nLen) {
        if (!RandomBytes(abyBuf, sizeof abyBuf)) return {};
        for (uint8_t by : abyBuf)
            if (by < 256 / kCount * kCount && s.size() < nLen) s += kChars[by % kCount];
    }
    return s;
}
