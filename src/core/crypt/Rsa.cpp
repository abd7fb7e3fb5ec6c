#include "crypt/Rsa.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int MAX_BYTES = 4 * BIGINT_MAX_DIGITS;

int ModulusBytes(const CBigInt& n) { return (n.BitCount() + 7) / 8; }

uint32_t ModWord(const CBigInt& n, uint32_t v)
{
    uint64_t rem = 0;
    for (int i = n.Length() - 1; i >= 0; --i) rem = ((rem << 32) | n.Digit(i)) % v;
    return static_cast<uint32_t>(rem);
}

// Odd primes below 2000, for trial division before Miller-Rabin.
const std::vector<uint32_t>& SmallPrimes()
{
    static const std::vector<uint32_t> s_primes = [] {
        std::vector<uint32_t> primes;
        std::vector<bool> composite(2000, false);
        for (uint32_t i = 2; i < 2000; ++i) {
            if (composite[i]) continue;
            primes.push_back(i);
            for (uint32_t j = i * i; j < 2000; j += i) composite[j] = true;
        }
        return primes;
    }();
    return s_primes;
}

CBigInt Gcd(CBigInt a, CBigInt b)
{
    while (!b.IsZero()) {
        CBigInt r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// A random odd 256-bit prime with its top two bits set, p - 1 coprime to 65537.
bool RandomPrime256(CBigInt* pPrime)
{
    const CBigInt one(1);
    const CBigInt two(2);
    for (;;) {
        uint8_t aby[32];
        if (!RandomBytes(aby, sizeof(aby))) return false;
        aby[0] |= 0xC0;
        aby[31] |= 1;
        CBigInt p = CBigInt::FromBytes(aby, sizeof(aby));
        SecureZero(aby, sizeof(aby));
        for (int nStep = 0; nStep < 2000 && p.BitCount() == 256; ++nStep, p += two) {
            if (ModWord(p - one, 65537) == 0) continue;
            if (IsProbablePrime(p, 24)) {
                *pPrime = p;
                return true;
            }
        }
    }
}

}  // namespace

void SecureZero(void* pBuf, size_t nLen)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(pBuf);
    while (nLen--) *p++ = 0;
}

int RsaEncrypt(const CRsaKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut)
{
    const CBigInt& n = key.m_bnModulus;
    if (!pbyOut || nInLen < 0 || (nInLen > 0 && !pbyIn) || n.IsNegative()) return -1;
    const int k = ModulusBytes(n);
    // Every chunk must be able to shrink to a value below n.
    const int nBlockSize = k - 1;
    if (nBlockSize <= 0) return -1;
    int nPos = 0;
    int nWritten = 0;
    uint8_t abyScratch[MAX_BYTES];
    while (nPos < nInLen) {
        int f = std::min(k, nInLen - nPos);
        CBigInt m = CBigInt::FromBytes(pbyIn + nPos, f);
        while (m >= n && f > 1) m = CBigInt::FromBytes(pbyIn + nPos, --f);
        nPos += f;
        const CBigInt c = m.ModPow(key.m_bnExponent, n);
        const int z = c.ToMinimalBytes(abyScratch, sizeof(abyScratch));
        std::memset(pbyOut + nWritten, 0, static_cast<size_t>(k - z));
        std::memcpy(pbyOut + nWritten + (k - z), abyScratch, static_cast<size_t>(z));
        nWritten += k;
    }
    pbyOut[nWritten] = 0;
    return nWritten;
}

int RsaDecrypt(const CRsaKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut)
{
    const CBigInt& n = key.m_bnModulus;
    if (!pbyOut || nInLen < 0 || (nInLen > 0 && !pbyIn) || n.IsNegative()) return -1;
    const int k = ModulusBytes(n);
    // A zero modulus would never advance through the input.
    if (k == 0) return -1;
    int nPos = 0;
    int nWritten = 0;
    while (nPos < nInLen) {
        const int f = std::min(k, nInLen - nPos);
        const CBigInt c = CBigInt::FromBytes(pbyIn + nPos, f);
        nPos += f;
        const CBigInt m = c.ModPow(key.m_bnExponent, n);
        m.ToBytes(pbyOut + nWritten);
        nWritten += 4 * m.Length();
    }
    pbyOut[nWritten] = 0;
    return nWritten;
}

