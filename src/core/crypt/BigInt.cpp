#include "crypt/BigInt.h"

#include <algorithm>
#include <cstring>

#include "crypt/Montgomery.h"
#include "crypt/Rsa.h"

namespace {

constexpr int N = BIGINT_MAX_DIGITS;
// Inlined and unrolled: with the modulus length a compile-time constant the
// column loops flatten completely, which is most of ModPow's speed.
#define BIGINT_INLINE inline __attribute__((always_inline))
#if defined(__clang__)
#define BIGINT_UNROLL _Pragma("unroll 16")
#elif defined(__GNUC__)
#define BIGINT_UNROLL _Pragma("GCC unroll 16")
#else
#define BIGINT_UNROLL
#endif

// Longest modulus whose Barrett constant 2^(64k) still fits in 200 digits.
constexpr int MODPOW_MAX_DIGITS = 99;

template <typename Limb>
struct WideOf;
template <>
struct WideOf<uint32_t> {
    using Type = uint64_t;
};
#ifdef __SIZEOF_INT128__
template <>
struct WideOf<uint64_t> {
    using Type = unsigned __int128;
};
#endif

// Digit-level loops shared by BarrettReduce (32-bit digits, as stored) and the
// ModPow inner loop, which runs on 64-bit limbs where the compiler has a
// 128-bit product: a quarter of the multiplications for the same numbers.
// All loops run only over the limbs in use.
template <typename Limb>
struct Kernel {
    using Wide = typename WideOf<Limb>::Type;
    static constexpr int W = static_cast<int>(sizeof(Limb) * 8);
    // Enough for a 99-digit modulus in 32-bit limbs.
    static constexpr int KMAX = 100;

    // Column sums: a three-limb accumulator (acc low two, c2 top) takes each
    // product, and every finished column is stored once. Far fewer loads and
    // stores than row by row.
    BIGINT_INLINE static void MulAdd(Limb x, Limb y, Wide& acc, Limb& c2)
    {
        const Wide p = static_cast<Wide>(x) * y;
        acc += p;
        c2 += acc < p;
    }
    // Stores the column's low limb and shifts the accumulator down one limb.
    BIGINT_INLINE static Limb NextColumn(Wide& acc, Limb& c2)
    {
        const Limb lo = static_cast<Limb>(acc);
        acc = (acc >> W) | (static_cast<Wide>(c2) << W);
        c2 = 0;
        return lo;
    }

    // r[0 .. na + nb) = a * b.
    BIGINT_INLINE static void Mul(const Limb* a, int na, const Limb* b, int nb, Limb* r)
    {
        Wide acc = 0;
        Limb c2 = 0;
        BIGINT_UNROLL
        for (int c = 0; c < na + nb - 1; ++c) {
            const int iEnd = std::min(c, na - 1);
            BIGINT_UNROLL
            for (int i = std::max(0, c - nb + 1); i <= iEnd; ++i) MulAdd(a[i], b[c - i], acc, c2);
            r[c] = NextColumn(acc, c2);
        }
        r[na + nb - 1] = static_cast<Limb>(acc);
    }

    // r[0 .. 2n) = a * a: each cross product taken twice, each square once.
    BIGINT_INLINE static void Sqr(const Limb* a, int n, Limb* r)
    {
        Wide acc = 0;
        Limb c2 = 0;
        BIGINT_UNROLL
        for (int c = 0; c < 2 * n - 1; ++c) {
            // Cross products a[i] * a[c - i] with i < c - i, summed then doubled.
            Wide cross = 0;
            Limb x2 = 0;
            BIGINT_UNROLL
            for (int i = std::max(0, c - n + 1); 2 * i < c; ++i) MulAdd(a[i], a[c - i], cross, x2);
            x2 = static_cast<Limb>((x2 << 1) | static_cast<Limb>(cross >> (2 * W - 1)));
            cross <<= 1;
            acc += cross;
            c2 += x2 + (acc < cross);
            if (c % 2 == 0) MulAdd(a[c / 2], a[c / 2], acc, c2);
            r[c] = NextColumn(acc, c2);
        }
        r[2 * n - 1] = static_cast<Limb>(acc);
    }

