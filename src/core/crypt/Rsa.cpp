#include "crypt/Rsa.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "crypt/Montgomery.h"
#include "util/Random.h"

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
    if (!pBuf || nLen == 0) return;
    std::memset(pBuf, 0, nLen);
    // The compiler must now assume the zeros are read, so it keeps the stores
    // even into a buffer that is about to go.
    __asm__ __volatile__("" : : "r"(pBuf) : "memory");
}

namespace {

// Zeroes nBytes of stack below the caller: where the arithmetic's frames
// (Montgomery products, division steps, spilled registers) held intermediate
// values of a computation with a key.
template <size_t nBytes>
__attribute__((noinline)) void BurnStack()
{
    uint8_t aby[nBytes];
    SecureZero(aby, sizeof(aby));
}

// Deep enough for a private-key operation, and for key generation.
constexpr size_t BURN_OPERATION = 8192;
constexpr size_t BURN_KEYGEN = 32768;

}  // namespace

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

namespace {

// The deciphering loop, with the exponentiation left to the caller:
// pow(c, m) sets m = c^d mod n, or returns false to end the whole call.
template <typename Pow>
int DecryptChunks(const CBigInt& n, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, const Pow& pow)
{
    if (!pbyOut || nInLen < 0 || (nInLen > 0 && !pbyIn) || n.IsNegative()) return -1;
    const int k = ModulusBytes(n);
    // A zero modulus would never advance through the input.
    if (k == 0) return -1;
    int nPos = 0;
    int nWritten = 0;
    CBigInt m;
    while (nPos < nInLen) {
        const int f = std::min(k, nInLen - nPos);
        const CBigInt c = CBigInt::FromBytes(pbyIn + nPos, f);
        nPos += f;
        if (!pow(c, m)) {
            SecureZero(pbyOut, static_cast<size_t>(nWritten));
            return -1;
        }
        m.ToBytes(pbyOut + nWritten);
        nWritten += 4 * m.Length();
    }
    pbyOut[nWritten] = 0;
    return nWritten;
}

}  // namespace

int RsaDecrypt(const CRsaKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut)
{
    const int nResult = DecryptChunks(key.m_bnModulus, pbyIn, nInLen, pbyOut, [&](const CBigInt& c, CBigInt& m) {
        m = c.ModPowSecret(key.m_bnExponent, key.m_bnModulus);
        return true;
    });
    BurnStack<BURN_OPERATION>();
    return nResult;
}

int RsaDecrypt(const CRsaPrivateKey& key, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut)
{
    if (!key.IsSet()) return -1;
    return DecryptChunks(key.Modulus(), pbyIn, nInLen, pbyOut,
                         [&](const CBigInt& c, CBigInt& m) { return key.Apply(c, m); });
}

