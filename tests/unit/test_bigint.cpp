// CBigInt against GMP on seeded random and edge values, plus the hand-worked cases.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "crypt/BigInt.h"

namespace {

constexpr int N = BIGINT_MAX_DIGITS;

// RAII mpz_t.
struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
};

// The value a CBigInt stands for: digits read as unsigned, minus 2^6400 when negative.
void ToMpz(mpz_t out, const CBigInt& x)
{
    mpz_set_ui(out, 0);
    const int nTop = x.IsNegative() ? N - 1 : x.Length() - 1;
    for (int i = nTop; i >= 0; --i) {
        mpz_mul_2exp(out, out, 32);
        mpz_add_ui(out, out, x.Digit(i));
    }
    if (x.IsNegative()) {
        Z p;
        mpz_setbit(p.v, 32 * N);
        mpz_sub(out, out, p.v);
    }
}

// v modulo 2^6400 as a CBigInt: what wrapping digit arithmetic must give.
CBigInt FromMpz(const mpz_t v)
{
    Z r;
    mpz_fdiv_r_2exp(r.v, v, 32 * N);
    std::vector<uint32_t> words(N, 0);  // most significant first
    size_t nCount = 0;
    std::vector<uint32_t> lsFirst(N, 0);
    mpz_export(lsFirst.data(), &nCount, -1, sizeof(uint32_t), 0, 0, r.v);
    for (int i = 0; i < N; ++i) words[N - 1 - i] = lsFirst[i];
    return CBigInt(words.data(), N);
}

std::string Hex(const CBigInt& x)
{
    std::string s = "len=" + std::to_string(x.Length()) + " ";
    char sz[12];
    const int nTop = x.IsNegative() ? N - 1 : x.Length() - 1;
    for (int i = nTop; i >= 0; --i) {
        std::snprintf(sz, sizeof(sz), "%08X", x.Digit(i));
        s += sz;
    }
    return s;
}

// Length and digits must match exactly, and both must be normalised.
::testing::AssertionResult Same(const CBigInt& got, const CBigInt& want)
{
    for (int i = got.Length(); i < N; ++i)
        if (got.Digit(i) != 0) return ::testing::AssertionFailure() << "digit above length set: " << Hex(got);
    if (got.Length() > 1 && got.Digit(got.Length() - 1) == 0)
        return ::testing::AssertionFailure() << "not normalised: " << Hex(got);
    if (got.IsNegative() && got.Length() != N)
        return ::testing::AssertionFailure() << "negative with short length: " << Hex(got);
    if (!(got == want)) return ::testing::AssertionFailure() << "got  " << Hex(got) << "\nwant " << Hex(want);
    return ::testing::AssertionSuccess();
}

class CRandomValues {
public:
    explicit CRandomValues(uint64_t seed) : m_rng(seed) {}

    uint32_t Word()
    {
        switch (m_rng() % 8) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 0x80000000u;
        case 3: return 1;
        default: return static_cast<uint32_t>(m_rng());
        }
    }
    // Up to nMaxDigits digits, nonzero top digit, negative a third of the time when allowed.
    CBigInt Value(int nMaxDigits, bool bAllowNegative)
    {
        const int n = 1 + static_cast<int>(m_rng() % static_cast<uint64_t>(nMaxDigits));
        std::vector<uint32_t> w(static_cast<size_t>(n));
        for (auto& d : w) d = Word();
        if (m_rng() % 4) w[0] |= 1u << (m_rng() % 32);
        if (n == N) w[0] &= 0x7FFFFFFFu;
        CBigInt v(w.data(), n);
        if (bAllowNegative && m_rng() % 3 == 0) v = -v;
        return v;
    }
    CBigInt NonZero(int nMaxDigits, bool bAllowNegative)
    {
        CBigInt v;
        while (v.IsZero()) v = Value(nMaxDigits, bAllowNegative);
        return v;
    }
    uint64_t Next() { return m_rng(); }

private:
    std::mt19937_64 m_rng;
};