    // a (na limbs) >= b (nb limbs), shorter one padded with zeros.
    BIGINT_INLINE static bool Geq(const Limb* a, int na, const Limb* b, int nb)
    {
        for (int i = std::max(na, nb) - 1; i >= 0; --i) {
            const Limb x = i < na ? a[i] : 0;
            const Limb y = i < nb ? b[i] : 0;
            if (x != y) return x > y;
        }
        return true;
    }

    // r (k limbs) = x mod m for x of nx <= 2k limbs and mu = floor(b^(2k) / m)
    // of nmu <= k + 2 limbs. With bPartial the product q1 * mu skips the
    // columns below k - 1, which can leave q3 one too small; the corrective
    // subtractions absorb that.
    BIGINT_INLINE static void Barrett(const Limb* x, int nx, const Limb* m, int k, const Limb* mu,
                                      int nmu, Limb* r, bool bPartial)
    {
        const int nq1 = nx - (k - 1);
        if (nq1 <= 0) {
            // x < b^(k-1) <= m: nothing to reduce.
            for (int i = 0; i < k; ++i) r[i] = i < nx ? x[i] : 0;
            return;
        }
        Limb q3[KMAX + 4];
        Limb rr[KMAX + 2];
        Limb r2[KMAX + 2];
        const Limb* q1 = x + (k - 1);
        // q3 = (q1 * mu) / b^(k+1). Partial: columns below k - 1 are not summed.
        const int nq2 = nq1 + nmu;
        Wide acc = 0;
        Limb c2 = 0;
        BIGINT_UNROLL
        for (int c = bPartial ? k - 1 : 0; c < nq2 - 1; ++c) {
            const int iEnd = std::min(c, nq1 - 1);
            BIGINT_UNROLL
            for (int i = std::max(0, c - nmu + 1); i <= iEnd; ++i) MulAdd(q1[i], mu[c - i], acc, c2);
            const Limb lo = NextColumn(acc, c2);
            if (c >= k + 1) q3[c - (k + 1)] = lo;
        }
        const int nq3 = nq2 - (k + 1);
        if (nq3 > 0) q3[nq3 - 1] = static_cast<Limb>(acc);
        // r2 = q3 * m modulo b^(k+1); columns above k are never formed.
        acc = 0;
        c2 = 0;
        BIGINT_UNROLL
        for (int c = 0; c <= k; ++c) {
            const int iEnd = std::min(c, nq3 - 1);
            BIGINT_UNROLL
            for (int i = std::max(0, c - k + 1); i <= iEnd; ++i) MulAdd(q3[i], m[c - i], acc, c2);
            r2[c] = NextColumn(acc, c2);
        }
        // r = r1 - r2 modulo b^(k+1): the true difference is below 4m.
        Limb borrow = 0;
        for (int i = 0; i <= k; ++i) {
            const Limb xi = i < nx ? x[i] : 0;
            const Limb d1 = static_cast<Limb>(xi - r2[i]);
            const Limb b1 = xi < r2[i];
            rr[i] = static_cast<Limb>(d1 - borrow);
            borrow = static_cast<Limb>(b1 | (d1 < borrow));
        }
        while (Geq(rr, k + 1, m, k)) {
            borrow = 0;
            for (int i = 0; i <= k; ++i) {
                const Limb mi = i < k ? m[i] : 0;
                const Limb d1 = static_cast<Limb>(rr[i] - mi);
                const Limb b1 = rr[i] < mi;
                rr[i] = static_cast<Limb>(d1 - borrow);
                borrow = static_cast<Limb>(b1 | (d1 < borrow));
            }
        }
        std::copy(rr, rr + k, r);
    }

    BIGINT_INLINE static bool IsOne(const Limb* a, int k)
    {
        if (a[0] != 1) return false;
        for (int i = 1; i < k; ++i)
            if (a[i]) return false;
        return true;
    }

