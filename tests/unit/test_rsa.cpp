// RSA chunking and round trips, key generation, primality and inverses, checked against GMP.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <vector>

#include "TestKeys.h"
#include "crypt/Rsa.h"

// A CRT value of a loaded key, to spoil as a glitch during the operation would.
struct CRsaPrivateKeyTestAccess {
    // Each accessor returns a pointer into the key's own array, so a write through it changes the
    // loaded key in place without Set running again. They share one signature so that a test table
    // can hold them as function pointers.
    static uint64_t* DP(CRsaPrivateKey& k) { return k.m_aqwDP; }
    static uint64_t* DQ(CRsaPrivateKey& k) { return k.m_aqwDQ; }
    static uint64_t* QInv(CRsaPrivateKey& k) { return k.m_aqwQInv; }
    static uint64_t* R2P(CRsaPrivateKey& k) { return k.m_aqwR2P; }
};

namespace {

// Owns one GMP integer, so a test that an ASSERT ends early still frees it. Copying is deleted
// because a member-wise copy of mpz_t would share the same limbs and clear them twice.
struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
};

// The arguments mean one-byte words, most significant word first and no unused bits, so the n
// bytes are read as one unsigned big-endian number.
void Import(mpz_t out, const uint8_t* p, size_t n) { mpz_import(out, n, 1, 1, 1, 0, p); }

// v as exactly n big-endian bytes.
std::vector<uint8_t> Export(const mpz_t v, size_t n)
{
    // Starts as zeros because they become the padding in front of a short value. They are also
    // what remains when v needs more than n bytes, which then shows as a mismatch in the caller's
    // comparison.
    std::vector<uint8_t> out(n, 0);
    size_t nCount = 0;
    std::vector<uint8_t> tmp((mpz_sizeinbase(v, 2) + 7) / 8 + 1);
    mpz_export(tmp.data(), &nCount, 1, 1, 1, 0, v);
    // mpz_export writes no leading zero bytes, so the value is moved to the right end. For 0x0102
    // and n = 4, nCount is 2 and the result is 00 00 01 02. Zero exports no bytes at all and
    // leaves the padding alone.
    if (nCount <= n) std::memcpy(out.data() + (n - nCount), tmp.data(), nCount);
    return out;
}

// Pairs a modulus with either exponent: the tests pass E to encipher and D to decipher.
CRsaKey Key(const uint8_t* pbyN, const uint8_t* pbyX)
{
    return CRsaKey{CBigInt::FromBytes(pbyN, 64), CBigInt::FromBytes(pbyX, 64)};
}

TEST(Rsa, EnvelopeBlockEnciphersToOneChunkLikeGmp)
{
    // The fixed seed gives the same blocks on every run, so a failing iteration number can be
    // reproduced.
    std::mt19937 rng(11);
    Z m, e, n, c;
    Import(e.v, TEST_MODULE_KEY_E, 64);
    Import(n.v, TEST_MODULE_KEY_N, 64);
    for (int iter = 0; iter < 50; ++iter) {
        uint8_t abyIn[64] = {0};
        // Bytes 0, 1, 62 and 63 stay zero. The two leading zeros keep the block below 2^496, and
        // so below any modulus with a bit set in its top two bytes, which lets all 64 bytes go as
        // one chunk.
        for (int i = 2; i < 62; ++i) abyIn[i] = static_cast<uint8_t>(rng());
        if (iter == 0) {
            // The largest block value the envelope can produce.
            std::memset(abyIn + 2, 0xFF, 60);
        }
        uint8_t abyOut[66];
        // The filler differs from zero, so a zero byte that was written can be told from a byte
        // that was never touched.
        std::memset(abyOut, 0xEE, sizeof(abyOut));
        ASSERT_EQ(RsaEncrypt(Key(TEST_MODULE_KEY_N, TEST_MODULE_KEY_E), abyIn, 64, abyOut), 64);
        EXPECT_EQ(abyOut[64], 0) << "zero byte behind the output";
        EXPECT_EQ(abyOut[65], 0xEE) << "wrote past the zero byte";
        Import(m.v, abyIn, 64);
        mpz_powm(c.v, m.v, e.v, n.v);
        ASSERT_EQ(std::vector<uint8_t>(abyOut, abyOut + 64), Export(c.v, 64)) << iter;

        uint8_t abyBack[65];
        const int nBack = RsaDecrypt(Key(TEST_MODULE_KEY_N, TEST_MODULE_KEY_D), abyOut, 64, abyBack);
        // Whole leading zero digits are not written back.
        int nLead = 0;
        // A digit is four bytes. Bytes 0 and 1 are always zero, so the first digit drops out only
        // when the random bytes 2 and 3 are both zero; RsaDecrypt then returns 60 instead of 64.
        // The bound of 60 keeps the last digit from being skipped.
        while (nLead < 60 && std::all_of(abyIn + nLead, abyIn + nLead + 4, [](uint8_t b) { return b == 0; }))
            nLead += 4;
        ASSERT_EQ(nBack, 64 - nLead) << iter;
        EXPECT_EQ(std::memcmp(abyBack, abyIn + nLead, static_cast<size_t>(nBack)), 0) << iter;
        EXPECT_EQ(abyBack[nBack], 0);
    }
}

