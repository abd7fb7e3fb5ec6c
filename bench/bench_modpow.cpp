// ModPow with a 512-bit modulus and a 512-bit exponent, against GMP's mpz_powm
// on the same numbers in the same run. Prints the ratio at the end. The
// secret-exponent variant and the general Barrett algorithm run alongside
// for comparison.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypt/BigInt.h"

namespace {

struct CInputs {
    std::vector<uint8_t> m_abyBase, m_abyExp, m_abyMod;
};

// Fixed seed: the same numbers every run. Odd modulus and full-length
// exponent, both with the top bit set, base below the modulus.
const CInputs& Inputs()
{
    static const CInputs s_in = [] {
        std::mt19937_64 rng(20240611);
        CInputs in;
        for (auto* p : {&in.m_abyBase, &in.m_abyExp, &in.m_abyMod}) {
            p->resize(64);
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
        }
        in.m_abyMod[0] |= 0x80;
        in.m_abyMod[63] |= 1;
        in.m_abyExp[0] |= 0x80;
        in.m_abyBase[0] &= 0x7F;
        return in;
    }();
    return s_in;
}

void BM_CBigIntModPow512(benchmark::State& state)
{
    const CInputs& in = Inputs();
    const CBigInt base = CBigInt::FromBytes(in.m_abyBase.data(), 64);
    const CBigInt exp = CBigInt::FromBytes(in.m_abyExp.data(), 64);
    const CBigInt mod = CBigInt::FromBytes(in.m_abyMod.data(), 64);
    for (auto _ : state) {
        CBigInt r = base.ModPow(exp, mod);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CBigIntModPow512)->Repetitions(5)->MinTime(0.2);

void BM_CBigIntModPowSecret512(benchmark::State& state)
{
    const CInputs& in = Inputs();
    const CBigInt base = CBigInt::FromBytes(in.m_abyBase.data(), 64);
    const CBigInt exp = CBigInt::FromBytes(in.m_abyExp.data(), 64);
    const CBigInt mod = CBigInt::FromBytes(in.m_abyMod.data(), 64);
    for (auto _ : state) {
        CBigInt r = base.ModPowSecret(exp, mod);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CBigIntModPowSecret512)->Repetitions(5)->MinTime(0.2);

void BM_CBigIntModPowBarrett512(benchmark::State& state)
{
    const CInputs& in = Inputs();
    const CBigInt base = CBigInt::FromBytes(in.m_abyBase.data(), 64);
    const CBigInt exp = CBigInt::FromBytes(in.m_abyExp.data(), 64);
    const CBigInt mod = CBigInt::FromBytes(in.m_abyMod.data(), 64);
    for (auto _ : state) {
        CBigInt r = base.ModPowBarrett(exp, mod);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CBigIntModPowBarrett512)->Repetitions(5)->MinTime(0.2);

void BM_GmpPowm512(benchmark::State& state)
{
    const CInputs& in = Inputs();
    mpz_t base, exp, mod, r;
    mpz_inits(base, exp, mod, r, nullptr);
    mpz_import(base, 64, 1, 1, 1, 0, in.m_abyBase.data());
    mpz_import(exp, 64, 1, 1, 1, 0, in.m_abyExp.data());
    mpz_import(mod, 64, 1, 1, 1, 0, in.m_abyMod.data());
    for (auto _ : state) {
        mpz_powm(r, base, exp, mod);
        benchmark::DoNotOptimize(r);
    }
    mpz_clears(base, exp, mod, r, nullptr);
}
BENCHMARK(BM_GmpPowm512)->Repetitions(5)->MinTime(0.2);

// Console output as usual, and the best per-iteration CPU time of each kept for the ratio
// (CPU time, so that other load on the machine does not skew it).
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

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto ours = reporter.m_times.find("BM_CBigIntModPow512");
    const auto gmp = reporter.m_times.find("BM_GmpPowm512");
    if (ours != reporter.m_times.end() && gmp != reporter.m_times.end() && gmp->second > 0)
        std::printf("ModPow 512/512 bits: CBigInt / GMP = %.2f (goal: at most 1.0)\n", ours->second / gmp->second);
    return 0;
}