TEST(BigIntDiff, AddSubNegCompareOverFullWidth)
{
    CRandomValues rnd(1);
    Z a, b, r;
    for (int iter = 0; iter < 3000; ++iter) {
        // Full width, so sums and differences wrap modulo 2^6400.
        const CBigInt x = rnd.Value(iter % 2 ? N : 8, true);
        const CBigInt y = rnd.Value(iter % 3 ? N : 8, true);
        ToMpz(a.v, x);
        ToMpz(b.v, y);
        mpz_add(r.v, a.v, b.v);
        ASSERT_TRUE(Same(x + y, FromMpz(r.v))) << iter;
        mpz_sub(r.v, a.v, b.v);
        ASSERT_TRUE(Same(x - y, FromMpz(r.v))) << iter;
        CBigInt z = x;
        z -= y;
        ASSERT_TRUE(Same(z, FromMpz(r.v))) << iter;
        z += y;
        ASSERT_TRUE(Same(z, x)) << iter;
        mpz_neg(r.v, a.v);
        ASSERT_TRUE(Same(-x, FromMpz(r.v))) << iter;
        const int c = mpz_cmp(a.v, b.v);
        ASSERT_EQ(x == y, c == 0) << iter;
        ASSERT_EQ(x < y, c < 0) << iter;
        ASSERT_EQ(x > y, c > 0) << iter;
        ASSERT_EQ(x >= y, c >= 0) << iter;
        ASSERT_EQ(x < x, false);
        ASSERT_EQ(x >= x, true);
    }
}

TEST(BigIntDiff, MultiplyWithinAndBeyondTheWidth)
{
    CRandomValues rnd(2);
    Z a, b, r;
    for (int iter = 0; iter < 3000; ++iter) {
        // Lengths adding up to at most 200 digits, then some that overflow
        // and must wrap modulo 2^6400.
        const int nMax = iter < 2500 ? 100 : N;
        const CBigInt x = rnd.Value(nMax, true);
        const CBigInt y = rnd.Value(nMax, true);
        ToMpz(a.v, x);
        ToMpz(b.v, y);
        mpz_mul(r.v, a.v, b.v);
        ASSERT_TRUE(Same(x * y, FromMpz(r.v))) << iter << "\n" << Hex(x) << "\n" << Hex(y);
    }
}

TEST(BigIntDiff, DivideByOneAndManyDigits)
{
    CRandomValues rnd(3);
    Z a, b, q, r;
    for (int iter = 0; iter < 4000; ++iter) {
        const CBigInt x = rnd.Value(iter % 4 ? 60 : N, true);
        // A quarter single-digit divisors, the rest anything up to the dividend's size.
        const CBigInt y = iter % 4 == 1 ? rnd.NonZero(1, true) : rnd.NonZero(iter % 4 ? 40 : N, true);
        ToMpz(a.v, x);
        ToMpz(b.v, y);
        mpz_tdiv_qr(q.v, r.v, a.v, b.v);
        CBigInt cq, cr;
        CBigInt::DivMod(x, y, &cq, &cr);
        ASSERT_TRUE(Same(cq, FromMpz(q.v))) << iter << "\n" << Hex(x) << "\n" << Hex(y);
        ASSERT_TRUE(Same(cr, FromMpz(r.v))) << iter << "\n" << Hex(x) << "\n" << Hex(y);
        ASSERT_TRUE(Same(x / y, cq));
        ASSERT_TRUE(Same(x % y, cr));
    }
}

