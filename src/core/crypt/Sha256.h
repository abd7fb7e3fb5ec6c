// SHA-256, for the checksums of backup files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
    CSha256();
    void Update(const void* pData, size_t nLen);
    // The digest; the object is spent afterwards.
    void Final(uint8_t abyDigest[32]);

    // The digest of a block as 64 lower-case hex digits.
    static std::string Hex(const void* pData, size_t nLen);

private:
    void Block(const uint8_t* pbyBlock);

    uint32_t m_state[8];
    uint64_t m_nBytes = 0;
    uint8_t m_abyBuffer[64];
    size_t m_nBuffered = 0;
};