TEST(Rsa, ChunkNotBelowModulusIsSplit)
{
    // First byte 0xFF under a modulus starting 0xCB: 63 bytes, then 1.
    ASSERT_GE(TEST_HOST_KEY_N[0], 0x80);
    // With these two bounds the input, which starts with 0xFF, is above the modulus as 64 bytes,
    // while its first 63 bytes are certainly below it.
    ASSERT_LT(TEST_HOST_KEY_N[0], 0xFF);
    uint8_t abyIn[64];
    for (int i = 0; i < 64; ++i) abyIn[i] = static_cast<uint8_t>(0xFF - i);
    // Two cipher chunks of 64 bytes, the zero byte behind them, and one guard byte that must keep
    // its filler.
    uint8_t abyOut[129 + 1];
    std::memset(abyOut, 0xEE, sizeof(abyOut));
    ASSERT_EQ(RsaEncrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_E), abyIn, 64, abyOut), 128);
    EXPECT_EQ(abyOut[128], 0);
    EXPECT_EQ(abyOut[129], 0xEE);
    Z m, e, n, c;
    Import(e.v, TEST_HOST_KEY_E, 64);
    Import(n.v, TEST_HOST_KEY_N, 64);
    Import(m.v, abyIn, 63);
    mpz_powm(c.v, m.v, e.v, n.v);
    EXPECT_EQ(std::vector<uint8_t>(abyOut, abyOut + 64), Export(c.v, 64));
    Import(m.v, abyIn + 63, 1);
    mpz_powm(c.v, m.v, e.v, n.v);
    EXPECT_EQ(std::vector<uint8_t>(abyOut + 64, abyOut + 128), Export(c.v, 64));
}

TEST(Rsa, EmptyInputWritesOnlyTheZeroByte)
{
    // The second byte is a guard: with no input, only the byte at index 0 may change, in either
    // direction.
    uint8_t aby[2] = {0xEE, 0xEE};
    const uint8_t abyIn[1] = {0};
    EXPECT_EQ(RsaEncrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_E), abyIn, 0, aby), 0);
    EXPECT_EQ(aby[0], 0);
    aby[0] = 0xEE;
    EXPECT_EQ(RsaDecrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_D), abyIn, 0, aby), 0);
    EXPECT_EQ(aby[0], 0);
    EXPECT_EQ(aby[1], 0xEE);
}

TEST(Rsa, UnusableModulusIsRefusedNotLooped)
{
    uint8_t abyIn[4] = {1, 2, 3, 4};
    uint8_t abyOut[64];
    // Below 256 no chunk fits; zero would never advance.
    EXPECT_EQ(RsaEncrypt(CRsaKey{CBigInt(255), CBigInt(3)}, abyIn, 4, abyOut), -1);
    EXPECT_EQ(RsaEncrypt(CRsaKey{CBigInt(), CBigInt(3)}, abyIn, 4, abyOut), -1);
    EXPECT_EQ(RsaDecrypt(CRsaKey{CBigInt(), CBigInt(3)}, abyIn, 4, abyOut), -1);
    // 256 is the smallest modulus that works: any single byte is below it, so the four input bytes
    // make four chunks. Each result takes two bytes, as the modulus 0x100 does, which gives 8.
    EXPECT_EQ(RsaEncrypt(CRsaKey{CBigInt(256), CBigInt(3)}, abyIn, 4, abyOut), 8);
    // A null buffer with a non-zero length is refused with the same -1 as an unusable modulus.
    EXPECT_EQ(RsaEncrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_E), nullptr, 4, abyOut), -1);
    EXPECT_EQ(RsaDecrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_D), abyIn, 4, nullptr), -1);
}