    // result = base^e mod m, right to left, base already below m. Stops once
    // the running square is 1: later squares stay 1 and leave result alone.
    BIGINT_INLINE static void ModPow(const Limb* base, const uint32_t* pdwExp, int nExpDigits,
                                     int nBits, const Limb* m, int k, const Limb* mu, int nmu,
                                     Limb* result)
    {
        Limb temp[KMAX];
        Limb prod[2 * KMAX];
        std::copy(base, base + k, temp);
        std::fill(result, result + k, Limb(0));
        // 1 mod m: zero when m is 1.
        result[0] = (k == 1 && m[0] == 1) ? 0 : 1;
        if (nBits == 0) return;
        int nDone = 0;
        for (int d = 0; d < nExpDigits; ++d) {
            const uint32_t dw = pdwExp[d];
            for (int bit = 0; bit < 32; ++bit) {
                if ((dw >> bit) & 1) {
                    Mul(result, k, temp, k, prod);
                    Barrett(prod, 2 * k, m, k, mu, nmu, result, true);
                }
                Sqr(temp, k, prod);
                Barrett(prod, 2 * k, m, k, mu, nmu, temp, true);
                if (IsOne(temp, k)) return;
                if (++nDone == nBits) return;
            }
        }
    }
};

// The same loops with the modulus length known at compile time, so the
// compiler can unroll them: the common RSA sizes.
template <typename Limb, int KC>
void ModPowFixed(const Limb* base, const uint32_t* pdwExp, int nExpDigits, int nBits, const Limb* m,
                 const Limb* mu, Limb* result)
{
    Kernel<Limb>::ModPow(base, pdwExp, nExpDigits, nBits, m, KC, mu, KC + 1, result);
}

template <typename Limb>
void ModPowAnySize(const Limb* base, const uint32_t* pdwExp, int nExpDigits, int nBits, const Limb* m,
                   int k, const Limb* mu, int nmu, Limb* result)
{
    if (nmu == k + 1) {
        switch (k) {
        case 4: return ModPowFixed<Limb, 4>(base, pdwExp, nExpDigits, nBits, m, mu, result);
        case 8: return ModPowFixed<Limb, 8>(base, pdwExp, nExpDigits, nBits, m, mu, result);
        case 16: return ModPowFixed<Limb, 16>(base, pdwExp, nExpDigits, nBits, m, mu, result);
        default: break;
        }
    }
    Kernel<Limb>::ModPow(base, pdwExp, nExpDigits, nBits, m, k, mu, nmu, result);
}

// Unsigned comparison of the magnitudes in the digits (signs ignored).
bool MagnitudeLess(const CBigInt& a, const CBigInt& b)
{
    for (int i = std::max(a.Length(), b.Length()) - 1; i >= 0; --i) {
        const uint32_t x = i < a.Length() ? a.Digit(i) : 0;
        const uint32_t y = i < b.Length() ? b.Digit(i) : 0;
        if (x != y) return x < y;
    }
    return false;
}

int LeadingZeros(uint32_t v) { return v ? __builtin_clz(v) : 32; }

}  // namespace

CBigInt::CBigInt() { Clear(); }

CBigInt::CBigInt(uint64_t qwValue)
{
    Clear();
    m_adwDigits[0] = static_cast<uint32_t>(qwValue);
    m_adwDigits[1] = static_cast<uint32_t>(qwValue >> 32);
    m_nLength = m_adwDigits[1] ? 2 : 1;
}

CBigInt::CBigInt(const uint32_t* pdwWords, int nCount)
{
    Clear();
    if (!pdwWords || nCount <= 0) return;
    if (nCount > N) {
        pdwWords += nCount - N;
        nCount = N;
    }
    for (int i = 0; i < nCount; ++i) m_adwDigits[i] = pdwWords[nCount - 1 - i];
    m_nLength = nCount;
    Normalise();
}

CBigInt::~CBigInt() { SecureZero(this, sizeof(*this)); }

void CBigInt::Wipe()
{
    SecureZero(m_adwDigits, sizeof(m_adwDigits));
    m_nLength = 1;
}

void CBigInt::Clear()
{
    m_nLength = 1;
    std::memset(m_adwDigits, 0, sizeof(m_adwDigits));
}

void CBigInt::Normalise()
{
    while (m_nLength > 1 && m_adwDigits[m_nLength - 1] == 0) --m_nLength;
}

CBigInt CBigInt::FromBytes(const uint8_t* pbyBytes, int n)
{
    CBigInt r;
    if (!pbyBytes || n <= 0) return r;
    if (n > 4 * N) {
        pbyBytes += n - 4 * N;
        n = 4 * N;
    }
    for (int t = 0; t < n; ++t)
        r.m_adwDigits[t / 4] |= static_cast<uint32_t>(pbyBytes[n - 1 - t]) << (8 * (t % 4));
    r.m_nLength = (n + 3) / 4;
    r.Normalise();
    return r;
}

