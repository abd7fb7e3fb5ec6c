// The host's private-key operation on one 64-byte envelope block, against
// OpenSSL's RSA-512 private operation on the same key in the same run, and
// how much its time moves with the exponent's bits.
//
// Prints at the end:
//   - host private block (through the primes, its result enciphered again
//     and compared before it is used) / OpenSSL private (which checks its
//     result as well), goal <= 1.0
//   - the spread (slowest / fastest) of the secret-exponent exponentiation
//     over exponents with few and many set bits, goal <= 1.02
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypt/BigInt.h"
#include "crypt/Rsa.h"

namespace {

// One 512-bit key made by OpenSSL, in both libraries' hands.
struct CSharedKey {
    EVP_PKEY* m_pKey = nullptr;
    uint8_t m_abyN[64], m_abyE[64], m_abyD[64], m_abyP[64], m_abyQ[64];
    CRsaPrivateKey m_crt;
    CRsaPrivateKey m_plain;
    bool m_bOk = false;

    CSharedKey()
    {
        m_pKey = EVP_RSA_gen(512);
        if (!m_pKey) return;
        const struct {
            const char* name;
            uint8_t* out;
        } aParams[] = {{OSSL_PKEY_PARAM_RSA_N, m_abyN},
                       {OSSL_PKEY_PARAM_RSA_E, m_abyE},
                       {OSSL_PKEY_PARAM_RSA_D, m_abyD},
                       {OSSL_PKEY_PARAM_RSA_FACTOR1, m_abyP},
                       {OSSL_PKEY_PARAM_RSA_FACTOR2, m_abyQ}};
        for (const auto& p : aParams) {
            BIGNUM* bn = nullptr;
            if (EVP_PKEY_get_bn_param(m_pKey, p.name, &bn) != 1) return;
            const int n = BN_bn2binpad(bn, p.out, 64);
            BN_clear_free(bn);
            if (n != 64) return;
        }
        std::string strWhy;
        m_bOk = m_crt.Set(m_abyN, m_abyE, m_abyD, m_abyP, m_abyQ, strWhy) &&
                m_plain.Set(m_abyN, m_abyE, m_abyD, nullptr, nullptr, strWhy);
        if (!m_bOk) std::fprintf(stderr, "the OpenSSL key does not load: %s\n", strWhy.c_str());
    }
    ~CSharedKey() { EVP_PKEY_free(m_pKey); }
};

const CSharedKey& Key()
{
    static const CSharedKey s_key;
    return s_key;
}

// An envelope-shaped cipher block: enciphered 00 00 + 60 bytes + 00 00.
std::vector<uint8_t> CipherBlock()
{
    const CSharedKey& k = Key();
    uint8_t abyPlain[64] = {0};
    std::mt19937 rng(5);
    for (int i = 2; i < 62; ++i) abyPlain[i] = static_cast<uint8_t>(rng());
    uint8_t abyCipher[65];
    const CRsaKey pub{CBigInt::FromBytes(k.m_abyN, 64), CBigInt::FromBytes(k.m_abyE, 64)};
    RsaEncrypt(pub, abyPlain, 64, abyCipher);
    return std::vector<uint8_t>(abyCipher, abyCipher + 64);
}

void BM_HostPrivateBlockCrt(benchmark::State& state)
{
    const CSharedKey& k = Key();
    if (!k.m_bOk) return state.SkipWithError("no key");
    const std::vector<uint8_t> c = CipherBlock();
    uint8_t abyOut[65];
    for (auto _ : state) {
        benchmark::DoNotOptimize(RsaDecrypt(k.m_crt, c.data(), 64, abyOut));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HostPrivateBlockCrt)->Repetitions(5)->MinTime(0.2);

void BM_HostPrivateBlockPlainD(benchmark::State& state)
{
    const CSharedKey& k = Key();
    if (!k.m_bOk) return state.SkipWithError("no key");
    const std::vector<uint8_t> c = CipherBlock();
    uint8_t abyOut[65];
    for (auto _ : state) {
        benchmark::DoNotOptimize(RsaDecrypt(k.m_plain, c.data(), 64, abyOut));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HostPrivateBlockPlainD)->Repetitions(5)->MinTime(0.2);

// What `openssl speed rsa512` times as "sign": the raw private operation
// (with OpenSSL's usual blinding), here without padding on the same block.
void BM_OpenSslRsa512Private(benchmark::State& state)
{
    const CSharedKey& k = Key();
    if (!k.m_bOk) return state.SkipWithError("no key");
    const std::vector<uint8_t> c = CipherBlock();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.m_pKey, nullptr);
    if (!ctx || EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return state.SkipWithError("OpenSSL refused the key");
    }
    uint8_t abyOut[64], abyOurs[65];
    size_t nOut = sizeof(abyOut);
    if (EVP_PKEY_decrypt(ctx, abyOut, &nOut, c.data(), 64) != 1 || nOut != 64) {
        EVP_PKEY_CTX_free(ctx);
        return state.SkipWithError("OpenSSL decrypt failed");
    }
    // Both must compute the same thing for the comparison to mean anything.
    const int nOurs = RsaDecrypt(k.m_crt, c.data(), 64, abyOurs);
    if (nOurs <= 0 || std::memcmp(abyOurs, abyOut + (64 - nOurs), static_cast<size_t>(nOurs)) != 0) {
        EVP_PKEY_CTX_free(ctx);
        return state.SkipWithError("OpenSSL and CRsaPrivateKey disagree");
    }
    for (auto _ : state) {
        nOut = sizeof(abyOut);
        benchmark::DoNotOptimize(EVP_PKEY_decrypt(ctx, abyOut, &nOut, c.data(), 64));
        benchmark::ClobberMemory();
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslRsa512Private)->Repetitions(5)->MinTime(0.2);

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) {
                // The best repetition: other load on the machine only adds.
                const std::string strName = run.run_name.function_name;
                const double d = run.GetAdjustedCPUTime();
                if (!m_times.count(strName) || d < m_times[strName]) m_times[strName] = d;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_times;
};

// Wall time: the thread CPU clock here moves in scheduler ticks, too coarse
// for short batches. A batch the machine interrupted only gets longer, and
// the best of many drops it.
double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A value of nBits bits (top bit set) with the given bits set besides.
CBigInt Bits(int nBits, const std::vector<int>& anSet)
{
    std::vector<uint8_t> aby(static_cast<size_t>((nBits + 7) / 8), 0);
    auto set = [&](int b) { aby[aby.size() - 1 - static_cast<size_t>(b / 8)] |= static_cast<uint8_t>(1u << (b % 8)); };
    set(nBits - 1);
    for (int b : anSet) set(b);
    return CBigInt::FromBytes(aby.data(), static_cast<int>(aby.size()));
}

// Slowest over fastest secret-exponent exponentiation across exponents from
// a single set bit to all bits set. Each exponent's time is the best of many
// interleaved short batches, so that other load on the machine drops out.
double Spread(int nBits, const char* pszWhat)
{
    std::mt19937_64 rng(77);
    std::vector<int> anAll, anRandom, anFew = {0, nBits / 2};
    for (int b = 0; b < nBits; ++b) {
        anAll.push_back(b);
        if (rng() & 1) anRandom.push_back(b);
    }
    CBigInt m = Bits(nBits, anRandom);
    if (!m.IsOdd()) m += CBigInt(1);
    const CBigInt base = Bits(nBits - 1, anFew);
    const struct {
        const char* name;
        CBigInt exp;
    } aExps[] = {
        {"top bit only", Bits(nBits, {})},
        {"2 more bits", Bits(nBits, anFew)},
        {"random", Bits(nBits, anRandom)},
        {"all bits", Bits(nBits, anAll)},
    };
    const int nExps = static_cast<int>(sizeof(aExps) / sizeof(aExps[0]));
    std::vector<double> adBest(nExps, 1e9);
    // Short batches, many rounds: the best batch of each is one the machine
    // left alone.
    const int nBatch = nBits > 256 ? 10 : 40;
    for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < nExps; ++i) {
            const double t0 = Seconds();
            for (int n = 0; n < nBatch; ++n) {
                CBigInt r = base.ModPowSecret(aExps[i].exp, m);
                benchmark::DoNotOptimize(r);
            }
            adBest[i] = std::min(adBest[i], (Seconds() - t0) / nBatch);
        }
    }
    std::printf("Secret exponentiation, %d-bit modulus (%s):\n", nBits, pszWhat);
    for (int i = 0; i < nExps; ++i) std::printf("  %-13s %8.2f us\n", aExps[i].name, adBest[i] * 1e6);
    const auto mm = std::minmax_element(adBest.begin(), adBest.end());
    return *mm.second / *mm.first;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto ours = reporter.m_times.find("BM_HostPrivateBlockCrt");
    const auto ossl = reporter.m_times.find("BM_OpenSslRsa512Private");
    if (ours != reporter.m_times.end() && ossl != reporter.m_times.end() && ossl->second > 0)
        std::printf("Host private block (CRT, checked) / OpenSSL RSA-512 private = %.2f (goal: at most 1.0)\n",
                    ours->second / ossl->second);
    const double d512 = Spread(512, "the plain D path");
    const double d256 = Spread(256, "one half of the CRT path");
    std::printf("Timing spread over exponents, max/min: %.3f at 512 bits, %.3f at 256 bits (goal: at most 1.02)\n",
                d512, d256);
    return 0;
}
