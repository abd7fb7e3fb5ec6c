// Montgomery arithmetic on fixed-size odd moduli of K 64-bit limbs (K <= 8),
// the engine under ModPow and the private-key operation. Internal to crypt.
//
// Everything that may touch a secret (multiplication, the table look-up, the
// fixed-window exponentiation, modular addition) is written without branches
// or memory indices that depend on the values: only K and bit positions steer
// the code.
#pragma once

#include <cstdint>

#include "crypt/Rsa.h"

namespace mont {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr int KMAX = 8;

// All ones when x is nonzero, else zero, without a branch.
inline u64 MaskNonZero(u64 x) { return static_cast<u64>(0) - ((x | (static_cast<u64>(0) - x)) >> 63); }

// v's low nLimbs 64-bit limbs, least significant first.
inline void ToLimbs(const CBigInt& v, int nLimbs, u64* p)
{
    for (int i = 0; i < nLimbs; ++i) {
        const u64 lo = 2 * i < BIGINT_MAX_DIGITS ? v.Digit(2 * i) : 0;
        const u64 hi = 2 * i + 1 < BIGINT_MAX_DIGITS ? v.Digit(2 * i + 1) : 0;
        p[i] = lo | (hi << 32);
    }
}

// The value of nLimbs (at most 2 * KMAX) limbs.
inline CBigInt FromLimbs(const u64* p, int nLimbs)
{
    uint32_t adw[4 * KMAX];
    for (int i = 0; i < nLimbs; ++i) {
        adw[2 * nLimbs - 1 - 2 * i] = static_cast<uint32_t>(p[i]);
        adw[2 * nLimbs - 2 - 2 * i] = static_cast<uint32_t>(p[i] >> 32);
    }
    CBigInt r(adw, 2 * nLimbs);
    SecureZero(adw, sizeof(adw));
    return r;
}

// R^2 mod m for R = 2^(64 nLimbs).
inline CBigInt RSquaredMod(const CBigInt& m, int nLimbs)
{
    uint32_t adwPow[4 * KMAX + 1] = {1};
    return CBigInt(adwPow, 4 * nLimbs + 1) % m;
}

template <int K>
struct Modulus {
    u64 m[K];
    u64 n0;     // -m^-1 mod 2^64
    u64 r2[K];  // R^2 mod m, R = 2^(64K)
    u64 one[K]; // R mod m: 1 in Montgomery form
};

// -m0^-1 mod 2^64 for odd m0 by Newton's iteration (3, 6, 12, 24, 48, 96 bits).
inline u64 NegInverse(u64 m0)
{
    u64 x = m0;
    for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
    return static_cast<u64>(0) - x;
}

// Adds x * y into the three-limb column accumulator (acc low two, c2 top).
inline __attribute__((always_inline)) void MulAdd(u64 x, u64 y, u128& acc, u64& c2)
{
    const u128 p = static_cast<u128>(x) * y;
    acc += p;
    c2 += acc < p;
}

// Shifts the accumulator down one limb, returning the limb shifted out.
inline __attribute__((always_inline)) u64 Shift(u128& acc, u64& c2)
{
    const u64 lo = static_cast<u64>(acc);
    acc = (acc >> 64) | (static_cast<u128>(c2) << 64);
    c2 = 0;
    return lo;
}

// r = t - m when t >= m, else t (t of K limbs plus a top limb of 0 or 1).
template <int K>
inline __attribute__((always_inline)) void Reduce(const u64* t, u64 top, const u64* m, u64* r)
{
    u64 d[K];
    u64 borrow = 0;
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        const u128 s = static_cast<u128>(t[j]) - m[j] - borrow;
        d[j] = static_cast<u64>(s);
        borrow = static_cast<u64>(s >> 64) & 1;
    }
    // t < m exactly when the borrow ran past the top limb.
    const u64 keep = static_cast<u64>(0) - (borrow & (top ^ 1));
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// r = a * b / R mod m for a < R and b < m (r < m); r may alias a or b.
// Product and reduction column by column in one three-limb accumulator, so
// the working values stay in registers.
template <int K>
__attribute__((noinline)) void Mul(const u64* a, const u64* b, const Modulus<K>& M, u64* r)
{
    const u64* m = M.m;
    u64 q[K];
    u64 t[K];
    u128 acc = 0;
    u64 c2 = 0;
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < i; ++j) {
            MulAdd(a[j], b[i - j], acc, c2);
            MulAdd(q[j], m[i - j], acc, c2);
        }
        MulAdd(a[i], b[0], acc, c2);
        q[i] = static_cast<u64>(acc) * M.n0;
        MulAdd(q[i], m[0], acc, c2);
        Shift(acc, c2);
    }