void CBigInt::ToBytes(uint8_t* pbyDest) const
{
    if (!pbyDest) return;
    for (int i = m_nLength - 1, o = 0; i >= 0; --i, o += 4) {
        const uint32_t d = m_adwDigits[i];
        pbyDest[o] = static_cast<uint8_t>(d >> 24);
        pbyDest[o + 1] = static_cast<uint8_t>(d >> 16);
        pbyDest[o + 2] = static_cast<uint8_t>(d >> 8);
        pbyDest[o + 3] = static_cast<uint8_t>(d);
    }
}

int CBigInt::ToMinimalBytes(uint8_t* pbyDest, int nSize) const
{
    if (!pbyDest || nSize < 0) return -1;
    std::memset(pbyDest, 0, static_cast<size_t>(nSize));
    const int nBytes = (BitCount() + 7) / 8;
    if (nBytes > nSize) return -1;
    for (int t = 0; t < nBytes; ++t)
        pbyDest[nBytes - 1 - t] = static_cast<uint8_t>(m_adwDigits[t / 4] >> (8 * (t % 4)));
    return nBytes;
}

int CBigInt::BitCount() const
{
    if (IsZero()) return 0;
    return 32 * (m_nLength - 1) + (32 - LeadingZeros(m_adwDigits[m_nLength - 1]));
}

CBigInt CBigInt::operator-() const
{
    CBigInt r;
    if (IsZero()) return r;
    uint32_t carry = 1;
    for (int i = 0; i < N; ++i) {
        const uint32_t v = ~m_adwDigits[i];
        r.m_adwDigits[i] = v + carry;
        carry = carry && r.m_adwDigits[i] == 0;
    }
    r.m_nLength = N;
    r.Normalise();
    return r;
}

