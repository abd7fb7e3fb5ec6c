// SHA-256, for the checksums of backup files, and HMAC-SHA256 on it.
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

// HMAC-SHA256: proves knowledge of a key without showing it.
class CHmacSha256 {
public:
    CHmacSha256(const void* pKey, size_t nKeyLen);
    ~CHmacSha256();
    void Update(const void* pData, size_t nLen) { m_inner.Update(pData, nLen); }
    // The tag; the object is spent afterwards.
    void Final(uint8_t abyTag[32]);

private:
    CSha256 m_inner;
    uint8_t m_abyOuterPad[64];
};

void HmacSha256(const void* pKey, size_t nKeyLen, const void* pData, size_t nLen, uint8_t abyTag[32]);
// Compares in time that does not depend on where they differ.
bool EqualInConstantTime(const uint8_t* pA, const uint8_t* pB, size_t nLen);
