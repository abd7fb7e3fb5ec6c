// Fixed-size multi-precision integer under RSA.
#pragma once

#include <cstdint>

constexpr int BIGINT_MAX_DIGITS = 200;

// 200 digits of 32 bits, least significant first, negative values in two's
// complement across all 200 digits: the digit arithmetic is modulo 2^6400 and
// the sign falls out of it. A plain value: copy it, pass it, no heap. Each
// value is zeroed when it goes, so that the temporaries of arithmetic on a key
// leave no copy of it behind.
//
// Always normalised: m_nLength is the index of the highest nonzero digit plus
// one (at least 1), digits at and above it are zero, and a negative value has
// m_nLength == 200.
//
// Limits the arithmetic cannot honour are handled rather than trusted:
//   - a product longer than 200 digits is taken modulo 2^6400;
//   - division by zero gives quotient 0 and remainder = the dividend;
//   - ModPow with a zero modulus, or one longer than 99 digits (the Barrett
//     constant 2^(64k) must fit), returns 0;
//   - FromBytes keeps the last 800 bytes of a longer input.
class CBigInt {
public:
    CBigInt();
    explicit CBigInt(uint64_t qwValue);
    // pdwWords[0] is the most significant word, pdwWords[nCount - 1] the least.
    CBigInt(const uint32_t* pdwWords, int nCount);
    CBigInt(const CBigInt&) = default;
    CBigInt& operator=(const CBigInt&) = default;
    ~CBigInt();

    // Zeroes every digit in a way the compiler may not drop; the value is 0.
    void Wipe();

    // n big-endian unsigned bytes; leading zero bytes vanish.
    static CBigInt FromBytes(const uint8_t* pbyBytes, int n);
    // 4 * Length() bytes, top digit first, each digit big-endian.
    void ToBytes(uint8_t* pbyDest) const;
    // Zeroes nSize bytes, then writes the value big-endian without leading
    // zero bytes; returns the count written (0 for zero), or -1 (nothing
    // written) when nSize is too small for it.
    int ToMinimalBytes(uint8_t* pbyDest, int nSize) const;
    // Bits up to and including the highest set one; 6400 for a negative value.
    int BitCount() const;

    int Length() const { return m_nLength; }
    uint32_t Digit(int i) const { return m_adwDigits[i]; }
    bool IsNegative() const { return (m_adwDigits[BIGINT_MAX_DIGITS - 1] >> 31) != 0; }
    bool IsZero() const { return m_nLength == 1 && m_adwDigits[0] == 0; }
    bool IsOne() const { return m_nLength == 1 && m_adwDigits[0] == 1; }
    bool IsOdd() const { return (m_adwDigits[0] & 1) != 0; }

    CBigInt operator-() const;
    friend CBigInt operator+(const CBigInt& a, const CBigInt& b);
    friend CBigInt operator-(const CBigInt& a, const CBigInt& b);
    friend CBigInt operator*(const CBigInt& a, const CBigInt& b);
    // Truncating toward zero; the remainder takes the dividend's sign.
    friend CBigInt operator/(const CBigInt& a, const CBigInt& b);
    friend CBigInt operator%(const CBigInt& a, const CBigInt& b);
    CBigInt& operator+=(const CBigInt& b);
    CBigInt& operator-=(const CBigInt& b);

    friend bool operator==(const CBigInt& a, const CBigInt& b);
    friend bool operator!=(const CBigInt& a, const CBigInt& b) { return !(a == b); }
    friend bool operator<(const CBigInt& a, const CBigInt& b);
    friend bool operator>(const CBigInt& a, const CBigInt& b) { return b < a; }
    friend bool operator>=(const CBigInt& a, const CBigInt& b) { return !(a < b); }
    friend bool operator<=(const CBigInt& a, const CBigInt& b) { return !(b < a); }

    // Quotient and remainder in one division (either pointer may be null).
    static void DivMod(const CBigInt& a, const CBigInt& b, CBigInt* pQuot, CBigInt* pRem);

    // This value raised to exponent modulo modulus. A negative base gives
    // -((-x)^e mod m) for odd e; a negative modulus counts as its magnitude; a
    // negative exponent is read as its 6400-bit two's complement pattern.
    // Odd moduli of 2 to 512 bits (every RSA modulus and prime the envelope
    // uses) take Montgomery multiplication with 64-bit limbs and windows over
    // the exponent; every other modulus takes ModPowBarrett. Both give the
    // same result for every input.
    CBigInt ModPow(const CBigInt& exponent, const CBigInt& modulus) const;
    // The same for a secret exponent: on the Montgomery path the sequence of
    // operations and memory accesses depends only on the modulus length, never
    // on the exponent's bits (fixed windows, every table entry read, no early
    // exit), and its working values, the modulus's included, are wiped before
    // it returns. Other moduli fall back to ModPowBarrett, which is not so
    // careful.
    CBigInt ModPowSecret(const CBigInt& exponent, const CBigInt& modulus) const;
    // Right-to-left square and multiply with Barrett reduction, stopping early
    // once the running square is 1: the general algorithm, for any modulus up
    // to 99 digits.
    CBigInt ModPowBarrett(const CBigInt& exponent, const CBigInt& modulus) const;

    // The building blocks, exposed for tests and key generation.
    //
    // Magnitude division by one digit v (nonzero); u is read as unsigned.
    static void SingleWordDivide(const CBigInt& u, uint32_t v, CBigInt* pQuot, CBigInt* pRem);
    // Magnitude long division, v of two or more digits; both read as unsigned.
    static void MultiWordDivide(const CBigInt& u, const CBigInt& v, CBigInt* pQuot, CBigInt* pRem);
    // x mod m for 0 <= x < 2^(64k), k = Length(m), mu = floor(2^(64k) / m).
    // Outside that range it falls back to x % m.
    static CBigInt BarrettReduce(const CBigInt& x, const CBigInt& m, const CBigInt& mu);

private:
    void Normalise();
    void Clear();

    int m_nLength;
    uint32_t m_adwDigits[BIGINT_MAX_DIGITS];
};