TEST(Rsa, LongInputRoundTripsWhenChunksFit)
{
    // Four 64-byte chunks below the modulus, then 44 bytes; no chunk starts
    // with a zero byte, so deciphering gives back exactly the input.
    std::mt19937 rng(12);
    std::vector<uint8_t> in(300);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    // The first byte of each chunk ends up between 0x10 and 0x7F: never zero, and below the
    // modulus's top byte, which is at least 0x80. For example 0xFF becomes 0x10 + 255 % 112 =
    // 0x2F.
    for (size_t off = 0; off < in.size(); off += 64) in[off] = static_cast<uint8_t>(0x10 + in[off] % 0x70);
    std::vector<uint8_t> enc(64 * 5 + 1);
    ASSERT_EQ(RsaEncrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_E), in.data(), 300, enc.data()), 64 * 5);
    std::vector<uint8_t> back;
    // Each cipher chunk is deciphered by its own call, so the length of each plain chunk can be
    // checked: four times 64, then 300 - 256 = 44.
    for (int off = 0; off < 64 * 5; off += 64) {
        uint8_t aby[65];
        const int n = RsaDecrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_D), enc.data() + off, 64, aby);
        ASSERT_EQ(n, off < 64 * 4 ? 64 : 44);
        back.insert(back.end(), aby, aby + n);
    }
    EXPECT_EQ(back, in);
}

TEST(RsaKeyGen, MakesAWorking512BitKey)
{
    uint8_t n[64], e[64], d[64];
    ASSERT_TRUE(GenerateRsaKey512(n, e, d));
    EXPECT_GE(n[0], 0x80) << "top bit of the modulus";
    EXPECT_EQ(n[63] & 1, 1);
    // 65537 is 0x010001, so as a 64-byte big-endian number it has ones at indexes 61 and 63 and
    // zeros elsewhere.
    uint8_t e65537[64] = {0};
    e65537[61] = 1;
    e65537[63] = 1;
    EXPECT_EQ(std::memcmp(e, e65537, 64), 0);
    EXPECT_TRUE(RsaKeyPairWorks(n, e, d));

    Z zn, ze, zd, m, c, back;
    Import(zn.v, n, 64);
    Import(ze.v, e, 64);
    Import(zd.v, d, 64);
    EXPECT_EQ(mpz_sizeinbase(zn.v, 2), 512u);
    // Zero from GMP means certainly composite, so a modulus that is itself a prime would be caught
    // here.
    EXPECT_EQ(mpz_probab_prime_p(zn.v, 25), 0) << "modulus must be composite";
    gmp_randstate_t state;
    gmp_randinit_default(state);
    gmp_randseed_ui(state, 13);
    for (int i = 0; i < 20; ++i) {
        // Draws from 0 to N - 1. A message at or above N would come back reduced modulo N and fail
        // the comparison even with a good key.
        mpz_urandomm(m.v, state, zn.v);
        mpz_powm(c.v, m.v, ze.v, zn.v);
        mpz_powm(back.v, c.v, zd.v, zn.v);
        ASSERT_EQ(mpz_cmp(back.v, m.v), 0);
    }
    gmp_randclear(state);

    uint8_t n2[64], e2[64], d2[64];
    // A generator that started from the same state on each call would pass every check above; only
    // a second key shows the difference.
    ASSERT_TRUE(GenerateRsaKey512(n2, e2, d2));
    EXPECT_NE(std::memcmp(n, n2, 64), 0) << "two keys alike";
}

TEST(RsaKeyGen, KeyCheckRefusesBrokenPairs)
{
    // The untouched key must pass first, so that each refusal below can be put down to the one
    // value that was changed.
    EXPECT_TRUE(RsaKeyPairWorks(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D));
    uint8_t d[64], e[64], n[64];
    std::memcpy(d, TEST_HOST_KEY_D, 64);
    d[40] ^= 0x10;
    EXPECT_FALSE(RsaKeyPairWorks(TEST_HOST_KEY_N, TEST_HOST_KEY_E, d));
    EXPECT_FALSE(RsaKeyPairWorks(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_MODULE_KEY_D));
    std::memcpy(e, TEST_HOST_KEY_E, 64);
    // An even exponent shares the factor 2 with (P-1)(Q-1), so no D can undo it.
    e[63] ^= 1;  // even
    EXPECT_FALSE(RsaKeyPairWorks(TEST_HOST_KEY_N, e, TEST_HOST_KEY_D));
    std::memcpy(n, TEST_HOST_KEY_N, 64);
    n[0] = 0;  // 504 bits at most
    EXPECT_FALSE(RsaKeyPairWorks(n, TEST_HOST_KEY_E, TEST_HOST_KEY_D));
    const uint8_t zero[64] = {0};
    EXPECT_FALSE(RsaKeyPairWorks(zero, zero, zero));
}

