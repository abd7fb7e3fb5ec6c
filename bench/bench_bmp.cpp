// Reading a finger-sized BMP against just reading its bytes, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "imaging/BmpFile.h"

namespace {

// Times ReadImageFile on three BMP files of equal pixel size and sets each result against a plain
// fread of the same file. main first writes the files to a temporary directory: an 8-bit grey one
// through SaveGrayBmp, a copy of it with an altered palette, and a 24-bit one built by hand. Both
// benchmarks are registered per file under names ending in the file's label. RatioReporter stores
// the times under those names, and main looks them up to print the ratios before deleting the
// files.
constexpr int kWidth = 256;
constexpr int kHeight = 360;

// Writes the lowest byte first, whatever the host's byte order: 360 (0x168) becomes 68 01 00 00.
void Put32(std::vector<unsigned char>& v, size_t nAt, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        v[nAt + i] = static_cast<unsigned char>(n >> (8 * i));
}

// A colour file as an image editor would write it: 40-byte header, rows of
// blue, green, red.
std::vector<unsigned char> Make24Bit()
{
    // 14 bytes of file header plus the 40-byte info header; fields not set below stay zero.
    std::vector<unsigned char> v(54, 0);
    v[0] = 'B';
    v[1] = 'M';
    Put32(v, 10, 54);
    Put32(v, 14, 40);
    Put32(v, 18, kWidth);
    Put32(v, 22, kHeight);
    v[26] = 1;
    v[28] = 24;
    // BMP rows are padded to a multiple of four bytes. 256 * 3 = 768 already is one, so none is
    // added; a width such as 255 would need padding here.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            v.insert(v.end(), {static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                               static_cast<unsigned char>(x ^ y)});
    return v;
}

// An 8-bit file whose palette is not plain grey, so every index is looked up.
std::vector<unsigned char> Make8BitColour(const std::vector<unsigned char>& vGrey)
{
    std::vector<unsigned char> v = vGrey;
    // Palette entries start at byte 54, four bytes each: blue, green, red, reserved. Entry 100
    // gets blue 155 and red 50 and keeps its green. vGrey must already hold the headers and all
    // 256 entries, 1,078 bytes.
    for (int i = 0; i < 256; ++i) {
        v[54 + 4 * i] = static_cast<unsigned char>(255 - i);
        v[54 + 4 * i + 2] = static_cast<unsigned char>(i / 2);
    }
    return v;
}

std::vector<unsigned char> Slurp(const std::string& s)
{
    std::vector<unsigned char> v;
    FILE* f = fopen(s.c_str(), "rb");
    if (!f)
        return v;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    v.resize(n > 0 ? size_t(n) : 0);
    v.resize(fread(v.data(), 1, v.size(), f));
    fclose(f);
    return v;
}

// Stops the program on failure, as timings of a missing or cut file would mean nothing.
void WriteFile(const std::string& s, const std::vector<unsigned char>& v)
{
    FILE* f = fopen(s.c_str(), "wb");
    if (!f || fwrite(v.data(), 1, v.size(), f) != v.size())
        abort();
    fclose(f);
}

// The reference: open, size, one uncleared block, one read, close.
void BM_ReadBytes(benchmark::State& state, std::string strPath)
{
    for (auto _ : state) {
        FILE* f = fopen(strPath.c_str(), "rb");
        if (!f) {
            state.SkipWithError("open failed");
            break;
        }
        fseek(f, 0, SEEK_END);
        const long n = ftell(f);
        fseek(f, 0, SEEK_SET);
        std::unique_ptr<unsigned char[]> p(new unsigned char[size_t(n)]);
        if (fread(p.get(), 1, size_t(n), f) != size_t(n))
            state.SkipWithError("short read");
        fclose(f);
        benchmark::DoNotOptimize(p.get());
    }
}

void BM_ReadImageFile(benchmark::State& state, std::string strPath)
{
    for (auto _ : state) {
        // Declared inside the loop, so each pass starts with an empty pointer and freeing the
        // image is timed too, like the buffer in BM_ReadBytes.
        std::unique_ptr<unsigned char[]> pImage;
        int w = 0;
        int h = 0;
        if (ReadImageFile(strPath.c_str(), pImage, w, h) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(pImage.get());
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& vRuns) override
    {
        for (const Run& r : vRuns)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_mapTimes[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(vRuns);
    }
    std::map<std::string, std::pair<double, double>> m_mapTimes;   // real, CPU
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    char szDir[] = "/tmp/bench_bmpXXXXXX";
    if (!mkdtemp(szDir))
        return 1;
    const std::string strDir = szDir;
    const std::string strGrey = strDir + "/grey8.bmp";
    const std::string strColour8 = strDir + "/colour8.bmp";
    const std::string strColour24 = strDir + "/colour24.bmp";

    std::vector<unsigned char> vPixels(size_t(kWidth) * kHeight);
    // 7 * 256 is a multiple of 256, so each row repeats the previous one, one higher modulo 256:
    // row 0 starts 0, 7, 14 and row 1 starts 1, 8, 15.
    for (size_t i = 0; i < vPixels.size(); ++i)
        vPixels[i] = static_cast<unsigned char>(i * 7 + i / kWidth);
    // Success is 1 here but 0 for ReadImageFile.
    if (SaveGrayBmp(strGrey.c_str(), kWidth, kHeight, vPixels.data()) != 1)
        return 1;
    WriteFile(strColour8, Make8BitColour(Slurp(strGrey)));
    WriteFile(strColour24, Make24Bit());

    const struct { const char* pszName; std::string strPath; } kFiles[] = {
        {"8bit_grey", strGrey}, {"8bit_colour_palette", strColour8}, {"24bit", strColour24}};
    for (const auto& f : kFiles) {
        benchmark::RegisterBenchmark((std::string("ReadBytes/") + f.pszName).c_str(), BM_ReadBytes,
                                     f.strPath);
        benchmark::RegisterBenchmark((std::string("ReadImageFile/") + f.pszName).c_str(),
                                     BM_ReadImageFile, f.strPath);
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Other work on a shared machine stretches wall time; CPU time is steadier.
    printf("\nReadImageFile / reading the file's bytes (goal: at most 3x)\n");
    printf("  %-22s %26s %26s\n", "", "wall time", "CPU time");
    for (const auto& f : kFiles) {
        // Exact names work because no iteration count or manual time is set that would extend
        // them. A pair with a filtered or failed half gets no row.
        const auto itRead = reporter.m_mapTimes.find(std::string("ReadBytes/") + f.pszName);
        const auto itImage = reporter.m_mapTimes.find(std::string("ReadImageFile/") + f.pszName);
        if (itRead == reporter.m_mapTimes.end() || itImage == reporter.m_mapTimes.end())
            continue;
        const auto& image = itImage->second;
        const auto& read = itRead->second;
        // Times are in nanoseconds, the library's default unit, so dividing by 1e3 gives the
        // microseconds shown.
        printf("  %-22s %6.1f/%6.1f us = %5.2fx %6.1f/%6.1f us = %5.2fx\n", f.pszName,
               image.first / 1e3, read.first / 1e3, image.first / read.first, image.second / 1e3,
               read.second / 1e3, image.second / read.second);
    }

    // rmdir removes only an empty directory, so the files go first.
    for (const auto& f : kFiles)
        unlink(f.strPath.c_str());
    rmdir(strDir.c_str());
    benchmark::Shutdown();
    return 0;
}