// Quotients whose digits are all at the top of the range, divisors whose top
// digit is 1 (a 31-bit normalising shift) or full: these drive the quotient
// estimate to 2^32 and through its corrections and the add-back step.
TEST(BigIntDiff, DivisionEstimateCorrections)
{
    CRandomValues rnd(4);
    const uint32_t aTops[] = {1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const uint32_t aLows[] = {0, 1, 0xFFFFFFFFu, 0x80000000u};
    int nCases = 0;
    for (uint32_t top : aTops) {
        for (uint32_t low : aLows) {
            for (int n = 2; n <= 5; ++n) {
                std::vector<uint32_t> vw(static_cast<size_t>(n), low);
                vw[0] = top;
                const CBigInt v(vw.data(), n);
                for (int qn = 1; qn <= 4; ++qn) {
                    std::vector<uint32_t> qw(static_cast<size_t>(qn), 0xFFFFFFFFu);
                    for (int variant = 0; variant < 3; ++variant) {
                        if (variant == 1) qw.back() = 0xFFFFFFFEu;
                        if (variant == 2) qw[0] = static_cast<uint32_t>(rnd.Next()) | 1u;
                        const CBigInt q(qw.data(), qn);
                        for (const CBigInt& r : {CBigInt(), v - CBigInt(1), v / CBigInt(3)}) {
                            const CBigInt u = v * q + r;
                            CBigInt gq, gr;
                            CBigInt::DivMod(u, v, &gq, &gr);
                            ASSERT_TRUE(Same(gq, q)) << Hex(u) << " / " << Hex(v);
                            ASSERT_TRUE(Same(gr, r)) << Hex(u) << " % " << Hex(v);
                            ++nCases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(nCases, 1000);
}

TEST(BigIntDiff, BytesRoundTrip)
{
    CRandomValues rnd(5);
    Z a, b;
    for (int iter = 0; iter < 1000; ++iter) {
        const int n = 1 + static_cast<int>(rnd.Next() % 300);
        std::vector<uint8_t> by(static_cast<size_t>(n));
        for (auto& c : by) c = static_cast<uint8_t>(rnd.Next() % 3 ? rnd.Next() : 0);
        const CBigInt x = CBigInt::FromBytes(by.data(), n);
        mpz_import(a.v, static_cast<size_t>(n), 1, 1, 1, 0, by.data());
        ASSERT_TRUE(Same(x, FromMpz(a.v)));
        ASSERT_EQ(x.BitCount(), mpz_sgn(a.v) ? static_cast<int>(mpz_sizeinbase(a.v, 2)) : 0);

        std::vector<uint8_t> all(4 * static_cast<size_t>(x.Length()));
        x.ToBytes(all.data());
        mpz_import(b.v, all.size(), 1, 1, 1, 0, all.data());
        ASSERT_EQ(mpz_cmp(a.v, b.v), 0);

        std::vector<uint8_t> min(all.size() + 3, 0xAA);
        const int z = x.ToMinimalBytes(min.data(), static_cast<int>(min.size()));
        ASSERT_EQ(z, (x.BitCount() + 7) / 8);
        if (z > 0) {
            ASSERT_NE(min[0], 0);
        }
        for (size_t i = static_cast<size_t>(z); i < min.size(); ++i) ASSERT_EQ(min[i], 0) << "not cleared";
        mpz_import(b.v, static_cast<size_t>(z), 1, 1, 1, 0, min.data());
        ASSERT_EQ(mpz_cmp(a.v, b.v), 0);
    }
}

CBigInt Power2(int nBit)
{
    Z p;
    mpz_setbit(p.v, static_cast<mp_bitcnt_t>(nBit));
    return FromMpz(p.v);
}

TEST(BigIntDiff, BarrettReduceMatchesRemainder)
{
    CRandomValues rnd(6);
    Z xm, mm, mu, r;
    for (int iter = 0; iter < 2000; ++iter) {
        CBigInt m = rnd.NonZero(iter % 10 ? 20 : 99, false);
        if (iter % 50 == 0) m = Power2(32 * static_cast<int>(rnd.Next() % 20));  // b^(k-1): mu has k + 2 digits
        const int k = m.Length();
        ToMpz(mm.v, m);
        mpz_set_ui(mu.v, 0);
        mpz_setbit(mu.v, static_cast<mp_bitcnt_t>(64 * k));
        mpz_fdiv_q(mu.v, mu.v, mm.v);
        CBigInt x = rnd.Value(2 * k, false);
        if (iter % 7 == 0) x = m - CBigInt(1);
        if (iter % 11 == 0) x = m;
        if (iter % 13 == 0) x = Power2(64 * k) - CBigInt(1);  // the largest allowed
        ToMpz(xm.v, x);
        mpz_fdiv_r(r.v, xm.v, mm.v);
        ASSERT_TRUE(Same(CBigInt::BarrettReduce(x, m, FromMpz(mu.v)), FromMpz(r.v)))
            << iter << "\nx " << Hex(x) << "\nm " << Hex(m);
    }
}

TEST(BigIntDiff, ModPowMatchesGmp)
{
    CRandomValues rnd(7);
    Z x, e, m, r;
    for (int iter = 0; iter < 600; ++iter) {
        // Mostly moduli in RSA's range; a few up to the 99-digit limit, whose
        // odd length takes the 32-bit digit path.
        const int nModDigits = iter % 100 == 0 ? 99 : iter % 25 == 0 ? 98 : 17;
        const CBigInt mod = rnd.NonZero(nModDigits, true);
        const CBigInt base = rnd.Value(iter % 3 ? 17 : 40, true);
        const CBigInt exp = rnd.Value(iter % 100 == 0 ? 2 : 17, false);
        ToMpz(x.v, base);
        ToMpz(e.v, exp);
        ToMpz(m.v, mod);
        mpz_abs(m.v, m.v);
        // A negative base gives -((-x)^e mod m) for odd e.
        mpz_abs(x.v, x.v);
        mpz_powm(r.v, x.v, e.v, m.v);
        if (base.IsNegative() && exp.IsOdd()) mpz_neg(r.v, r.v);
        ASSERT_TRUE(Same(base.ModPow(exp, mod), FromMpz(r.v)))
            << iter << "\nx " << Hex(base) << "\ne " << Hex(exp) << "\nm " << Hex(mod);
    }
}

TEST(BigIntDiff, ModPowEarlyExitGivesFullAnswer)
{
    // Base m - 1 squares to 1 at once; small exponents with that and with
    // other square roots of 1 must still give the square-and-multiply answer.
    CRandomValues rnd(8);
    Z x, e, m, r;
    for (int iter = 0; iter < 200; ++iter) {
        const CBigInt mod = rnd.NonZero(16, false);
        const CBigInt base = iter % 2 ? mod - CBigInt(1) : mod + CBigInt(1);
        const CBigInt exp = rnd.Value(iter % 4 < 2 ? 1 : 16, false);
        ToMpz(x.v, base);
        ToMpz(e.v, exp);
        ToMpz(m.v, mod);
        mpz_powm(r.v, x.v, e.v, m.v);
        ASSERT_TRUE(Same(base.ModPow(exp, mod), FromMpz(r.v))) << iter;
        // Odd moduli take the Montgomery path in ModPow; the exit lives in Barrett's.
        ASSERT_TRUE(Same(base.ModPowBarrett(exp, mod), FromMpz(r.v))) << iter;
    }
}

// The three exponentiations (Montgomery for public and for secret exponents,
// Barrett for the rest) must agree with mpz_powm and with each other on every
// input, including the shapes where the fast paths hand over to Barrett.
::testing::AssertionResult AllPathsMatchGmp(const CBigInt& base, const CBigInt& exp, const CBigInt& mod)
{
    Z x, e, m, r;
    ToMpz(x.v, base);
    ToMpz(e.v, exp);
    ToMpz(m.v, mod);
    mpz_abs(m.v, m.v);
    mpz_abs(x.v, x.v);
    if (mpz_sgn(e.v) < 0) {
        // A negative exponent is read as its 6400-bit pattern.
        Z p;
        mpz_setbit(p.v, 32 * N);
        mpz_add(e.v, e.v, p.v);
    }
    mpz_powm(r.v, x.v, e.v, m.v);
    if (base.IsNegative() && exp.IsOdd()) mpz_neg(r.v, r.v);
    const CBigInt want = FromMpz(r.v);
    const struct {
        const char* name;
        CBigInt got;
    } aGot[] = {{"ModPow", base.ModPow(exp, mod)},
                {"ModPowSecret", base.ModPowSecret(exp, mod)},
                {"ModPowBarrett", base.ModPowBarrett(exp, mod)}};
    for (const auto& g : aGot) {
        const ::testing::AssertionResult res = Same(g.got, want);
        if (!res)
            return ::testing::AssertionFailure() << g.name << ": " << res.message() << "\nx " << Hex(base)
                                                 << "\ne " << Hex(exp) << "\nm " << Hex(mod);
    }
    return ::testing::AssertionSuccess();
}

CBigInt AllOnes(int nBits)
{
    CBigInt v;
    for (int i = 0; i < nBits; ++i) v = v + v + CBigInt(1);
    return v;
}

TEST(BigIntDiff, ModPowPathsAgreeOnEdgeCases)
{
    const CBigInt m512 = AllOnes(512), m505 = AllOnes(505) - CBigInt(2);
    CBigInt m511 = AllOnes(511);
    m511 = m511 - CBigInt(1) - m511 / CBigInt(3);  // some other odd 511-bit value
    if (!m511.IsOdd()) m511 += CBigInt(1);
    const CBigInt m513 = AllOnes(513), m64 = AllOnes(64), m65 = AllOnes(65);
    const CBigInt big = AllOnes(1000);
    const struct {
        const char* name;
        CBigInt base, exp, mod;
    } aCases[] = {
        {"modulus 1", CBigInt(5), CBigInt(3), CBigInt(1)},
        {"modulus 1, exponent 0", CBigInt(5), CBigInt(), CBigInt(1)},
        {"modulus 2", CBigInt(5), CBigInt(3), CBigInt(2)},
        {"modulus 3", CBigInt(5), CBigInt(3), CBigInt(3)},
        {"zero base", CBigInt(), m512, m512},
        {"zero base, zero exponent", CBigInt(), CBigInt(), m512},
        {"one as base", CBigInt(1), m512, m505},
        {"exponent 0", m511, CBigInt(), m512},
        {"exponent 1", big, CBigInt(1), m512},
        {"base equals modulus", m512, CBigInt(65537), m512},
        {"base above modulus", big, m505, m505},
        {"base m - 1", m505 - CBigInt(1), m512, m505},
        {"all-ones operands", m512, m512, m512},
        {"505-bit modulus", m511, m512, m505},
        {"511-bit modulus", m512, m505, m511},
        {"512-bit even modulus", m511, m505, m512 - CBigInt(1)},
        {"513 bits, past the fast path", m512, m512, m513},
        {"64-bit modulus", big, m512, m64},
        {"65-bit modulus", big, m512, m65},
        {"negative base, odd exponent", -m511, CBigInt(3), m505},
        {"negative base, even exponent", -m511, CBigInt(4), m505},
        {"negative modulus", m511, m505, -m505},
        {"negative exponent", m511, -CBigInt(3), m505},
        {"exponent longer than the modulus", m511, big, m505},
    };
    for (const auto& c : aCases) EXPECT_TRUE(AllPathsMatchGmp(c.base, c.exp, c.mod)) << c.name;
}

TEST(BigIntDiff, ModPowPathsAgreeOnRandomOperandsOfEverySize)
{
    // Each modulus length of the fast path (1 to 16 digits) and one past it,
    // odd and even; bases up to twice the length, exponents up to 512 bits.
    CRandomValues rnd(9);
    for (int nDigits = 1; nDigits <= 17; ++nDigits) {
        for (int iter = 0; iter < 300; ++iter) {
            CBigInt mod = rnd.NonZero(nDigits, false);
            if (iter % 5 && !mod.IsOdd()) mod += CBigInt(1);
            const CBigInt base = rnd.Value(2 * nDigits, iter % 7 == 0);
            const CBigInt exp = rnd.Value(iter % 3 ? 16 : 2, false);
            ASSERT_TRUE(AllPathsMatchGmp(base, exp, mod)) << nDigits << " digits, " << iter;
        }
    }
}

// ---- hand-worked cases ----

CBigInt Big(uint64_t v) { return CBigInt(v); }

TEST(BigInt, FromBytesDigitLayout)
{
    const uint8_t ab5[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    const CBigInt a = CBigInt::FromBytes(ab5, 5);
    EXPECT_EQ(a.Length(), 2);
    EXPECT_EQ(a.Digit(0), 0x02030405u);
    EXPECT_EQ(a.Digit(1), 1u);

    uint8_t ab64[64] = {0};
    ab64[61] = 0x12;
    ab64[63] = 0x34;
    const CBigInt b = CBigInt::FromBytes(ab64, 64);
    EXPECT_EQ(b.Length(), 1);
    EXPECT_EQ(b.Digit(0), 0x00120034u);

    EXPECT_TRUE(CBigInt::FromBytes(ab64, 0).IsZero());
    EXPECT_TRUE(CBigInt::FromBytes(nullptr, 4).IsZero());
}

TEST(BigInt, ToBytesAndToMinimalBytes)
{
    const uint32_t aw[] = {5, 0x01020304};
    const CBigInt v(aw, 2);
    uint8_t ab[12];
    std::memset(ab, 0xEE, sizeof(ab));
    EXPECT_EQ(v.ToMinimalBytes(ab, 8), 5);
    const uint8_t abMin[8] = {0x05, 0x01, 0x02, 0x03, 0x04, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ab, abMin, 8), 0);
    EXPECT_EQ(ab[8], 0xEE) << "wrote past the size";

    v.ToBytes(ab);
    const uint8_t abAll[8] = {0, 0, 0, 0x05, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::memcmp(ab, abAll, 8), 0);

    std::memset(ab, 0xEE, sizeof(ab));
    EXPECT_EQ(CBigInt().ToMinimalBytes(ab, 4), 0);
    EXPECT_EQ(ab[0] | ab[1] | ab[2] | ab[3], 0);
    // Too small a destination: nothing but the clearing is written.
    EXPECT_EQ(v.ToMinimalBytes(ab, 4), -1);
}

TEST(BigInt, BitCount)
{
    EXPECT_EQ(CBigInt().BitCount(), 0);
    EXPECT_EQ(Big(1).BitCount(), 1);
    EXPECT_EQ(Big(1ull << 32).BitCount(), 33);
    EXPECT_EQ(Big(0xFFFFFFFFull).BitCount(), 32);
    EXPECT_EQ((-Big(1)).BitCount(), 6400);
}

TEST(BigInt, NegativeDifference)
{
    const CBigInt d = Big(5) - Big(7);
    EXPECT_EQ(d.Length(), N);
    EXPECT_EQ(d.Digit(0), 0xFFFFFFFEu);
    for (int i = 1; i < N; ++i) ASSERT_EQ(d.Digit(i), 0xFFFFFFFFu) << i;
    EXPECT_TRUE(d < CBigInt());
    EXPECT_TRUE(Same(-d, Big(2)));
    EXPECT_TRUE(Same(-CBigInt(), CBigInt()));
}

TEST(BigInt, TruncatingDivisionSigns)
{
    struct {
        int64_t a, b, q, r;
    } const aCases[] = {
        {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1}, {3, 10, 0, 3}, {-3, 10, 0, -3},
    };
    auto S = [](int64_t v) { return v < 0 ? -Big(static_cast<uint64_t>(-v)) : Big(static_cast<uint64_t>(v)); };
    for (const auto& c : aCases) {
        EXPECT_TRUE(Same(S(c.a) / S(c.b), S(c.q))) << c.a << " / " << c.b;
        EXPECT_TRUE(Same(S(c.a) % S(c.b), S(c.r))) << c.a << " % " << c.b;
    }
}

TEST(BigInt, DivisionByZeroIsHarmless)
{
    const CBigInt a = Big(12345);
    EXPECT_TRUE(Same(a / CBigInt(), CBigInt()));
    EXPECT_TRUE(Same(a % CBigInt(), a));
}

TEST(BigInt, TwoDigitDivisorWithTopDigitOne)
{
    // v = 2^32 + 1: normalising shift 31. u = v * (2^32 - 1) + v - 1 makes the
    // first estimate 2^32.
    const uint32_t awV[] = {1, 1};
    const CBigInt v(awV, 2);
    const CBigInt u = v * Big(0xFFFFFFFFull) + (v - Big(1));
    CBigInt q, r;
    CBigInt::MultiWordDivide(u, v, &q, &r);
    EXPECT_TRUE(Same(q, Big(0xFFFFFFFFull)));
    EXPECT_TRUE(Same(r, v - Big(1)));
}

TEST(BigInt, ModPowSmallCases)
{
    EXPECT_TRUE(Same(Big(4).ModPow(Big(13), Big(497)), Big(445)));
    EXPECT_TRUE(Same(Big(1234).ModPow(CBigInt(), Big(497)), Big(1)));
    EXPECT_TRUE(Same(Big(1234).ModPow(Big(1), Big(497)), Big(1234 % 497)));
    // m - 1 to an odd and an even power.
    EXPECT_TRUE(Same(Big(496).ModPow(Big(7), Big(497)), Big(496)));
    EXPECT_TRUE(Same(Big(496).ModPow(Big(8), Big(497)), Big(1)));
    // Anything modulo 1 is 0, even to the power 0.
    EXPECT_TRUE(Same(Big(5).ModPow(CBigInt(), Big(1)), CBigInt()));
    EXPECT_TRUE(Same(Big(5).ModPow(Big(3), Big(1)), CBigInt()));
    // Negative modulus counts as its magnitude; negative base, odd exponent.
    EXPECT_TRUE(Same(Big(4).ModPow(Big(13), -Big(497)), Big(445)));
    EXPECT_TRUE(Same((-Big(4)).ModPow(Big(13), Big(497)), -Big(445)));
    // Limits: zero modulus, modulus over 99 digits.
    EXPECT_TRUE(Same(Big(4).ModPow(Big(13), CBigInt()), CBigInt()));
    EXPECT_TRUE(Same(Big(4).ModPow(Big(13), Power2(32 * 99)), CBigInt()));
}

TEST(BigInt, ProductBeyondTheWidthWraps)
{
    // 2^6399 is its own negation.
    const CBigInt top = Power2(6399);
    EXPECT_TRUE(top.IsNegative());
    EXPECT_TRUE(Same(-top, top));
    EXPECT_TRUE(Same(top * (-Big(1)), top));
    EXPECT_TRUE(Same(Power2(3200) * Power2(3200), CBigInt()));
}

// A value's bytes once it is wiped, or once it has gone.
TEST(BigInt, WipedOrDestroyedValuesLeaveOnlyZeros)
{
    uint8_t aby[64];
    for (int i = 0; i < 64; ++i) aby[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
    const CBigInt secret = CBigInt::FromBytes(aby, 64);
    for (const CBigInt& v : {secret, -secret}) {
        CBigInt w = v;
        w.Wipe();
        EXPECT_TRUE(Same(w, CBigInt()));
        for (int i = 0; i < N; ++i) ASSERT_EQ(w.Digit(i), 0u) << i;

        alignas(CBigInt) unsigned char abyStore[sizeof(CBigInt)];
        CBigInt* p = new (abyStore) CBigInt(v);
        ASSERT_EQ(p->Digit(0), v.Digit(0));
        p->~CBigInt();
        const volatile unsigned char* pv = abyStore;
        for (size_t i = 0; i < sizeof(abyStore); ++i) ASSERT_EQ(pv[i], 0) << "byte " << i << " after the destructor";
    }
}

TEST(BigInt, WordArrayConstructor)
{
    const uint32_t aw[] = {0, 0, 7, 9};
    const CBigInt v(aw, 4);
    EXPECT_EQ(v.Length(), 2);
    EXPECT_EQ(v.Digit(1), 7u);
    EXPECT_EQ(v.Digit(0), 9u);
    EXPECT_TRUE(CBigInt(aw, 0).IsZero());
}

}  // namespace
