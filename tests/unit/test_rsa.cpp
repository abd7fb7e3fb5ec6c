// RSA chunking and round trips, key generation, primality and inverses, checked against GMP.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "TestKeys.h"
#include "crypt/Rsa.h"

namespace {

struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
};

void Import(mpz_t out, const uint8_t* p, size_t n) { mpz_import(out, n, 1, 1, 1, 0, p); }

// v as exactly n big-endian bytes.
std::vector<uint8_t> Export(const mpz_t v, size_t n)
{
    std::vector<uint8_t> out(n, 0);
    size_t nCount = 0;
    std::vector<uint8_t> tmp((mpz_sizeinbase(v, 2) + 7) / 8 + 1);
    mpz_export(tmp.data(), &nCount, 1, 1, 1, 0, v);
    if (nCount <= n) std::memcpy(out.data() + (n - nCount), tmp.data(), nCount);
    return out;
}

CRsaKey Key(const uint8_t* pbyN, const uint8_t* pbyX)
{
    return CRsaKey{CBigInt::FromBytes(pbyN, 64), CBigInt::FromBytes(pbyX, 64)};
}

TEST(Rsa, EnvelopeBlockEnciphersToOneChunkLikeGmp)
{
    std::mt19937 rng(11);
    Z m, e, n, c;
    Import(e.v, TEST_MODULE_KEY_E, 64);
    Import(n.v, TEST_MODULE_KEY_N, 64);
    for (int iter = 0; iter < 50; ++iter) {
        uint8_t abyIn[64] = {0};
        for (int i = 2; i < 62; ++i) abyIn[i] = static_cast<uint8_t>(rng());
        if (iter == 0) {
            // The largest block value the envelope can produce.
            std::memset(abyIn + 2, 0xFF, 60);
        }
        uint8_t abyOut[66];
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
    ASSERT_LT(TEST_HOST_KEY_N[0], 0xFF);
    uint8_t abyIn[64];
    for (int i = 0; i < 64; ++i) abyIn[i] = static_cast<uint8_t>(0xFF - i);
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
    EXPECT_EQ(RsaEncrypt(CRsaKey{CBigInt(256), CBigInt(3)}, abyIn, 4, abyOut), 8);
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
    for (size_t off = 0; off < in.size(); off += 64) in[off] = static_cast<uint8_t>(0x10 + in[off] % 0x70);
    std::vector<uint8_t> enc(64 * 5 + 1);
    ASSERT_EQ(RsaEncrypt(Key(TEST_HOST_KEY_N, TEST_HOST_KEY_E), in.data(), 300, enc.data()), 64 * 5);
    std::vector<uint8_t> back;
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
    EXPECT_EQ(mpz_probab_prime_p(zn.v, 25), 0) << "modulus must be composite";
    gmp_randstate_t state;
    gmp_randinit_default(state);
    gmp_randseed_ui(state, 13);
    for (int i = 0; i < 20; ++i) {
        mpz_urandomm(m.v, state, zn.v);
        mpz_powm(c.v, m.v, ze.v, zn.v);
        mpz_powm(back.v, c.v, zd.v, zn.v);
        ASSERT_EQ(mpz_cmp(back.v, m.v), 0);
    }
    gmp_randclear(state);

    uint8_t n2[64], e2[64], d2[64];
    ASSERT_TRUE(GenerateRsaKey512(n2, e2, d2));
    EXPECT_NE(std::memcmp(n, n2, 64), 0) << "two keys alike";
}

TEST(RsaKeyGen, KeyCheckRefusesBrokenPairs)
{
    EXPECT_TRUE(RsaKeyPairWorks(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D));
    uint8_t d[64], e[64], n[64];
    std::memcpy(d, TEST_HOST_KEY_D, 64);
    d[40] ^= 0x10;
    EXPECT_FALSE(RsaKeyPairWorks(TEST_HOST_KEY_N, TEST_HOST_KEY_E, d));
    EXPECT_FALSE(RsaKeyPairWorks(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_MODULE_KEY_D));
    std::memcpy(e, TEST_HOST_KEY_E, 64);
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
        aby[15] |= 1;
        const int nLen = 1 + iter % 16;
        Import(z.v, aby + 16 - nLen, static_cast<size_t>(nLen));
        const bool bGmp = mpz_probab_prime_p(z.v, 30) != 0;
        ASSERT_EQ(IsProbablePrime(CBigInt::FromBytes(aby + 16 - nLen, nLen), 20), bGmp) << iter;
        nPrimes += bGmp;
    }
    EXPECT_GT(nPrimes, 10);
    // Carmichael numbers fool Fermat but not Miller-Rabin; small edge values.
    for (uint64_t c : {561ull, 41041ull, 825265ull, 321197185ull, 5394826801ull, 232250619601ull})
        EXPECT_FALSE(IsProbablePrime(CBigInt(c), 20)) << c;
    EXPECT_FALSE(IsProbablePrime(CBigInt(), 20));
    EXPECT_FALSE(IsProbablePrime(CBigInt(1), 20));
    EXPECT_TRUE(IsProbablePrime(CBigInt(2), 20));
    EXPECT_TRUE(IsProbablePrime(CBigInt(1999), 20));
    EXPECT_TRUE(IsProbablePrime(CBigInt(2003), 20));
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
        abyM[0] |= 0x80;
        Import(a.v, abyA, 40);
        Import(m.v, abyM, 40);
        const bool bGmp = mpz_invert(inv.v, a.v, m.v) != 0;
        CBigInt ours;
        ASSERT_EQ(ModInverse(CBigInt::FromBytes(abyA, 40), CBigInt::FromBytes(abyM, 40), &ours), bGmp);
        if (!bGmp) continue;
        std::vector<uint8_t> want = Export(inv.v, 40), got(40);
        const int z = ours.ToMinimalBytes(got.data(), 40);
        ASSERT_GE(z, 0);
        std::vector<uint8_t> gotAligned(40, 0);
        std::memcpy(gotAligned.data() + (40 - z), got.data(), static_cast<size_t>(z));
        ASSERT_EQ(gotAligned, want) << iter;
    }
}

}  // namespace
