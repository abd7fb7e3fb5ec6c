/*
 * Hashes byte streams with SHA-256 and builds keyed tags on top of it. Update gathers input into
 * 64-byte blocks and Block folds each one into m_state; Final pads through Update as well, so the
 * last block takes the same path as the data. CHmacSha256 runs two such hashes, the inner one over
 * the message and the outer one over the inner digest. A hash object serves one message, since
 * nothing sets its state back.
 */
#include "crypt/Sha256.h"

#include <cstring>

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31, because n = 0 would shift a 32-bit value by 32, which is undefined. The
// callers here use 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

CSha256::CSha256()
    : m_state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{
}

void CSha256::Block(const uint8_t* p)
{
    uint32_t w[64];
    // Words are read most significant byte first whatever the machine's own order: the bytes 61 62
    // 63 80 give 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains the blocks. All sums here wrap modulo 2^32
    // on purpose.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
}

void CSha256::Update(const void* pData, size_t nLen)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_nBytes += nLen;
    // Tops up a part-filled buffer first. With 60 bytes held and 10 arriving, 4 complete the block
    // and the other 6 end up at the buffer's start.
    if (m_nBuffered) {
        const size_t n = nLen < 64 - m_nBuffered ? nLen : 64 - m_nBuffered;
        std::memcpy(m_abyBuffer + m_nBuffered, p, n);
        m_nBuffered += n;
        p += n;
        nLen -= n;
        // Without this return the copy at the end would reset m_nBuffered and lose the bytes held
        // so far.
        if (m_nBuffered < 64) return;
        Block(m_abyBuffer);
        m_nBuffered = 0;
    }
    for (; nLen >= 64; p += 64, nLen -= 64) Block(p);
    std::memcpy(m_abyBuffer, p, nLen);
    m_nBuffered = nLen;
}

void CSha256::Final(uint8_t abyDigest[32])
{
    // Taken before any padding, because Update counts the padding bytes too.
    const uint64_t nBits = m_nBytes * 8;
    const uint8_t byPad = 0x80;
    Update(&byPad, 1);
    const uint8_t abyZero[64] = {};
    // Fills up to byte 56 of a block, leaving 8 for the length. Three message bytes make 4 with
    // the marker and take 52 zeros; 60 held bytes take 60, spilling into one more block.
    Update(abyZero, (m_nBuffered <= 56 ? 56 : 120) - m_nBuffered);
    uint8_t abyLen[8];
    for (int i = 0; i < 8; ++i) abyLen[i] = static_cast<uint8_t>(nBits >> (56 - 8 * i));
    // Completes the block, so Update runs Block a last time and leaves nothing buffered.
    Update(abyLen, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) abyDigest[4 * i + j] = static_cast<uint8_t>(m_state[i] >> (24 - 8 * j));
}

std::string CSha256::Hex(const void* pData, size_t nLen)
{
    CSha256 sha;
    sha.Update(pData, nLen);
    uint8_t aby[32];
    sha.Final(aby);
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : aby) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

CHmacSha256::CHmacSha256(const void* pKey, size_t nKeyLen)
{
    uint8_t abyKey[64] = {};
    // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 32-byte digest
    // with zeros behind.
    if (nKeyLen > sizeof abyKey) {
        CSha256 sha;
        sha.Update(pKey, nKeyLen);
        sha.Final(abyKey);
    } else if (nKeyLen > 0) {
        std::memcpy(abyKey, pKey, nKeyLen);
    }
    uint8_t abyInnerPad[64];
    for (size_t i = 0; i < 64; ++i) {
        abyInnerPad[i] = static_cast<uint8_t>(abyKey[i] ^ 0x36);
        m_abyOuterPad[i] = static_cast<uint8_t>(abyKey[i] ^ 0x5c);
    }
    m_inner.Update(abyInnerPad, sizeof abyInnerPad);
    // Writing through a volatile pointer keeps the compiler from dropping stores to arrays that
    // are about to go.
    volatile uint8_t* pWipe = abyKey;
    for (size_t i = 0; i < sizeof abyKey; ++i) pWipe[i] = 0;
    pWipe = abyInnerPad;
    for (size_t i = 0; i < sizeof abyInnerPad; ++i) pWipe[i] = 0;
}

CHmacSha256::~CHmacSha256()
{
    volatile uint8_t* pWipe = m_abyOuterPad;
    for (size_t i = 0; i < sizeof m_abyOuterPad; ++i) pWipe[i] = 0;
}

void CHmacSha256::Final(uint8_t abyTag[32])
{
    uint8_t abyInner[32];
    m_inner.Final(abyInner);
    CSha256 outer;
    outer.Update(m_abyOuterPad, sizeof m_abyOuterPad);
    outer.Update(abyInner, sizeof abyInner);
    outer.Final(abyTag);
}

void HmacSha256(const void* pKey, size_t nKeyLen, const void* pData, size_t nLen, uint8_t abyTag[32])
{
    CHmacSha256 mac(pKey, nKeyLen);
    mac.Update(pData, nLen);
    mac.Final(abyTag);
}

// Collects the differences of all bytes without leaving early. A length of 0 compares equal.
bool EqualInConstantTime(const uint8_t* pA, const uint8_t* pB, size_t nLen)
{
    unsigned nDiff = 0;
    for (size_t i = 0; i < nLen; ++i) nDiff |= static_cast<unsigned>(pA[i] ^ pB[i]);
    return nDiff == 0;
}