TEST(RsaKeyGen, PrimalityAgreesWithGmp)
{
    std::mt19937_64 rng(14);
    Z z;
    int nPrimes = 0;
    for (int iter = 0; iter < 400; ++iter) {
        uint8_t aby[16];
        for (auto& b : aby) b = static_cast<uint8_t>(rng());
        // Odd candidates only, since even ones would be settled by their last bit and few primes
        // would turn up.
        aby[15] |= 1;
        // Lengths run from 1 to 16 bytes in turn. The number is taken from the end of the buffer,
        // so the byte made odd above is the last one at every length: iteration 0 uses aby[15]
        // alone, iteration 15 the whole array.
        const int nLen = 1 + iter % 16;
        Import(z.v, aby + 16 - nLen, static_cast<size_t>(nLen));
        const bool bGmp = mpz_probab_prime_p(z.v, 30) != 0;
        ASSERT_EQ(IsProbablePrime(CBigInt::FromBytes(aby + 16 - nLen, nLen), 20), bGmp) << iter;
        nPrimes += bGmp;
    }
    // Guards against empty agreement: if no primes had been drawn, a function that always answers
    // no would have passed the loop.
    EXPECT_GT(nPrimes, 10);
    // Carmichael numbers fool Fermat but not Miller-Rabin; small edge values.
    for (uint64_t c : {561ull, 41041ull, 825265ull, 321197185ull, 5394826801ull, 232250619601ull})
        EXPECT_FALSE(IsProbablePrime(CBigInt(c), 20)) << c;
    // Zero and one are not primes, and two is the only even prime, so these need the right answer
    // apart from the general test.
    EXPECT_FALSE(IsProbablePrime(CBigInt(), 20));
    EXPECT_FALSE(IsProbablePrime(CBigInt(1), 20));
    EXPECT_TRUE(IsProbablePrime(CBigInt(2), 20));
    EXPECT_TRUE(IsProbablePrime(CBigInt(1999), 20));
    EXPECT_TRUE(IsProbablePrime(CBigInt(2003), 20));
    // A Mersenne prime that is wider than one 32-bit digit.
    EXPECT_TRUE(IsProbablePrime(CBigInt((1ull << 61) - 1), 20));
}

TEST(RsaKeyGen, ModInverseAgreesWithGmp)
{
    std::mt19937_64 rng(15);
    Z a, m, inv;
    for (int iter = 0; iter < 300; ++iter) {
        uint8_t abyA[40], abyM[40];
        for (auto& b : abyA) b = static_cast<uint8_t>(rng());
        for (auto& b : abyM) b = static_cast<uint8_t>(rng());
        // Makes the modulus a full 320 bits, so it can't be zero. It may be even or odd, so pairs
        // without an inverse turn up as well.
        abyM[0] |= 0x80;
        Import(a.v, abyA, 40);
        Import(m.v, abyM, 40);
        const bool bGmp = mpz_invert(inv.v, a.v, m.v) != 0;
        CBigInt ours;
        ASSERT_EQ(ModInverse(CBigInt::FromBytes(abyA, 40), CBigInt::FromBytes(abyM, 40), &ours), bGmp);
        // Both sides have just agreed that there is no inverse, so there is no value to compare.
        if (!bGmp) continue;
        std::vector<uint8_t> want = Export(inv.v, 40), got(40);
        const int z = ours.ToMinimalBytes(got.data(), 40);
        ASSERT_GE(z, 0);
        std::vector<uint8_t> gotAligned(40, 0);
        // ToMinimalBytes returns the length without leading zeros, while Export pads to 40 bytes.
        // A 39-byte inverse therefore has to be moved to offset 1 before the two can be compared.
        std::memcpy(gotAligned.data() + (40 - z), got.data(), static_cast<size_t>(z));
        ASSERT_EQ(gotAligned, want) << iter;
    }
}

}  // namespace