CBigInt operator+(const CBigInt& a, const CBigInt& b)
{
    CBigInt r;
    const int n = std::max(a.m_nLength, b.m_nLength);
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t s = static_cast<uint64_t>(a.m_adwDigits[i]) + b.m_adwDigits[i] + carry;
        r.m_adwDigits[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    r.m_nLength = n;
    if (carry && n < N) {
        r.m_adwDigits[n] = 1;
        r.m_nLength = n + 1;
    }
    r.Normalise();
    return r;
}

CBigInt operator-(const CBigInt& a, const CBigInt& b)
{
    CBigInt r;
    const int n = std::max(a.m_nLength, b.m_nLength);
    uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t d = static_cast<uint64_t>(a.m_adwDigits[i]) - b.m_adwDigits[i] - borrow;
        r.m_adwDigits[i] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    r.m_nLength = n;
    if (borrow && n < N) {
        for (int i = n; i < N; ++i) r.m_adwDigits[i] = 0xFFFFFFFFu;
        r.m_nLength = N;
    }
    r.Normalise();
    return r;
}

CBigInt& CBigInt::operator+=(const CBigInt& b) { return *this = *this + b; }
CBigInt& CBigInt::operator-=(const CBigInt& b) { return *this = *this - b; }

CBigInt operator*(const CBigInt& a, const CBigInt& b)
{
    const bool bNegA = a.IsNegative();
    const bool bNegB = b.IsNegative();
    const CBigInt A = bNegA ? -a : a;
    const CBigInt B = bNegB ? -b : b;
    CBigInt r;
    for (int i = 0; i < A.m_nLength; ++i) {
        const uint32_t ai = A.m_adwDigits[i];
        if (!ai) continue;
        uint32_t carry = 0;
        for (int j = 0; j < B.m_nLength && i + j < N; ++j) {
            const uint64_t t = static_cast<uint64_t>(ai) * B.m_adwDigits[j] + r.m_adwDigits[i + j] + carry;
            r.m_adwDigits[i + j] = static_cast<uint32_t>(t);
            carry = static_cast<uint32_t>(t >> 32);
        }
        // Beyond digit 199 the product wraps modulo 2^6400.
        if (i + B.m_nLength < N) r.m_adwDigits[i + B.m_nLength] = carry;
    }
    r.m_nLength = std::min(A.m_nLength + B.m_nLength, N);
    r.Normalise();
    // 2^6399 is its own negation, so it needs no special case here.
    return bNegA != bNegB ? -r : r;
}

void CBigInt::SingleWordDivide(const CBigInt& u, uint32_t v, CBigInt* pQuot, CBigInt* pRem)
{
    CBigInt q;
    if (v == 0) {
        if (pQuot) *pQuot = q;
        if (pRem) *pRem = u;
        return;
    }
    uint64_t rem = 0;
    for (int i = u.m_nLength - 1; i >= 0; --i) {
        const uint64_t cur = (rem << 32) | u.m_adwDigits[i];
        q.m_adwDigits[i] = static_cast<uint32_t>(cur / v);
        rem = cur % v;
    }
    q.m_nLength = u.m_nLength;
    q.Normalise();
    if (pQuot) *pQuot = q;
    if (pRem) *pRem = CBigInt(rem);
}

void CBigInt::MultiWordDivide(const CBigInt& u, const CBigInt& v, CBigInt* pQuot, CBigInt* pRem)
{
    const int m = u.m_nLength;
    const int n = v.m_nLength;
    if (n < 2) {
        SingleWordDivide(u, v.m_adwDigits[0], pQuot, pRem);
        return;
    }
    if (MagnitudeLess(u, v)) {
        if (pQuot) *pQuot = CBigInt();
        if (pRem) *pRem = u;
        return;
    }
    // Work arrays on the stack: the sizes are bounded by the fixed width.
    uint32_t un[N + 1];
    uint32_t vn[N];
    const int s = LeadingZeros(v.m_adwDigits[n - 1]);
    for (int i = n - 1; i > 0; --i)
        vn[i] = (v.m_adwDigits[i] << s) | (s ? v.m_adwDigits[i - 1] >> (32 - s) : 0);
    vn[0] = v.m_adwDigits[0] << s;
    un[m] = s ? u.m_adwDigits[m - 1] >> (32 - s) : 0;
    for (int i = m - 1; i > 0; --i)
        un[i] = (u.m_adwDigits[i] << s) | (s ? u.m_adwDigits[i - 1] >> (32 - s) : 0);
    un[0] = u.m_adwDigits[0] << s;

    const uint64_t B = 1ull << 32;
    const uint64_t vTop = vn[n - 1];
    const uint64_t vNext = vn[n - 2];
    CBigInt q;
    for (int j = m - n; j >= 0; --j) {
        const uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
        uint64_t qHat = num / vTop;
        uint64_t rHat = num % vTop;
        while (qHat >= B || qHat * vNext > ((rHat << 32) | un[j + n - 2])) {
            --qHat;
            rHat += vTop;
            if (rHat >= B) break;
        }
        // un[j .. j+n] -= qHat * vn; add back once if that went below zero.
        int64_t k = 0;
        int64_t t = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t p = qHat * vn[i];
            t = static_cast<int64_t>(un[i + j]) - k - static_cast<int64_t>(p & 0xFFFFFFFFu);
            un[i + j] = static_cast<uint32_t>(t);
            k = static_cast<int64_t>(p >> 32) - (t >> 32);
        }
        t = static_cast<int64_t>(un[j + n]) - k;
        un[j + n] = static_cast<uint32_t>(t);
        if (t < 0) {
            --qHat;
            uint64_t c = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t w = static_cast<uint64_t>(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<uint32_t>(w);
                c = w >> 32;
            }
            un[j + n] = static_cast<uint32_t>(un[j + n] + c);
        }
        q.m_adwDigits[j] = static_cast<uint32_t>(qHat);
    }
    q.m_nLength = m - n + 1;
    q.Normalise();
    if (pQuot) *pQuot = q;
    if (pRem) {
        CBigInt r;
        for (int i = 0; i < n; ++i)
            r.m_adwDigits[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
        r.m_nLength = n;
        r.Normalise();
        *pRem = r;
    }
    // Shifted copies of both operands: a key reduced modulo p - 1 leaves them here.
    SecureZero(un, sizeof(uint32_t) * static_cast<size_t>(m + 1));
    SecureZero(vn, sizeof(uint32_t) * static_cast<size_t>(n));
}

void CBigInt::DivMod(const CBigInt& a, const CBigInt& b, CBigInt* pQuot, CBigInt* pRem)
{
    if (b.IsZero()) {
        if (pQuot) *pQuot = CBigInt();
        if (pRem) *pRem = a;
        return;
    }
    const bool bNegA = a.IsNegative();
    const bool bNegB = b.IsNegative();
    const CBigInt A = bNegA ? -a : a;
    const CBigInt B = bNegB ? -b : b;
    CBigInt q, r;
    if (MagnitudeLess(A, B)) {
        if (pQuot) *pQuot = CBigInt();
        if (pRem) *pRem = a;
        return;
    }
    if (B.m_nLength == 1)
        SingleWordDivide(A, B.m_adwDigits[0], &q, &r);
    else
        MultiWordDivide(A, B, &q, &r);
    if (pQuot) *pQuot = bNegA != bNegB ? -q : q;
    if (pRem) *pRem = bNegA ? -r : r;
}

CBigInt operator/(const CBigInt& a, const CBigInt& b)
{
    CBigInt q;
    CBigInt::DivMod(a, b, &q, nullptr);
    return q;
}

CBigInt operator%(const CBigInt& a, const CBigInt& b)
{
    CBigInt r;
    CBigInt::DivMod(a, b, nullptr, &r);
    return r;
}

bool operator==(const CBigInt& a, const CBigInt& b)
{
    if (a.m_nLength != b.m_nLength) return false;
    return std::memcmp(a.m_adwDigits, b.m_adwDigits, sizeof(uint32_t) * a.m_nLength) == 0;
}

bool operator<(const CBigInt& a, const CBigInt& b)
{
    const bool bNegA = a.IsNegative();
    const bool bNegB = b.IsNegative();
    if (bNegA != bNegB) return bNegA;
    return MagnitudeLess(a, b);
}

CBigInt CBigInt::BarrettReduce(const CBigInt& x, const CBigInt& m, const CBigInt& mu)
{
    const int k = m.m_nLength;
    if (m.IsZero() || m.IsNegative() || x.IsNegative() || mu.IsNegative() || mu.IsZero() ||
        k > MODPOW_MAX_DIGITS || x.m_nLength > 2 * k || mu.m_nLength > k + 2)
        return x % m;
    CBigInt r;
    Kernel<uint32_t>::Barrett(x.m_adwDigits, x.m_nLength, m.m_adwDigits, k, mu.m_adwDigits,
                              mu.m_nLength, r.m_adwDigits, false);
    r.m_nLength = k;
    r.Normalise();
    return r;
}

CBigInt CBigInt::ModPowBarrett(const CBigInt& exponent, const CBigInt& modulus) const
{
    if (modulus.IsZero()) return CBigInt();
    const CBigInt m = modulus.IsNegative() ? -modulus : modulus;
    const int k = m.m_nLength;
    if (k > MODPOW_MAX_DIGITS) return CBigInt();

    const bool bNegBase = IsNegative();
    CBigInt base = (bNegBase ? -*this : *this) % m;
    if (base.IsNegative()) base += m;  // only for the magnitude 2^6399
    const int nBits = exponent.BitCount();

    CBigInt r;
#ifdef __SIZEOF_INT128__
    const int K = (k + 1) / 2;
    if (4 * K < N) {
        using K64 = Kernel<uint64_t>;
        CBigInt pow;
        pow.m_adwDigits[4 * K] = 1;
        pow.m_nLength = 4 * K + 1;
        const CBigInt mu = pow / m;
        auto pack = [](const CBigInt& v, uint64_t* p, int nLimbs) {
            for (int i = 0; i < nLimbs; ++i)
                p[i] = v.m_adwDigits[2 * i] | (static_cast<uint64_t>(v.m_adwDigits[2 * i + 1]) << 32);
        };
        uint64_t m64[K64::KMAX] = {}, mu64[K64::KMAX + 2] = {}, base64[K64::KMAX] = {}, res64[K64::KMAX] = {};
        const int nmu = (mu.m_nLength + 1) / 2;
        pack(m, m64, K);
        pack(mu, mu64, nmu);
        pack(base, base64, K);
        ModPowAnySize<uint64_t>(base64, exponent.m_adwDigits, exponent.m_nLength, nBits, m64, K, mu64, nmu, res64);
        for (int i = 0; i < K; ++i) {
            r.m_adwDigits[2 * i] = static_cast<uint32_t>(res64[i]);
            r.m_adwDigits[2 * i + 1] = static_cast<uint32_t>(res64[i] >> 32);
        }
        r.m_nLength = 2 * K;
        r.Normalise();
    } else
#endif
    {
        CBigInt pow;
        pow.m_adwDigits[2 * k] = 1;
        pow.m_nLength = 2 * k + 1;
        const CBigInt mu = pow / m;
        ModPowAnySize<uint32_t>(base.m_adwDigits, exponent.m_adwDigits, exponent.m_nLength, nBits,
                                 m.m_adwDigits, k, mu.m_adwDigits, mu.m_nLength, r.m_adwDigits);
        r.m_nLength = k;
        r.Normalise();
    }
    if (bNegBase && exponent.IsOdd()) r = -r;
    return r;
}

namespace {

// Odd moduli above 1 of up to 8 limbs: where the Montgomery path applies.
bool MontgomeryApplies(const CBigInt& m) { return m.IsOdd() && !m.IsOne() && m.Length() <= 2 * mont::KMAX; }

// base^exponent mod m for 0 <= base < m, m as MontgomeryApplies.
template <int K>
CBigInt MontgomeryPow(const CBigInt& base, const CBigInt& exponent, const CBigInt& m, bool bSecret)
{
    using namespace mont;
    u64 ml[K], r2[K], b[K], out[K];
    u64 e[BIGINT_MAX_DIGITS / 2];
    // R^2 mod m: the one long division of the call.
    ToLimbs(RSquaredMod(m, K), K, r2);
    ToLimbs(m, K, ml);
    Modulus<K> M;
    Setup<K>(ml, r2, M);
    ToLimbs(base, K, b);
    Mul<K>(b, M.r2, M, b);
    // A secret exponent is read over a length fixed by the modulus (or by its
    // storage when longer): never by where its top bit is.
    const int nExp = bSecret ? std::max(K, (exponent.Length() + 1) / 2) : (exponent.Length() + 1) / 2;
    ToLimbs(exponent, nExp, e);
    if (bSecret) {
        PowSecret<K>(b, e, nExp, 64 * nExp, M, out);
    } else {
        PowPublic<K>(b, e, nExp, exponent.BitCount(), M, out);
    }
    const u64 unit[K] = {1};
    Mul<K>(out, unit, M, out);
    const CBigInt r = FromLimbs(out, K);
    if (bSecret) {
        // The modulus too: Miller-Rabin runs with a prime candidate as modulus.
        SecureZero(e, sizeof(u64) * static_cast<size_t>(nExp));
        SecureZero(b, sizeof(b));
        SecureZero(out, sizeof(out));
        SecureZero(ml, sizeof(ml));
        SecureZero(r2, sizeof(r2));
        SecureZero(&M, sizeof(M));
    }
    return r;
}

CBigInt MontgomeryPowAnySize(const CBigInt& base, const CBigInt& exponent, const CBigInt& m, bool bSecret)
{
    switch ((m.Length() + 1) / 2) {
    case 1: return MontgomeryPow<1>(base, exponent, m, bSecret);
    case 2: return MontgomeryPow<2>(base, exponent, m, bSecret);
    case 3: return MontgomeryPow<3>(base, exponent, m, bSecret);
    case 4: return MontgomeryPow<4>(base, exponent, m, bSecret);
    case 5: return MontgomeryPow<5>(base, exponent, m, bSecret);
    case 6: return MontgomeryPow<6>(base, exponent, m, bSecret);
    case 7: return MontgomeryPow<7>(base, exponent, m, bSecret);
    default: return MontgomeryPow<8>(base, exponent, m, bSecret);
    }
}

CBigInt ModPowMontgomery(const CBigInt& x, const CBigInt& exponent, const CBigInt& modulus, bool bSecret)
{
    if (modulus.IsZero()) return CBigInt();
    const CBigInt m = modulus.IsNegative() ? -modulus : modulus;
    if (!MontgomeryApplies(m)) return x.ModPowBarrett(exponent, modulus);
    const bool bNegBase = x.IsNegative();
    CBigInt base = (bNegBase ? -x : x) % m;
    if (base.IsNegative()) base += m;  // only for the magnitude 2^6399
    CBigInt r = MontgomeryPowAnySize(base, exponent, m, bSecret);
    if (bNegBase && exponent.IsOdd()) r = -r;
    return r;
}

}  // namespace

CBigInt CBigInt::ModPow(const CBigInt& exponent, const CBigInt& modulus) const
{
    return ModPowMontgomery(*this, exponent, modulus, false);
}

CBigInt CBigInt::ModPowSecret(const CBigInt& exponent, const CBigInt& modulus) const
{
    return ModPowMontgomery(*this, exponent, modulus, true);
}