#pragma GCC unroll 8
    for (int i = K; i < 2 * K; ++i) {
#pragma GCC unroll 8
        for (int j = i - K + 1; j < K; ++j) {
            MulAdd(a[j], b[i - j], acc, c2);
            MulAdd(q[j], m[i - j], acc, c2);
        }
        t[i - K] = Shift(acc, c2);
    }
    Reduce<K>(t, static_cast<u64>(acc), m, r);
}

// r = a * a / R mod m for a < m: the cross products once, doubled.
template <int K>
__attribute__((noinline)) void Sqr(const u64* a, const Modulus<K>& M, u64* r)
{
    const u64* m = M.m;
    u64 q[K];
    u64 t[K];
    u128 acc = 0;
    u64 c2 = 0;
#pragma GCC unroll 16
    for (int i = 0; i < 2 * K - 1; ++i) {
        // Cross products a[j] * a[i - j] with j < i - j, summed then doubled.
        u128 cross = 0;
        u64 x2 = 0;
#pragma GCC unroll 8
        for (int j = (i < K ? 0 : i - K + 1); 2 * j < i; ++j) MulAdd(a[j], a[i - j], cross, x2);
        x2 = (x2 << 1) | static_cast<u64>(cross >> 127);
        cross <<= 1;
        acc += cross;
        c2 += x2 + (acc < cross);
        if (i % 2 == 0) MulAdd(a[i / 2], a[i / 2], acc, c2);
#pragma GCC unroll 8
        for (int j = (i < K ? 0 : i - K + 1); j < (i < K ? i : K); ++j) MulAdd(q[j], m[i - j], acc, c2);
        if (i < K) {
            q[i] = static_cast<u64>(acc) * M.n0;
            MulAdd(q[i], m[0], acc, c2);
            Shift(acc, c2);
        } else {
            t[i - K] = Shift(acc, c2);
        }
    }
    t[K - 1] = Shift(acc, c2);
    Reduce<K>(t, static_cast<u64>(acc), m, r);
}

// r = a + b mod m for a, b < m.
template <int K>
inline void AddMod(const u64* a, const u64* b, const Modulus<K>& M, u64* r)
{
    u64 s[K];
    u64 carry = 0;
    for (int j = 0; j < K; ++j) {
        const u128 v = static_cast<u128>(a[j]) + b[j] + carry;
        s[j] = static_cast<u64>(v);
        carry = static_cast<u64>(v >> 64);
    }
    u64 d[K];
    u64 borrow = 0;
    for (int j = 0; j < K; ++j) {
        const u128 v = static_cast<u128>(s[j]) - M.m[j] - borrow;
        d[j] = static_cast<u64>(v);
        borrow = static_cast<u64>(v >> 64) & 1;
    }
    const u64 keep = static_cast<u64>(0) - (borrow & (carry ^ 1));
    for (int j = 0; j < K; ++j) r[j] = (s[j] & keep) | (d[j] & ~keep);
}

// r = a - b mod m for a, b < m.
template <int K>
inline void SubMod(const u64* a, const u64* b, const Modulus<K>& M, u64* r)
{
    u64 d[K];
    u64 borrow = 0;
    for (int j = 0; j < K; ++j) {
        const u128 v = static_cast<u128>(a[j]) - b[j] - borrow;
        d[j] = static_cast<u64>(v);
        borrow = static_cast<u64>(v >> 64) & 1;
    }
    const u64 addBack = static_cast<u64>(0) - borrow;
    u64 carry = 0;
    for (int j = 0; j < K; ++j) {
        const u128 v = static_cast<u128>(d[j]) + (M.m[j] & addBack) + carry;
        r[j] = static_cast<u64>(v);
        carry = static_cast<u64>(v >> 64);
    }
}

// Sets up M for the odd modulus m (K limbs, m > 1). R^2 mod m comes from one
// long division, done by the caller's big-integer code.
template <int K>
inline void Setup(const u64* m, const u64* r2, Modulus<K>& M)
{
    for (int j = 0; j < K; ++j) {
        M.m[j] = m[j];
        M.r2[j] = r2[j];
    }
    M.n0 = NegInverse(m[0]);
    u64 unit[K] = {1};
    Mul<K>(M.r2, unit, M, M.one);
}

// out = x * R mod m (Montgomery form) for x of nLimbs limbs, any length:
// Horner's rule over chunks of K limbs, no division.
template <int K>
inline void ToMontgomery(const u64* x, int nLimbs, const Modulus<K>& M, u64* out)
{
    u64 acc[K] = {};
    u64 chunk[K];
    for (int c = (nLimbs + K - 1) / K - 1; c >= 0; --c) {
        for (int j = 0; j < K; ++j) chunk[j] = c * K + j < nLimbs ? x[c * K + j] : 0;
        Mul<K>(acc, M.r2, M, acc);
        Mul<K>(chunk, M.r2, M, chunk);
        AddMod<K>(acc, chunk, M, acc);
    }
    for (int j = 0; j < K; ++j) out[j] = acc[j];
    SecureZero(acc, sizeof(acc));
    SecureZero(chunk, sizeof(chunk));
}