namespace {

// c^D mod P*Q from the halves: two exponentiations of half the size, then
// Garner's recombination m = m2 + Q * (qInv * (m1 - m2) mod P). Every step is
// Montgomery arithmetic, so nothing here branches on a secret.
template <int K>
CBigInt CrtApply(const CBigInt& c, const uint64_t* p, const uint64_t* q, const uint64_t* dP, const uint64_t* dQ,
                 const uint64_t* qInv, const uint64_t* r2p, const uint64_t* r2q)
{
    using namespace mont;
    Modulus<K> P, Q;
    Setup<K>(p, r2p, P);
    Setup<K>(q, r2q, Q);
    u64 cl[BIGINT_MAX_DIGITS / 2];
    const int nLimbs = (c.Length() + 1) / 2;
    ToLimbs(c, nLimbs, cl);
    u64 cp[K], cq[K], m1[K], m2[K], m2p[K], h[K];
    ToMontgomery<K>(cl, nLimbs, P, cp);
    ToMontgomery<K>(cl, nLimbs, Q, cq);
    PowSecret<K>(cp, dP, K, 64 * K, P, m1);  // m1 * R mod P
    PowSecret<K>(cq, dQ, K, 64 * K, Q, m2);  // m2 * R mod Q
    const u64 unit[K] = {1};
    Mul<K>(m2, unit, Q, m2);                 // m2 < Q < R
    Mul<K>(m2, P.r2, P, m2p);                // m2 * R mod P
    SubMod<K>(m1, m2p, P, h);                // (m1 - m2) * R mod P
    Mul<K>(h, qInv, P, h);                   // (m1 - m2) * qInv mod P
    u64 res[2 * K] = {};
    for (int j = 0; j < K; ++j) res[j] = m2[j];
    for (int i = 0; i < K; ++i) {
        u64 carry = 0;
        for (int j = 0; j < K; ++j) {
            const u128 t = static_cast<u128>(h[i]) * q[j] + res[i + j] + carry;
            res[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        res[i + K] = carry;
    }
    const CBigInt r = FromLimbs(res, 2 * K);
    SecureZero(&P, sizeof(P));
    SecureZero(&Q, sizeof(Q));
    SecureZero(cp, sizeof(cp));
    SecureZero(cq, sizeof(cq));
    SecureZero(m1, sizeof(m1));
    SecureZero(m2, sizeof(m2));
    SecureZero(m2p, sizeof(m2p));
    SecureZero(h, sizeof(h));
    SecureZero(res, sizeof(res));
    return r;
}

// True when m^E == c modulo N (K limbs), for m below N. Compared in
// Montgomery form, m^E R against c R: no division needed.
template <int K>
bool ReencipherLimbs(const CBigInt& m, const CBigInt& c, const uint64_t* n, const uint64_t* r2n, const uint64_t* e,
                     int nExpBits)
{
    using namespace mont;
    Modulus<K> M;
    Setup<K>(n, r2n, M);
    u64 ml[K], y[K], cm[K];
    ToLimbs(m, K, ml);
    Mul<K>(ml, M.r2, M, ml);
    PowPublic<K>(ml, e, (nExpBits + 63) / 64, nExpBits, M, y);
    u64 cl[BIGINT_MAX_DIGITS / 2];
    const int nLimbs = (c.Length() + 1) / 2;
    ToLimbs(c, nLimbs, cl);
    ToMontgomery<K>(cl, nLimbs, M, cm);
    u64 diff = 0;
    for (int j = 0; j < K; ++j) diff |= y[j] ^ cm[j];
    SecureZero(ml, sizeof(ml));
    return diff == 0;
}

// v (below 2^512) as 64 bytes big-endian.
void ToFixed64(const CBigInt& v, uint8_t aby[64])
{
    uint8_t abyTmp[64];
    const int z = v.ToMinimalBytes(abyTmp, 64);
    std::memset(aby, 0, 64);
    if (z > 0) std::memcpy(aby + (64 - z), abyTmp, static_cast<size_t>(z));
    SecureZero(abyTmp, sizeof(abyTmp));
}

// An envelope-shaped block: two zero bytes each side of 60 plain bytes.
void TestBlock(uint8_t aby[64])
{
    std::memset(aby, 0, 64);
    for (int i = 2; i < 62; ++i) aby[i] = static_cast<uint8_t>(i * 37 + 11);
}

}  // namespace

CRsaPrivateKey::CRsaPrivateKey() { Clear(); }

CRsaPrivateKey::~CRsaPrivateKey() { Clear(); }

void CRsaPrivateKey::Clear()
{
    m_bSet = false;
    SecureZero(m_abyN, sizeof(m_abyN));
    SecureZero(m_abyD, sizeof(m_abyD));
    m_bnN.Wipe();
    m_bnD.Wipe();
    m_nPrimeLimbs = 0;
    m_nModLimbs = 0;
    m_nExpBits = 0;
    for (uint64_t* p : {m_aqwP, m_aqwQ, m_aqwDP, m_aqwDQ, m_aqwQInv, m_aqwR2P, m_aqwR2Q, m_aqwN, m_aqwR2N, m_aqwE})
        SecureZero(p, sizeof(uint64_t) * MAX_LIMBS);
}

void CRsaPrivateKey::SetPlain(const uint8_t* pbyN, const uint8_t* pbyD)
{
    Clear();
    if (!pbyN || !pbyD) return;
    std::memcpy(m_abyN, pbyN, 64);
    std::memcpy(m_abyD, pbyD, 64);
    m_bnN = CBigInt::FromBytes(pbyN, 64);
    m_bnD = CBigInt::FromBytes(pbyD, 64);
    m_bSet = true;
}

bool CRsaPrivateKey::Set(const uint8_t* pbyN, const uint8_t* pbyE, const uint8_t* pbyD, const uint8_t* pbyP,
                         const uint8_t* pbyQ, std::string& strWhy)
{
    Clear();
    if (!RsaKeyPairWorks(pbyN, pbyE, pbyD)) {
        strWhy = "N, E and D are not a usable RSA key pair";
        return false;
    }
    SetPlain(pbyN, pbyD);
    if (!pbyP && !pbyQ) return true;
    if (!pbyP || !pbyQ) {
        Clear();
        strWhy = "only one of the primes P and Q is given";
        return false;
    }
    CBigInt p = CBigInt::FromBytes(pbyP, 64), q = CBigInt::FromBytes(pbyQ, 64);
    const CBigInt one(1);
    CBigInt qInv, dP, dQ;
    bool bOk = p > one && q > one && p * q == m_bnN;
    if (!bOk) {
        strWhy = "P times Q is not N";
    } else if (!ModInverse(q, p, &qInv)) {
        bOk = false;
        strWhy = "P and Q have a common factor";
    }
    if (bOk) {
        // What the check of every result needs: N, R^2 mod N and E.
        const CBigInt e = CBigInt::FromBytes(pbyE, 64);
        m_nModLimbs = (m_bnN.Length() + 1) / 2;
        m_nExpBits = e.BitCount();
        mont::ToLimbs(m_bnN, m_nModLimbs, m_aqwN);
        mont::ToLimbs(mont::RSquaredMod(m_bnN, m_nModLimbs), m_nModLimbs, m_aqwR2N);
        mont::ToLimbs(e, MAX_LIMBS, m_aqwE);
        // Both halves in the same number of limbs, enough for the larger.
        const int nLimbs = (std::max(p.Length(), q.Length()) + 1) / 2;
        dP = m_bnD % (p - one);
        dQ = m_bnD % (q - one);
        mont::ToLimbs(p, nLimbs, m_aqwP);
        mont::ToLimbs(q, nLimbs, m_aqwQ);
        mont::ToLimbs(dP, nLimbs, m_aqwDP);
        mont::ToLimbs(dQ, nLimbs, m_aqwDQ);
        mont::ToLimbs(qInv, nLimbs, m_aqwQInv);
        mont::ToLimbs(mont::RSquaredMod(p, nLimbs), nLimbs, m_aqwR2P);
        mont::ToLimbs(mont::RSquaredMod(q, nLimbs), nLimbs, m_aqwR2Q);
        m_nPrimeLimbs = nLimbs;
        // Primes that multiply to N but are not the key's own would decipher
        // wrongly: one block through both paths tells.
        uint8_t abyPlain[64], abyCipher[65];
        TestBlock(abyPlain);
        const CRsaKey pub{m_bnN, CBigInt::FromBytes(pbyE, 64)};
        bOk = RsaEncrypt(pub, abyPlain, 64, abyCipher) == 64;
        if (bOk) {
            const CBigInt c = CBigInt::FromBytes(abyCipher, 64);
            CBigInt viaPrimes;
            bOk = Apply(c, viaPrimes) && viaPrimes == ApplyPlain(c);
        }
        if (!bOk) strWhy = "deciphering through P and Q does not give what D gives";
    }
    BurnStack<BURN_KEYGEN>();
    if (!bOk) Clear();
    return bOk;
}

bool CRsaPrivateKey::Matches(const uint8_t* pbyN, const uint8_t* pbyD) const
{
    if (!m_bSet || !pbyN || !pbyD) return false;
    uint8_t byDiff = 0;
    for (int i = 0; i < 64; ++i) byDiff |= static_cast<uint8_t>((m_abyN[i] ^ pbyN[i]) | (m_abyD[i] ^ pbyD[i]));
    return byDiff == 0;
}

CBigInt CRsaPrivateKey::ApplyPlain(const CBigInt& c) const
{
    CBigInt m = c.ModPowSecret(m_bnD, m_bnN);
    BurnStack<BURN_OPERATION>();
    return m;
}

bool CRsaPrivateKey::Reenciphers(const CBigInt& m, const CBigInt& c) const
{
    if (!(m < m_bnN)) return false;
    const uint64_t *n = m_aqwN, *r2 = m_aqwR2N, *e = m_aqwE;
    switch (m_nModLimbs) {
    case 1: return ReencipherLimbs<1>(m, c, n, r2, e, m_nExpBits);
    case 2: return ReencipherLimbs<2>(m, c, n, r2, e, m_nExpBits);
    case 3: return ReencipherLimbs<3>(m, c, n, r2, e, m_nExpBits);
    case 4: return ReencipherLimbs<4>(m, c, n, r2, e, m_nExpBits);
    case 5: return ReencipherLimbs<5>(m, c, n, r2, e, m_nExpBits);
    case 6: return ReencipherLimbs<6>(m, c, n, r2, e, m_nExpBits);
    case 7: return ReencipherLimbs<7>(m, c, n, r2, e, m_nExpBits);
    case 8: return ReencipherLimbs<8>(m, c, n, r2, e, m_nExpBits);
    default: return false;
    }
}

bool CRsaPrivateKey::Apply(const CBigInt& c, CBigInt& m) const
{
    const uint64_t *p = m_aqwP, *q = m_aqwQ, *dP = m_aqwDP, *dQ = m_aqwDQ, *qi = m_aqwQInv, *r2p = m_aqwR2P,
                   *r2q = m_aqwR2Q;
    switch (m_nPrimeLimbs) {
    case 1: m = CrtApply<1>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 2: m = CrtApply<2>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 3: m = CrtApply<3>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 4: m = CrtApply<4>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 5: m = CrtApply<5>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 6: m = CrtApply<6>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 7: m = CrtApply<7>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    case 8: m = CrtApply<8>(c, p, q, dP, dQ, qi, r2p, r2q); break;
    default: m = ApplyPlain(c); return true;
    }
    const bool bOk = Reenciphers(m, c);
    BurnStack<BURN_OPERATION>();
    if (!bOk) m.Wipe();
    return bOk;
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
        // n is a prime candidate, maybe the key's: a secret modulus and exponent.
        CBigInt x = a.ModPowSecret(d, n);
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
    uint8_t abyP[64], abyQ[64];
    const bool bOk = GenerateRsaKey512(abyN, abyE, abyD, abyP, abyQ);
    SecureZero(abyP, sizeof(abyP));
    SecureZero(abyQ, sizeof(abyQ));
    return bOk;
}

bool GenerateRsaKey512(uint8_t abyN[64], uint8_t abyE[64], uint8_t abyD[64], uint8_t abyP[64],
                       uint8_t abyQ[64])
{
    if (!abyN || !abyE || !abyD || !abyP || !abyQ) return false;
    const CBigInt e(65537);
    const CBigInt one(1);
    for (;;) {
        // Every value here is of the key; each is zeroed as it goes.
        CBigInt p, q;
        if (!RandomPrime256(&p) || !RandomPrime256(&q)) {
            BurnStack<BURN_KEYGEN>();
            return false;
        }
        if (p == q) continue;
        if (p < q) std::swap(p, q);
        const CBigInt n = p * q;
        if (n.BitCount() != 512) continue;
        const CBigInt p1 = p - one, q1 = q - one;
        CBigInt lambda = (p1 * q1) / Gcd(p1, q1);
        CBigInt d;
        if (!ModInverse(e, lambda, &d)) continue;
        n.ToMinimalBytes(abyN, 64);
        std::memset(abyE, 0, 64);
        abyE[61] = 0x01;
        abyE[62] = 0x00;
        abyE[63] = 0x01;
        ToFixed64(d, abyD);
        ToFixed64(p, abyP);
        ToFixed64(q, abyQ);
        if (RsaKeyPairWorks(abyN, abyE, abyD)) break;
    }
    BurnStack<BURN_KEYGEN>();
    return true;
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
    uint8_t abyPlain[64];
    TestBlock(abyPlain);
    uint8_t abyCipher[65], abyBack[65];
    if (RsaEncrypt(pub, abyPlain, 64, abyCipher) != 64) return false;
    const int nBack = RsaDecrypt(priv, abyCipher, 64, abyBack);
    if (nBack <= 0 || nBack > 64) return false;
    // Deciphering drops whole leading zero digits; right-align before comparing.
    return std::memcmp(abyBack, abyPlain + (64 - nBack), static_cast<size_t>(nBack)) == 0;
}