namespace {

// A fresh key with its primes, made once for the tests below.
struct CKeyWithPrimes {
    // The primes are stored as 64-byte big-endian numbers like the rest, so one length serves
    // every import.
    uint8_t n[64], e[64], d[64], p[64], q[64];
};
const CKeyWithPrimes& FreshKey()
{
    // A local static is initialised on the first call and lives until the program ends, so the
    // returned reference stays valid and the tests share one key.
    static const CKeyWithPrimes s_key = [] {
        CKeyWithPrimes k;
        // ASSERT macros only work in functions that return void, and no test below can run without
        // a key, so the process stops here.
        if (!GenerateRsaKey512(k.n, k.e, k.d, k.p, k.q)) std::abort();
        return k;
    }();
    return s_key;
}

TEST(RsaPrivateKey, PrimesMultiplyToTheModulusAndDecipherAsDDoes)
{
    const CKeyWithPrimes& k = FreshKey();
    Z zn, zp, zq, zd, prod;
    Import(zn.v, k.n, 64);
    Import(zp.v, k.p, 64);
    Import(zq.v, k.q, 64);
    Import(zd.v, k.d, 64);
    mpz_mul(prod.v, zp.v, zq.v);
    ASSERT_EQ(mpz_cmp(prod.v, zn.v), 0);
    EXPECT_GT(mpz_probab_prime_p(zp.v, 25), 0);
    EXPECT_GT(mpz_probab_prime_p(zq.v, 25), 0);

    CRsaPrivateKey crt, plain;
    std::string strWhy;
    ASSERT_TRUE(crt.Set(k.n, k.e, k.d, k.p, k.q, strWhy)) << strWhy;
    // Null for both primes is accepted and gives a key that works with D alone; a null for only
    // one of them is refused, as the next test shows.
    ASSERT_TRUE(plain.Set(k.n, k.e, k.d, nullptr, nullptr, strWhy)) << strWhy;
    EXPECT_TRUE(crt.HasPrimes());
    EXPECT_FALSE(plain.HasPrimes());

    // Random 64-byte blocks, also at and above N: the primes' path, the plain
    // path and GMP give the same bytes.
    std::mt19937 rng(21);
    Z c, want;
    for (int iter = 0; iter < 300; ++iter) {
        uint8_t abyIn[64];
        for (auto& b : abyIn) b = static_cast<uint8_t>(rng());
        // The first four rounds replace the random block with chosen ones: N itself, zero, the
        // largest 64-byte value, and a multiple of P, where the half modulo P is zero.
        if (iter == 0) std::memcpy(abyIn, k.n, 64);
        if (iter == 1) std::memset(abyIn, 0, 64);
        if (iter == 2) std::memset(abyIn, 0xFF, 64);
        // The comma keeps both calls under the one if; with a semicolon the memset would run in
        // every round.
        if (iter == 3) std::memcpy(abyIn + 32, k.p + 32, 32), std::memset(abyIn, 0, 32);  // a multiple of P
        uint8_t abyCrt[65], abyPlain[65];
        const int nCrt = RsaDecrypt(crt, abyIn, 64, abyCrt);
        const int nPlain = RsaDecrypt(Key(k.n, k.d), abyIn, 64, abyPlain);
        ASSERT_EQ(nCrt, nPlain) << iter;
        ASSERT_EQ(std::memcmp(abyCrt, abyPlain, static_cast<size_t>(nCrt)), 0) << iter;
        Import(c.v, abyIn, 64);
        mpz_powm(want.v, c.v, zd.v, zn.v);
        const std::vector<uint8_t> w = Export(want.v, 64);
        // RsaDecrypt leaves out leading zero digits, so its nCrt bytes are compared with the tail
        // of GMP's padded 64.
        ASSERT_EQ(std::memcmp(abyCrt, w.data() + (64 - nCrt), static_cast<size_t>(nCrt)), 0) << iter;
    }
}

TEST(RsaPrivateKey, PrimesThatDoNotBelongToTheKeyAreRefused)
{
    const CKeyWithPrimes& k = FreshKey();
    uint8_t one[64] = {0}, pPlus2[64], three[64] = {0};
    one[63] = 1;
    three[63] = 3;
    std::memcpy(pPlus2, k.p, 64);
    pPlus2[63] ^= 2;  // still odd, no longer P
    const struct {
        const char* name;
        // A product check alone is not enough for these rows: 1 times N is N, yet neither order of
        // that pair may be accepted.
        const uint8_t *p, *q;
    } aCases[] = {
        {"P times Q is not N", pPlus2, k.q},
        {"P and Q the same prime", k.p, k.p},
        {"1 and N", one, k.n},
        {"N and 1", k.n, one},
        {"only P", k.p, nullptr},
        {"only Q", nullptr, k.q},
        {"a small factor that does not divide N", three, k.q},
    };
    for (const auto& c : aCases) {
        // A new key for each row, so IsSet tells whether this Set alone left something loaded
        // after it failed.
        CRsaPrivateKey key;
        std::string strWhy;
        EXPECT_FALSE(key.Set(k.n, k.e, k.d, c.p, c.q, strWhy)) << c.name;
        EXPECT_FALSE(strWhy.empty()) << c.name;
        EXPECT_FALSE(key.IsSet()) << c.name;
    }
    // Either order of the primes is a valid key.
    CRsaPrivateKey swapped;
    std::string strWhy;
    EXPECT_TRUE(swapped.Set(k.n, k.e, k.d, k.q, k.p, strWhy)) << strWhy;
    uint8_t abyIn[64] = {0}, abyA[65], abyB[65];
    abyIn[10] = 0x5A;
    // The CRT values depend on which prime comes first, so the swapped key has to decipher a block
    // correctly, not merely load.
    ASSERT_EQ(RsaDecrypt(swapped, abyIn, 64, abyA), RsaDecrypt(Key(k.n, k.d), abyIn, 64, abyB));
    EXPECT_EQ(std::memcmp(abyA, abyB, 64), 0);
}

TEST(RsaPrivateKey, AResultFromAFaultyHalfIsNeverGivenOut)
{
    // Without the check, such a result m' gives away P as gcd(m'^E - c, N).
    const CKeyWithPrimes& k = FreshKey();
    uint8_t abyPlain[64] = {0}, abyCipher[65];
    // The zeros in front keep the block below N, so it enciphers to a single 64-byte chunk.
    for (int i = 2; i < 62; ++i) abyPlain[i] = static_cast<uint8_t>(i * 53 + 7);
    ASSERT_EQ(RsaEncrypt(Key(k.n, k.e), abyPlain, 64, abyCipher), 64);
    const CBigInt c = CBigInt::FromBytes(abyCipher, 64);
    const struct {
        const char* name;
        uint64_t* (*value)(CRsaPrivateKey&);
    } aCases[] = {
        {"dP", CRsaPrivateKeyTestAccess::DP},
        {"dQ", CRsaPrivateKeyTestAccess::DQ},
        {"qInv", CRsaPrivateKeyTestAccess::QInv},
        {"R^2 mod P", CRsaPrivateKeyTestAccess::R2P},
    };
    for (const auto& f : aCases) {
        CRsaPrivateKey key;
        std::string strWhy;
        ASSERT_TRUE(key.Set(k.n, k.e, k.d, k.p, k.q, strWhy)) << strWhy;
        CBigInt m;
        // The intact key must succeed first; otherwise the refusal below would prove nothing about
        // the changed value.
        ASSERT_TRUE(key.Apply(c, m)) << f.name;
        // Flips one bit in the second 64-bit word of the chosen array, inside the loaded key.
        f.value(key)[1] ^= 0x40;
        // Starts from a non-zero value, so a zero afterwards shows that Apply cleared its result
        // when it failed.
        m = CBigInt(7);
        EXPECT_FALSE(key.Apply(c, m)) << f.name;
        EXPECT_TRUE(m.IsZero()) << f.name;
        uint8_t abyOut[66];
        std::memset(abyOut, 0xEE, sizeof(abyOut));
        EXPECT_EQ(RsaDecrypt(key, abyCipher, 64, abyOut), -1) << f.name;
        for (uint8_t b : abyOut) ASSERT_EQ(b, 0xEE) << f.name << ": nothing written";
    }

    // A first chunk the fault cannot touch (P itself: every power of it is 0
    // modulo P), then one it spoils: the call fails and the first chunk's
    // plain text is gone too.
    CRsaPrivateKey key;
    std::string strWhy;
    ASSERT_TRUE(key.Set(k.n, k.e, k.d, k.p, k.q, strWhy)) << strWhy;
    // Only the exponent for P is spoiled here, which is why a multiple of P can still pass: zero
    // to any positive power stays zero.
    CRsaPrivateKeyTestAccess::DP(key)[1] ^= 0x40;
    uint8_t abyTwo[128];
    std::memcpy(abyTwo, k.p, 64);
    std::memcpy(abyTwo + 64, abyCipher, 64);
    uint8_t abyFirst[65];
    // Deciphering the first chunk alone gives the number of bytes it writes, and so how many must
    // be found wiped after the two-chunk call.
    const int nFirst = RsaDecrypt(key, abyTwo, 64, abyFirst);
    ASSERT_GT(nFirst, 0) << "the first chunk alone passes the check";
    uint8_t abyOut[2 * 64 + 1];
    std::memset(abyOut, 0xEE, sizeof(abyOut));
    EXPECT_EQ(RsaDecrypt(key, abyTwo, 128, abyOut), -1);
    // Zero instead of the 0xEE filler shows that the chunk was written and then erased when the
    // second one failed.
    for (int i = 0; i < nFirst; ++i) ASSERT_EQ(abyOut[i], 0) << "byte " << i << " of the first chunk";
}

// The bytes of a key holder's storage once it has gone: no digit of D, P or
// Q, in either layout, may be left in them.
TEST(RsaPrivateKey, KeyHoldersLeaveNoSecretBehind)
{
    const CKeyWithPrimes& k = FreshKey();
    std::vector<std::vector<uint8_t>> aSecrets;
    for (const uint8_t* pby : {k.d, k.p, k.q}) {
        const CBigInt v = CBigInt::FromBytes(pby, 64);
        for (int i = 0; i < v.Length(); ++i) {
            const uint32_t w = v.Digit(i);
            if (w < 0x10000) continue;  // too common to mean anything
            // The digit's four bytes are taken as they lie in memory, in the machine's own byte
            // order, which is how a CBigInt digit would be left behind.
            aSecrets.emplace_back(reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
        }
        // The second layout is the raw big-endian key bytes in pieces of eight. Pieces that are
        // all zero are skipped, because they would match any storage that had been cleared.
        for (int i = 0; i + 8 <= 64; i += 8)
            if (std::any_of(pby + i, pby + i + 8, [](uint8_t b) { return b != 0; }))
                aSecrets.emplace_back(pby + i, pby + i + 8);
    }
    // Reading through volatile makes the compiler perform each load, although the object that
    // wrote those bytes is already destroyed.
    auto leftOver = [&](const volatile unsigned char* pv, size_t nSize) {
        std::vector<uint8_t> aby(nSize);
        for (size_t i = 0; i < nSize; ++i) aby[i] = pv[i];
        for (const auto& s : aSecrets)
            if (std::search(aby.begin(), aby.end(), s.begin(), s.end()) != aby.end()) return true;
        return false;
    };
    const struct {
        const char* name;
        // The lambdas capture by reference and have different types, so std::function is what lets
        // them share one table.
        std::function<bool()> run;  // true when the destroyed holder still shows a secret
    } aCases[] = {
        {"CRsaKey holding D",
         [&] {
             // Raw storage outlives the object built in it, so its bytes can still be examined
             // after the destructor has run.
             alignas(CRsaKey) unsigned char abyStore[sizeof(CRsaKey)];
             CRsaKey* p = new (abyStore) CRsaKey{Key(k.n, k.d)};
             // While the key is alive a secret must be found. If none is, the search itself
             // doesn't work, and true is returned so that the case fails.
             if (!leftOver(abyStore, sizeof(abyStore))) return true;
             p->~CRsaKey();
             return leftOver(abyStore, sizeof(abyStore));
         }},
        {"CRsaPrivateKey with primes",
         [&] {
             alignas(CRsaPrivateKey) unsigned char abyStore[sizeof(CRsaPrivateKey)];
             CRsaPrivateKey* p = new (abyStore) CRsaPrivateKey;
             std::string strWhy;
             // A failed Set also returns true: a key that never held the secrets would otherwise
             // look perfectly erased.
             if (!p->Set(k.n, k.e, k.d, k.p, k.q, strWhy) || !leftOver(abyStore, sizeof(abyStore))) return true;
             p->~CRsaPrivateKey();
             return leftOver(abyStore, sizeof(abyStore));
         }},
    };
    for (const auto& c : aCases) EXPECT_FALSE(c.run()) << c.name;
}

}  // namespace