// out = table[idx] reading every entry, so the index leaves no trace in
// which memory was touched.
template <int K, int N>
inline void Select(const u64 (&table)[N][K], u64 idx, u64* out)
{
    u64 r[K] = {};
    for (int i = 0; i < N; ++i) {
        const u64 take = ~MaskNonZero(static_cast<u64>(i) ^ idx);
        for (int j = 0; j < K; ++j) r[j] |= table[i][j] & take;
    }
    for (int j = 0; j < K; ++j) out[j] = r[j];
}

// W bits of the exponent (nExp limbs, least significant first) from bit
// position nPos upwards; bits beyond the exponent read as zero. Only the
// position, never the value, decides what is read.
inline u64 Window(const u64* exp, int nExp, int nPos, int W)
{
    const int i = nPos / 64;
    const int s = nPos % 64;
    u64 v = i < nExp ? exp[i] >> s : 0;
    if (s + W > 64 && i + 1 < nExp) v |= exp[i + 1] << (64 - s);
    return v & ((static_cast<u64>(1) << W) - 1);
}

// out = base^exp in Montgomery form, base in Montgomery form (< m). Fixed
// 4-bit windows over exactly nBits bits (a public length, not the exponent's
// own), a multiplication for every window, zero windows included: the same
// sequence of operations whatever the exponent.
template <int K>
inline void PowSecret(const u64* base, const u64* exp, int nExp, int nBits, const Modulus<K>& M, u64* out)
{
    constexpr int W = 4;
    u64 table[1 << W][K];
    for (int j = 0; j < K; ++j) {
        table[0][j] = M.one[j];
        table[1][j] = base[j];
    }
    for (int i = 2; i < (1 << W); ++i) Mul<K>(table[i - 1], base, M, table[i]);
    const int nWindows = (nBits + W - 1) / W;
    u64 acc[K];
    u64 sel[K];
    Select<K>(table, Window(exp, nExp, (nWindows - 1) * W, W), acc);
    for (int w = nWindows - 2; w >= 0; --w) {
        for (int s = 0; s < W; ++s) Sqr<K>(acc, M, acc);
        Select<K>(table, Window(exp, nExp, w * W, W), sel);
        Mul<K>(acc, sel, M, acc);
    }
    for (int j = 0; j < K; ++j) out[j] = acc[j];
    SecureZero(table, sizeof(table));
    SecureZero(acc, sizeof(acc));
    SecureZero(sel, sizeof(sel));
}

// The same for public exponents: leading zeros skipped, short exponents
// (such as 65537) bit by bit, longer ones with sliding 5-bit windows over
// odd powers, so that zero bits cost a squaring only.
template <int K>
inline void PowPublic(const u64* base, const u64* exp, int nExp, int nBits, const Modulus<K>& M, u64* out)
{
    (void)nExp;
    auto bit = [exp](int b) { return static_cast<int>((exp[b / 64] >> (b % 64)) & 1); };
    u64 acc[K];
    for (int j = 0; j < K; ++j) acc[j] = M.one[j];
    if (nBits <= 64) {
        for (int b = nBits - 1; b >= 0; --b) {
            Sqr<K>(acc, M, acc);
            if (bit(b)) Mul<K>(acc, base, M, acc);
        }
    } else {
        constexpr int W = 5;
        // table[i] = base^(2i + 1)
        u64 table[1 << (W - 1)][K];
        u64 sq[K];
        for (int j = 0; j < K; ++j) table[0][j] = base[j];
        Sqr<K>(base, M, sq);
        for (int i = 1; i < (1 << (W - 1)); ++i) Mul<K>(table[i - 1], sq, M, table[i]);
        bool bStarted = false;
        int b = nBits - 1;
        while (b >= 0) {
            if (!bit(b)) {
                Sqr<K>(acc, M, acc);
                --b;
                continue;
            }
            // The longest window of at most W bits from b down that ends in a 1.
            int e = b - W + 1 < 0 ? 0 : b - W + 1;
            while (!bit(e)) ++e;
            int v = 0;
            for (int i = b; i >= e; --i) {
                v = (v << 1) | bit(i);
                if (bStarted) Sqr<K>(acc, M, acc);
            }
            if (bStarted) {
                Mul<K>(acc, table[v >> 1], M, acc);
            } else {
                for (int j = 0; j < K; ++j) acc[j] = table[v >> 1][j];
                bStarted = true;
            }
            b = e - 1;
        }
    }
    for (int j = 0; j < K; ++j) out[j] = acc[j];
}

}  // namespace mont