bool IsProbablePrime(const CBigInt& n, int nRounds)
{
    if (n.IsNegative() || n.BitCount() < 2) return false;
    for (uint32_t p : SmallPrimes()) {
        if (n == CBigInt(p)) return true;
        if (ModWord(n, p) == 0) return false;
    }
    const CBigInt one(1);
    const CBigInt two(2);
    const CBigInt nMinus1 = n - one;
    CBigInt d = nMinus1;
    int s = 0;
    while (!d.IsOdd()) {
        d = d / two;
        ++s;
    }
    // Bases drawn from [2, n - 2].
    const CBigInt span = n - CBigInt(3);
    const int nBytes = (n.BitCount() + 7) / 8 + 8;
    std::vector<uint8_t> aby(static_cast<size_t>(nBytes));
    for (int round = 0; round < nRounds; ++round) {
        if (!RandomBytes(aby.data(), aby.size())) return false;
        const CBigInt a = CBigInt::FromBytes(aby.data(), nBytes) % span + two;
        CBigInt x = a.ModPow(d, n);
        if (x == one || x == nMinus1) continue;
        bool bWitness = true;
        for (int i = 1; i < s && bWitness; ++i) {
            x = (x * x) % n;
            if (x == nMinus1) bWitness = false;
        }
        if (bWitness) return false;
    }
    return true;
}

bool ModInverse(const CBigInt& a, const CBigInt& m, CBigInt* pInv)
{
    if (m.IsZero() || m.IsNegative() || a.IsNegative()) return false;
    CBigInt r0 = a % m, r1 = m;
    CBigInt s0(1), s1;
    while (!r1.IsZero()) {
        CBigInt q, r;
        CBigInt::DivMod(r0, r1, &q, &r);
        r0 = r1;
        r1 = r;
        const CBigInt s = s0 - q * s1;
        s0 = s1;
        s1 = s;
    }
    if (!r0.IsOne()) return false;
    CBigInt inv = s0 % m;
    if (inv.IsNegative()) inv += m;
    if (pInv) *pInv = inv;
    return true;
}

bool GenerateRsaKey512(uint8_t abyN[64], uint8_t abyE[64], uint8_t abyD[64])
{
    if (!abyN || !abyE || !abyD) return false;
    const CBigInt e(65537);
    const CBigInt one(1);
    for (;;) {
        CBigInt p, q;
        if (!RandomPrime256(&p) || !RandomPrime256(&q)) return false;
        if (p == q) continue;
        const CBigInt n = p * q;
        if (n.BitCount() != 512) continue;
        const CBigInt p1 = p - one, q1 = q - one;
        const CBigInt lambda = (p1 * q1) / Gcd(p1, q1);
        CBigInt d;
        if (!ModInverse(e, lambda, &d)) continue;
        n.ToMinimalBytes(abyN, 64);
        std::memset(abyE, 0, 64);
        abyE[61] = 0x01;
        abyE[62] = 0x00;
        abyE[63] = 0x01;
        uint8_t abyTmp[64];
        const int z = d.ToMinimalBytes(abyTmp, 64);
        std::memset(abyD, 0, 64);
        std::memcpy(abyD + (64 - z), abyTmp, static_cast<size_t>(z));
        SecureZero(abyTmp, sizeof(abyTmp));
        if (RsaKeyPairWorks(abyN, abyE, abyD)) return true;
    }
}

bool RsaKeyPairWorks(const uint8_t* pbyN, const uint8_t* pbyE, const uint8_t* pbyD)
{
    if (!pbyN || !pbyE || !pbyD) return false;
    CRsaKey pub{CBigInt::FromBytes(pbyN, 64), CBigInt::FromBytes(pbyE, 64)};
    CRsaKey priv{pub.m_bnModulus, CBigInt::FromBytes(pbyD, 64)};
    const int nBits = pub.m_bnModulus.BitCount();
    if (nBits < 505 || nBits > 512 || !pub.m_bnModulus.IsOdd()) return false;
    if (!pub.m_bnExponent.IsOdd() || pub.m_bnExponent.IsOne() || priv.m_bnExponent.IsZero())
        return false;
    // An envelope-shaped block: two zero bytes each side of 60 plain bytes.
    uint8_t abyPlain[64] = {0};
    for (int i = 2; i < 62; ++i) abyPlain[i] = static_cast<uint8_t>(i * 37 + 11);
    uint8_t abyCipher[65], abyBack[65];
    if (RsaEncrypt(pub, abyPlain, 64, abyCipher) != 64) return false;
    const int nBack = RsaDecrypt(priv, abyCipher, 64, abyBack);
    if (nBack <= 0 || nBack > 64) return false;
    // Deciphering drops whole leading zero digits; right-align before comparing.
    return std::memcmp(abyBack, abyPlain + (64 - nBack), static_cast<size_t>(nBack)) == 0;
}
