// Textbook RSA over byte strings, and key generation for the envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypt/BigInt.h"

// Its values are zeroed when it goes, as every CBigInt is: a key holding D
// may live on the stack.
struct CRsaKey {
    CBigInt m_bnModulus;
    CBigInt m_bnExponent;  // e to encipher, d to decipher
};

// k below is the modulus length in bytes without leading zero bytes.
//
// Cuts the input into chunks of at most k bytes (one byte shorter when the
// chunk's value is not below the modulus), raises each to the exponent and
// writes it as exactly k bytes. Returns the bytes written, plus one zero byte
// behind them that is not counted: pbyOut needs k * ceil(nInLen / (k - 1)) + 1
// bytes. Returns -1, writing nothing, when the modulus is below 256 (no chunk
// would fit), a pointer is missing or nInLen is negative.
int RsaEncrypt(const CRsaKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut);
// Reads chunks of k bytes and writes each result as whole 32-bit digits, so a
// result below 2^480 under a 512-bit modulus comes back as 60 bytes or fewer.
// One uncounted zero byte follows: pbyOut needs ceil(nInLen / k) * 4 * ceil(k / 4) + 1
// bytes. Returns -1, writing nothing, for a zero modulus, a missing pointer or
// a negative nInLen.
// The exponent is taken as secret (ModPowSecret).
int RsaDecrypt(const CRsaKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut);

// A private key: N and D, and when the primes are known, E and what
// deciphering modulo each prime needs (dP, dQ, qInv), about four times less
// work than with D. A result through the primes is enciphered again with E
// and must give the input back before anyone sees it: one faulty half (a
// glitch, a flipped bit) would otherwise give away a prime of N. Every secret
// is wiped when the key is cleared or goes; it cannot be copied, so no stray
// copy is left behind.
class CRsaPrivateKey {
public:
    CRsaPrivateKey();
    ~CRsaPrivateKey();
    CRsaPrivateKey(const CRsaPrivateKey&) = delete;
    CRsaPrivateKey& operator=(const CRsaPrivateKey&) = delete;

    // N and D only (64 bytes big-endian each), taken as they are.
    void SetPlain(const uint8_t* pbyN, const uint8_t* pbyD);
    // The full key; pbyP and pbyQ (64 bytes each) may both be null. Checks
    // the pair as RsaKeyPairWorks does and, with the primes, that P * Q = N
    // and that deciphering through them gives what D gives. On failure the
    // key is left empty and strWhy says what is wrong (no key material).
    bool Set(const uint8_t* pbyN, const uint8_t* pbyE, const uint8_t* pbyD, const uint8_t* pbyP,
             const uint8_t* pbyQ, std::string& strWhy);
    void Clear();

    bool IsSet() const { return m_bSet; }
    bool HasPrimes() const { return m_nPrimeLimbs > 0; }
    // True when this key is the one with modulus pbyN and exponent pbyD.
    bool Matches(const uint8_t* pbyN, const uint8_t* pbyD) const;
    const CBigInt& Modulus() const { return m_bnN; }

    // m = c^D mod N, through the primes when known; constant time in the key.
    // False, with m zero, when the result through the primes does not
    // encipher back to c mod N.
    bool Apply(const CBigInt& c, CBigInt& m) const;
    // c^D mod N with D itself, whatever the key holds.
    CBigInt ApplyPlain(const CBigInt& c) const;

private:
    // Lets a test spoil a CRT value, as a fault would, to see the check refuse.
    friend struct CRsaPrivateKeyTestAccess;
    bool Reenciphers(const CBigInt& m, const CBigInt& c) const;

    static constexpr int MAX_LIMBS = 8;
    bool m_bSet = false;
    uint8_t m_abyN[64];
    uint8_t m_abyD[64];
    CBigInt m_bnN;
    CBigInt m_bnD;
    // With the primes: N, R^2 mod N and E in m_nModLimbs limbs for the check.
    int m_nModLimbs = 0;
    int m_nExpBits = 0;
    uint64_t m_aqwN[MAX_LIMBS], m_aqwR2N[MAX_LIMBS], m_aqwE[MAX_LIMBS];
    // Each of P and Q in m_nPrimeLimbs 64-bit limbs, least significant first;
    // 0 without primes.
    int m_nPrimeLimbs = 0;
    uint64_t m_aqwP[MAX_LIMBS], m_aqwQ[MAX_LIMBS];
    uint64_t m_aqwDP[MAX_LIMBS], m_aqwDQ[MAX_LIMBS];
    uint64_t m_aqwQInv[MAX_LIMBS];
    uint64_t m_aqwR2P[MAX_LIMBS], m_aqwR2Q[MAX_LIMBS];  // R^2 mod P and mod Q
};

// RsaDecrypt with a private key: the same chunks, the same output. -1 also
// when a chunk's result fails the key's check; what earlier chunks wrote is
// then zeroed.
int RsaDecrypt(const CRsaPrivateKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut);

// Miller-Rabin with nRounds random bases, after trial division by small primes.
bool IsProbablePrime(const CBigInt& n, int nRounds);

// Inverse of a modulo m (both positive); false when gcd(a, m) != 1.
bool ModInverse(const CBigInt& a, const CBigInt& m, CBigInt* pInv);

// A fresh key pair: two random 256-bit primes, a 512-bit modulus with its top
// bit set, E = 65537 and D = E^-1 mod lcm(p - 1, q - 1). Each value is 64
// bytes big-endian (E zero-padded in front). The simulator uses this for the
// module's own key, keygen for the host key. False only when the random
// source fails.
bool GenerateRsaKey512(uint8_t abyN[64], uint8_t abyE[64], uint8_t abyD[64]);
// The same, also giving the two primes (64 bytes each, P > Q).
bool GenerateRsaKey512(uint8_t abyN[64], uint8_t abyE[64], uint8_t abyD[64], uint8_t abyP[64],
                       uint8_t abyQ[64]);

// True when N, E, D (64 bytes big-endian each) form a key the envelope can
// use: N of 505 to 512 bits and odd, E odd and above 1, D nonzero, and a
// random block survives encipher-then-decipher.
bool RsaKeyPairWorks(const uint8_t* pbyN, const uint8_t* pbyE, const uint8_t* pbyD);

// Zeroes a buffer in a way the compiler may not drop.
void SecureZero(void* pBuf, size_t nLen);
