#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "imaging/BmpFile.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Put16(Bytes& v, size_t nAt, uint32_t n)
{
    v[nAt] = static_cast<unsigned char>(n);
    v[nAt + 1] = static_cast<unsigned char>(n >> 8);
}

void Put32(Bytes& v, size_t nAt, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        v[nAt + i] = static_cast<unsigned char>(n >> (8 * i));
}

uint32_t Get32(const Bytes& v, size_t nAt)
{
    return v[nAt] | (v[nAt + 1] << 8) | (v[nAt + 2] << 16) | (uint32_t{v[nAt + 3]} << 24);
}

struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// A BMP file built field by field. Rows are given top first as palette
// indices (1, 4, 8 bits) or colours (24 bits) and packed as the format wants.
struct Fixture {
    int32_t nWidth = 0;
    int32_t nHeight = 0;   // negative: rows stored top first
    uint16_t nBitCount = 8;
    uint32_t nCompression = 0;
    uint32_t nInfoSize = 40;
    uint32_t nClrUsed = 0;
    int64_t nOffBits = -1;   // -1: right behind the palette
    size_t nGap = 0;         // junk bytes between palette and pixels
    std::vector<Rgb> palette;
    std::vector<std::vector<unsigned>> indexRows;
    std::vector<std::vector<Rgb>> colourRows;

    // nInfoSize 12 is the OS/2 core header: 16-bit sizes, no compression or
    // colour count, palette entries of 3 bytes. Other sizes below 40 hold
    // the fields of the 40-byte header that fit.
    Bytes Build() const
    {
        const bool bCore = nInfoSize == 12;
        Bytes v(14 + nInfoSize, 0);
        v[0] = 'B';
        v[1] = 'M';
        Put32(v, 14, nInfoSize);
        if (bCore) {
            Put16(v, 18, static_cast<uint32_t>(nWidth));
            Put16(v, 20, static_cast<uint32_t>(nHeight));
            Put16(v, 22, 1);
            Put16(v, 24, nBitCount);
        } else {
            const auto fits = [&](size_t nEnd) { return nEnd <= v.size(); };
            if (fits(22)) Put32(v, 18, static_cast<uint32_t>(nWidth));
            if (fits(26)) Put32(v, 22, static_cast<uint32_t>(nHeight));
            if (fits(28)) Put16(v, 26, 1);
            if (fits(30)) Put16(v, 28, nBitCount);
            if (fits(34)) Put32(v, 30, nCompression);
            if (fits(50)) Put32(v, 46, nClrUsed);
        }
        // The larger headers' extra fields must not be taken for palette.
        for (size_t i = 54; i < v.size(); ++i)
            v[i] = 0xEE;
        for (const Rgb& c : palette) {
            v.insert(v.end(), {c.b, c.g, c.r});
            if (!bCore)
                v.push_back(0);
        }
        v.insert(v.end(), nGap, 0xCD);
        Put32(v, 10, static_cast<uint32_t>(nOffBits >= 0 ? nOffBits : int64_t(v.size())));

        const size_t nRows = nBitCount == 24 ? colourRows.size() : indexRows.size();
        for (size_t k = 0; k < nRows; ++k) {
            const size_t nRow = nHeight < 0 ? k : nRows - 1 - k;
            Bytes row;
            if (nBitCount == 24) {
                for (const Rgb& c : colourRows[nRow])
                    row.insert(row.end(), {c.b, c.g, c.r});
            } else {
                const auto& idx = indexRows[nRow];
                row.assign((idx.size() * nBitCount + 7) / 8, 0);
                for (size_t x = 0; x < idx.size(); ++x) {
                    const size_t nBit = x * nBitCount;
                    row[nBit / 8] |= idx[x] << (8 - nBitCount - nBit % 8);
                }
            }
            row.resize((row.size() + 3) / 4 * 4, 0);
            v.insert(v.end(), row.begin(), row.end());
        }
        return v;
    }
};

Rgb Grey(unsigned char n)
{
    return {n, n, n};
}

// The grey weights written out as plainly as possible.
unsigned char Weighted(const Rgb& c)
{
    return static_cast<unsigned char>(0.29893602129378 * c.r + 0.58704307445112 * c.g +
                                      0.1140209042551 * c.b + 0.5);
}

class Bmp : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strTemplate = ::testing::TempDir() + "bmpXXXXXX";
        ASSERT_NE(mkdtemp(&strTemplate[0]), nullptr);
        m_strDir = strTemplate;
    }

    void TearDown() override
    {
        for (const std::string& s : m_vstrFiles)
            std::remove(s.c_str());
        rmdir(m_strDir.c_str());
    }

    std::string Path(const std::string& strName)
    {
        m_vstrFiles.push_back(m_strDir + "/" + strName);
        return m_vstrFiles.back();
    }

    std::string Write(const Bytes& v, const std::string& strName = "f.bmp")
    {
        const std::string s = Path(strName);
        FILE* f = fopen(s.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            if (!v.empty()) {
                EXPECT_EQ(fwrite(v.data(), 1, v.size(), f), v.size());
            }
            fclose(f);
        }
        return s;
    }

    static Bytes Slurp(const std::string& s)
    {
        Bytes v;
        if (FILE* f = fopen(s.c_str(), "rb")) {
            int c;
            while ((c = fgetc(f)) != EOF)
                v.push_back(static_cast<unsigned char>(c));
            fclose(f);
        }
        return v;
    }

    // Reads the file both ways, checks that the grey reader gives what the
    // colour reader and the grey conversion give, and returns the colours.
    std::vector<Rgb> ReadBoth(const std::string& s, int nWidth, int nHeight)
    {
        CBmpFile bmp;
        int w = -1;
        int h = -1;
        auto pRgb = bmp.LoadBmpRgb(s.c_str(), &w, &h);
        EXPECT_STREQ(bmp.GetError(), "OK");
        EXPECT_EQ(w, nWidth);
        EXPECT_EQ(h, nHeight);
        std::vector<Rgb> colours;
        if (!pRgb || w != nWidth || h != nHeight)
            return colours;
        const size_t n = size_t(w) * h;
        Bytes bgr(n * 3);
        for (size_t i = 0; i < n; ++i) {
            colours.push_back({pRgb[3 * i], pRgb[3 * i + 1], pRgb[3 * i + 2]});
            bgr[3 * i] = pRgb[3 * i + 2];
            bgr[3 * i + 1] = pRgb[3 * i + 1];
            bgr[3 * i + 2] = pRgb[3 * i];
        }
        Bytes ref(n);
        EXPECT_EQ(RgbToGray(bgr.data(), h, w, ref.data()), 0);

        std::unique_ptr<unsigned char[]> pGray;
        int gw = -1;
        int gh = -1;
        EXPECT_EQ(ReadImageFile(s.c_str(), pGray, gw, gh), 0);
        EXPECT_EQ(gw, w);
        EXPECT_EQ(gh, h);
        if (pGray) {
            EXPECT_EQ(Bytes(pGray.get(), pGray.get() + n), ref);
        }
        return colours;
    }

    std::string m_strDir;
    std::vector<std::string> m_vstrFiles;
};

Bytes Pattern(size_t n, unsigned nSeed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        nSeed = nSeed * 1103515245u + 12345u;
        v[i] = static_cast<unsigned char>(nSeed >> 16);
    }
    return v;
}

// -------------------------------------------------------------- writer

TEST_F(Bmp, SaveThenReadGivesSamePixels)
{
    const struct { int w, h; } kSizes[] = {{1, 1}, {3, 2}, {4, 4}, {5, 3}, {6, 1}, {242, 266}};
    for (const auto& sz : kSizes) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        const Bytes pixels = Pattern(size_t(sz.w) * sz.h, sz.w * 31 + sz.h);
        const std::string s = Path("rt.bmp");
        ASSERT_EQ(SaveGrayBmp(s.c_str(), sz.w, sz.h, pixels.data()), 1);
        const Bytes file = Slurp(s);
        EXPECT_EQ(file.size(), 1078u + size_t((sz.w + 3) / 4 * 4) * sz.h);
        // Other readers refuse a file whose size field is not its length.
        EXPECT_EQ(Get32(file, 2), file.size());

        std::unique_ptr<unsigned char[]> pImage;
        int w = 0;
        int h = 0;
        ASSERT_EQ(ReadImageFile(s.c_str(), pImage, w, h), 0);
        ASSERT_EQ(w, sz.w);
        ASSERT_EQ(h, sz.h);
        EXPECT_EQ(Bytes(pImage.get(), pImage.get() + pixels.size()), pixels);
    }
}

TEST_F(Bmp, WriterLayout242x266)
{
    const int w = 242;
    const int h = 266;
    const Bytes pixels = Pattern(size_t(w) * h, 7);
    const std::string s = Path("layout.bmp");
    ASSERT_EQ(SaveGrayBmp(s.c_str(), w, h, pixels.data()), 1);
    const Bytes v = Slurp(s);
    ASSERT_EQ(v.size(), 65982u);

    EXPECT_EQ(v[0], 'B');
    EXPECT_EQ(v[1], 'M');
    const struct { size_t nAt; uint32_t nValue; } kFields[] = {
        {2, 65982}, {6, 0}, {10, 1078}, {14, 40}, {18, 242}, {22, 266}, {26, 1 | (8 << 16)},
        {30, 0}, {34, 0}, {38, 0}, {42, 0}, {46, 0}, {50, 0},
    };
    for (const auto& f : kFields)
        EXPECT_EQ(Get32(v, f.nAt), f.nValue) << "offset " << f.nAt;
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(Get32(v, 54 + 4 * i), i | (i << 8) | (i << 16)) << "palette " << i;

    // Bottom row first, 244-byte rows ending in two zero bytes.
    for (int k = 0; k < h; ++k) {
        const size_t nAt = 1078 + size_t(k) * 244;
        const unsigned char* pRow = pixels.data() + size_t(h - 1 - k) * w;
        ASSERT_EQ(Bytes(v.begin() + nAt, v.begin() + nAt + w), Bytes(pRow, pRow + w)) << k;
        ASSERT_EQ(v[nAt + 242], 0);
        ASSERT_EQ(v[nAt + 243], 0);
    }
}

TEST_F(Bmp, WriterReportsFailures)
{
    const unsigned char abyPixels[16 * 16] = {};
    // Short writes and the failing final flush on a full disk.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(SaveGrayBmp("/dev/full", 16, 16, abyPixels), 0);
        EXPECT_EQ(SaveGrayBmp("/dev/full", 1, 1, abyPixels), 0);
    }
    EXPECT_EQ(SaveGrayBmp((m_strDir + "/missing/x.bmp").c_str(), 1, 1, abyPixels), 0);
    EXPECT_EQ(SaveGrayBmp(m_strDir.c_str(), 1, 1, abyPixels), 0);
    EXPECT_EQ(SaveGrayBmp(nullptr, 1, 1, abyPixels), 0);

    // Sizes that cannot describe a buffer are refused before the file is made.
    const std::string s = Path("bad.bmp");
    EXPECT_EQ(SaveGrayBmp(s.c_str(), -1, 4, abyPixels), 0);
    EXPECT_EQ(SaveGrayBmp(s.c_str(), 4, -1, abyPixels), 0);
    EXPECT_EQ(SaveGrayBmp(s.c_str(), 4, 4, nullptr), 0);
    EXPECT_NE(access(s.c_str(), F_OK), 0);
}

TEST_F(Bmp, WriterEmptyImageIsHeaderOnly)
{
    // The dialog saves its 0 x 0 image before any was loaded.
    const std::string s = Path("empty.bmp");
    ASSERT_EQ(SaveGrayBmp(s.c_str(), 0, 0, nullptr), 1);
    EXPECT_EQ(Slurp(s).size(), 1078u);
    EXPECT_EQ(Get32(Slurp(s), 2), 1078u);
}

// -------------------------------------------------------------- reader

TEST_F(Bmp, ReadsPalettedDepths)
{
    const std::vector<Rgb> kColours = {{10, 20, 30}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                      {255, 255, 255}, {0, 0, 0}, {1, 2, 3}, {200, 100, 50}};
    std::vector<Rgb> kFull;
    std::vector<Rgb> kGreys;
    for (int i = 0; i < 256; ++i) {
        kFull.push_back({static_cast<unsigned char>(i), static_cast<unsigned char>(i * 7),
                         static_cast<unsigned char>(255 - i)});
        kGreys.push_back(Grey(static_cast<unsigned char>(i)));
    }
    struct Case {
        const char* pszName;
        uint16_t nBits;
        std::vector<Rgb> palette;
        std::vector<std::vector<unsigned>> rows;
    };
    const Case kCases[] = {
        // Bit 7 is the left pixel; 10 pixels take 2 bytes plus 2 of padding.
        {"1-bit", 1, {Grey(0), Grey(255)},
         {{1, 0, 0, 0, 0, 0, 0, 1, 1, 0}, {0, 1, 1, 1, 1, 1, 1, 0, 0, 1}}},
        {"1-bit, 33 wide", 1, {{9, 9, 9}, {7, 8, 9}},
         {std::vector<unsigned>(33, 1), std::vector<unsigned>(33, 0)}},
        {"4-bit", 4, kColours, {{0, 1, 2}, {3, 4, 5}, {6, 7, 0}}},
        {"4-bit, 9 wide", 4, kColours, {{7, 6, 5, 4, 3, 2, 1, 0, 7}}},
        {"8-bit colours", 8, kColours, {{0, 1, 2, 3, 4}, {5, 6, 7, 0, 1}}},
        {"8-bit, 256 colours", 8, kFull, {{0, 17, 128, 254, 255}, {5, 6, 7, 200, 1}}},
        {"8-bit, grey", 8, kGreys, {{0, 17, 128, 254, 255}, {5, 6, 7, 200, 1}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszName);
        Fixture fx;
        fx.nBitCount = c.nBits;
        fx.nClrUsed = static_cast<uint32_t>(c.palette.size());
        fx.palette = c.palette;
        fx.indexRows = c.rows;
        fx.nWidth = static_cast<int32_t>(c.rows[0].size());
        fx.nHeight = static_cast<int32_t>(c.rows.size());
        const std::vector<Rgb> got = ReadBoth(Write(fx.Build()), fx.nWidth, fx.nHeight);
        std::vector<Rgb> want;
        for (const auto& row : c.rows)
            for (unsigned i : row)
                want.push_back(c.palette[i]);
        EXPECT_EQ(got, want);
    }
}

TEST_F(Bmp, ReadsTwentyFourBitAndWeighsGrey)
{
    Fixture fx;
    fx.nBitCount = 24;
    fx.nWidth = 3;   // 9 bytes a row, 3 of padding
    fx.nHeight = 2;
    fx.colourRows = {{{255, 0, 0}, {255, 255, 255}, {0, 0, 0}},
                     {{0, 255, 0}, {0, 0, 255}, {128, 64, 32}}};
    const std::string s = Write(fx.Build());
    const std::vector<Rgb> got = ReadBoth(s, 3, 2);
    EXPECT_EQ(got, (std::vector<Rgb>{{255, 0, 0}, {255, 255, 255}, {0, 0, 0},
                                     {0, 255, 0}, {0, 0, 255}, {128, 64, 32}}));

    std::unique_ptr<unsigned char[]> pGray;
    int w = 0;
    int h = 0;
    ASSERT_EQ(ReadImageFile(s.c_str(), pGray, w, h), 0);
    EXPECT_EQ(Bytes(pGray.get(), pGray.get() + 6),
              (Bytes{76, 255, 0, 150, 29, Weighted({128, 64, 32})}));
}

TEST_F(Bmp, HeaderSizesAndRowOrders)
{
    // The same image in every supported arrangement.
    const std::vector<std::vector<unsigned>> rows = {{0, 1, 2}, {3, 0, 1}, {2, 3, 3}, {1, 1, 0}};
    const std::vector<Rgb> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
    std::vector<Rgb> want;
    for (const auto& row : rows)
        for (unsigned i : row)
            want.push_back(palette[i]);

    const struct { const char* pszName; uint32_t nInfoSize; bool bTopDown; size_t nGap; uint16_t nBits; }
        kCases[] = {
            {"40, bottom-up", 40, false, 0, 8},
            {"40, top-down", 40, true, 0, 8},
            {"V4 (108)", 108, false, 0, 8},
            {"V5 (124)", 124, false, 0, 8},
            {"V5, top-down, 4-bit", 124, true, 0, 4},
            {"V5, gap before pixels", 124, false, 6, 8},
            {"V5, 24-bit", 124, false, 0, 24},
            {"40, top-down, 24-bit", 40, true, 0, 24},
            {"V2 (52)", 52, false, 0, 8},
            {"V3 (56)", 56, false, 0, 8},
            {"OS/2 2.x (64)", 64, false, 0, 8},
        };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszName);
        Fixture fx;
        fx.nInfoSize = c.nInfoSize;
        fx.nBitCount = c.nBits;
        fx.nGap = c.nGap;
        fx.nWidth = 3;
        fx.nHeight = c.bTopDown ? -4 : 4;
        if (c.nBits == 24) {
            for (const auto& row : rows) {
                fx.colourRows.emplace_back();
                for (unsigned i : row)
                    fx.colourRows.back().push_back(palette[i]);
            }
        } else {
            fx.palette = palette;
            fx.nClrUsed = 4;
            fx.indexRows = rows;
        }
        EXPECT_EQ(ReadBoth(Write(fx.Build()), 3, 4), want);
    }
}

// OS/2 core files carry no compression field (they are never compressed)
// and 3-byte palette entries; colours that differ in every channel show an
// entry read at the wrong stride.
TEST_F(Bmp, ReadsOs2CoreHeader)
{
    std::vector<Rgb> kColours;
    for (int i = 0; i < 256; ++i)
        kColours.push_back({static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
                            static_cast<unsigned char>(i * 5)});
    struct Case {
        const char* pszName;
        uint16_t nBits;
        size_t nGap;
        std::vector<std::vector<unsigned>> rows;
    };
    const Case kCases[] = {
        {"8-bit", 8, 0, {{0, 1, 2, 3, 4}, {255, 254, 128, 77, 9}, {200, 100, 50, 25, 12}}},
        {"8-bit, gap before pixels", 8, 5, {{3, 250, 7}, {1, 0, 128}}},
        {"4-bit", 4, 0, {{0, 15, 7, 8, 1, 14, 2}, {3, 4, 5, 6, 9, 10, 11}}},
        {"1-bit, 10 wide", 1, 0, {{1, 0, 0, 1, 1, 1, 0, 1, 0, 1}, {0, 1, 1, 0, 0, 0, 1, 0, 1, 0}}},
        {"24-bit", 24, 0, {{0, 1, 2}, {3, 4, 5}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszName);
        Fixture fx;
        fx.nInfoSize = 12;
        fx.nBitCount = c.nBits;
        fx.nGap = c.nGap;
        fx.nWidth = static_cast<int32_t>(c.rows[0].size());
        fx.nHeight = static_cast<int32_t>(c.rows.size());
        std::vector<Rgb> want;
        for (const auto& row : c.rows)
            for (unsigned i : row)
                want.push_back(kColours[i]);
        if (c.nBits == 24) {
            for (const auto& row : c.rows) {
                fx.colourRows.emplace_back();
                for (unsigned i : row)
                    fx.colourRows.back().push_back(kColours[i]);
            }
        } else {
            // Core files carry a full palette: 2^bits entries.
            fx.palette.assign(kColours.begin(), kColours.begin() + (1 << c.nBits));
            fx.indexRows = c.rows;
        }
        EXPECT_EQ(ReadBoth(Write(fx.Build()), fx.nWidth, fx.nHeight), want);
    }
}

Fixture Small8Bit()
{
    Fixture fx;
    fx.nWidth = 5;   // 3 bytes of padding a row
    fx.nHeight = 2;
    fx.nBitCount = 8;
    for (int i = 0; i < 256; ++i)
        fx.palette.push_back(Grey(static_cast<unsigned char>(i)));
    fx.indexRows = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
    return fx;
}

Fixture Small24Bit(int32_t nWidth)
{
    Fixture fx;
    fx.nWidth = nWidth;
    fx.nHeight = 2;
    fx.nBitCount = 24;
    fx.colourRows.assign(2, std::vector<Rgb>(size_t(nWidth), Rgb{200, 200, 200}));
    return fx;
}

Bytes Cut(Bytes v, size_t nDrop)
{
    v.resize(v.size() - nDrop);
    return v;
}

Bytes Patched32(Bytes v, size_t nAt, uint32_t n)
{
    Put32(v, nAt, n);
    return v;
}

Bytes Patched16(Bytes v, size_t nAt, uint32_t n)
{
    Put16(v, nAt, n);
    return v;
}

TEST_F(Bmp, StatusTexts)
{
    const Bytes k8 = Small8Bit().Build();   // pixels at 1078, rows of 8 bytes
    const Bytes kCore = [] {
        Fixture fx = Small8Bit();
        fx.nInfoSize = 12;
        return fx.Build();   // pixels at 794
    }();
    const auto WithFixture = [](std::function<void(Fixture&)> fn) {
        Fixture fx = Small8Bit();
        fn(fx);
        return fx.Build();
    };
    const struct Case {
        const char* pszName;
        Bytes file;
        const char* pszStatus;
    } kCases[] = {
        {"empty file", {}, "Not a valid BMP File"},
        {"B alone", {'B'}, "Not a valid BMP File"},
        {"second byte not M", {'B', 'A', 0, 0, 0, 0}, "Not a valid BMP File"},
        {"header cut short", Bytes(k8.begin(), k8.begin() + 30), "Read Error!"},
        {"run-length", Patched32(k8, 30, 1), "This is a compressed file."},
        {"bit fields", Patched32(k8, 30, 3), "This is a compressed file."},
        {"palette of 2^30", Patched32(k8, 46, 1u << 30), "Out of memory"},
        {"palette cut short", Bytes(k8.begin(), k8.begin() + 500), "Read Error!"},
        {"pixels inside the header", Patched32(k8, 10, 50), "Corrupt palette"},
        {"pixels inside the palette", Patched32(k8, 10, 1000), "Corrupt palette"},
        {"pixel bytes cut short", Cut(k8, 6), "Read Error"},
        {"last padding byte missing", Cut(k8, 1), "Read Error!"},
        {"pixels past the end", Patched32(k8, 10, 5000), "Read Error"},
        {"24-bit, padding missing", Cut(Small24Bit(3).Build(), 1), "Read Error!"},
        {"24-bit, no pixel bytes at all", Patched32(Small24Bit(4).Build(), 10, 4000), "Read Error"},
        // Header sizes of no BMP version; the 40-byte fields must not be read.
        {"header size 0", Patched32(k8, 14, 0), "Unknown BMP header size"},
        {"header size 16", Patched32(k8, 14, 16), "Unknown BMP header size"},
        {"header size 20", WithFixture([](Fixture& fx) { fx.nInfoSize = 20; fx.nCompression = 1; }),
         "Unknown BMP header size"},
        {"header size 41", Patched32(k8, 14, 41), "Unknown BMP header size"},
        {"header size 100", Patched32(k8, 14, 100), "Unknown BMP header size"},
        {"header size 125", Patched32(k8, 14, 125), "Unknown BMP header size"},
        {"core, header cut short", Bytes(kCore.begin(), kCore.begin() + 24), "Read Error!"},
        {"core, palette cut short", Bytes(kCore.begin(), kCore.begin() + 500), "Read Error!"},
        {"core, pixels inside the palette", Patched32(kCore, 10, 700), "Corrupt palette"},
        {"core, pixel bytes cut short", Cut(kCore, 6), "Read Error"},
        {"core, 16 bits", Patched16(kCore, 24, 16), "Unsupported bit count"},
        {"core, width 0", Patched16(kCore, 18, 0), "Invalid image size"},
        {"core, height 0", Patched16(kCore, 20, 0), "Invalid image size"},
        {"core, 3000 x 3000", Patched16(Patched16(kCore, 18, 3000), 20, 3000), "Image too large"},
        {"16 bits", Patched16(k8, 28, 16), "Unsupported bit count"},
        {"32 bits", Patched16(k8, 28, 32), "Unsupported bit count"},
        {"2 bits", Patched16(k8, 28, 2), "Unsupported bit count"},
        {"0 bits", Patched16(k8, 28, 0), "Unsupported bit count"},
        {"width 0", Patched32(k8, 18, 0), "Invalid image size"},
        {"width -5", Patched32(k8, 18, uint32_t(-5)), "Invalid image size"},
        {"height 0", Patched32(k8, 22, 0), "Invalid image size"},
        {"height -2^31", Patched32(k8, 22, 0x80000000u), "Invalid image size"},
        {"3000 x 3000", Patched32(Patched32(k8, 18, 3000), 22, 3000), "Image too large"},
        {"2^31-1 x 2^31-1", Patched32(Patched32(k8, 18, 0x7FFFFFFF), 22, 0x7FFFFFFF),
         "Image too large"},
        {"pixels 4 GiB in", Patched32(k8, 10, 0xFFFFFFF0u), "Image too large"},
        {"palette 4 GiB in", Patched32(k8, 14, 0xFFFFFF00u), "Unknown BMP header size"},
        {"index beyond 8-bit palette",
         WithFixture([](Fixture& fx) { fx.palette.resize(10); fx.nClrUsed = 10; }),
         "Palette index out of range"},
        {"index beyond 1-bit palette", WithFixture([](Fixture& fx) {
             fx.nBitCount = 1;
             fx.palette.resize(1);
             fx.nClrUsed = 1;
             fx.indexRows = {{0, 0, 0, 0, 0}, {0, 0, 1, 0, 0}};
         }),
         "Palette index out of range"},
        {"index beyond 4-bit palette", WithFixture([](Fixture& fx) {
             fx.nBitCount = 4;
             fx.palette.resize(10);
             fx.nClrUsed = 10;
         }),
         "Palette index out of range"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszName);
        const std::string s = Write(c.file);
        CBmpFile bmp;
        int w = -1;
        int h = -1;
        EXPECT_EQ(bmp.LoadBmpRgb(s.c_str(), &w, &h), nullptr);
        EXPECT_STREQ(bmp.GetError(), c.pszStatus);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);

        // The in-memory reader judges the same bytes the same way.
        CBmpFile mem;
        EXPECT_EQ(mem.LoadBmpGray(c.file.data(), c.file.size(), &w, &h), nullptr);
        EXPECT_STREQ(mem.GetError(), c.pszStatus);

        std::unique_ptr<unsigned char[]> pImage;
        EXPECT_EQ(ReadImageFile(s.c_str(), pImage, w, h), 1);
        EXPECT_EQ(pImage, nullptr);
    }
}

TEST_F(Bmp, CannotOpen)
{
    const std::string s = m_strDir + "/absent.bmp";
    CBmpFile bmp;
    int w = 0;
    int h = 0;
    EXPECT_EQ(bmp.LoadBmpRgb(s.c_str(), &w, &h), nullptr);
    EXPECT_EQ(std::string(bmp.GetError()), "Can't open file for reading :\n" + s);

    // The text is cut at 255 characters, not overrun.
    const std::string strLong = m_strDir + "/" + std::string(240, 'x') + ".bmp";
    EXPECT_EQ(bmp.LoadBmpRgb(strLong.c_str(), &w, &h), nullptr);
    EXPECT_EQ(std::string(bmp.GetError()),
              ("Can't open file for reading :\n" + strLong).substr(0, 255));
}

TEST_F(Bmp, ShortTwentyFourBitFileReadsRestAsBlack)
{
    // Rows of 4 pixels need no padding, so a cut inside the pixels is no error.
    const Bytes full = Small24Bit(4).Build();
    const std::string s = Write(Cut(full, 8));   // top row: 1 whole pixel and a third
    std::vector<Rgb> want(8, Rgb{200, 200, 200});
    for (int x = 1; x < 4; ++x)
        want[x] = Rgb{0, 0, 0};
    EXPECT_EQ(ReadBoth(s, 4, 2), want);
}

TEST_F(Bmp, EveryPrefixIsHandled)
{
    // Cut at every length, in exactly sized buffers so that a read past the
    // data trips the address sanitizer.
    Fixture fx1 = Small8Bit();
    fx1.nBitCount = 1;
    fx1.palette.resize(2);
    fx1.indexRows = {{1, 0, 1, 0, 1}, {0, 1, 0, 1, 0}};
    Fixture fx5 = Small8Bit();
    fx5.nInfoSize = 124;
    fx5.nHeight = -2;
    // OS/2 core files, the 1-bit one shorter than a 40-byte header alone.
    Fixture fxCore8 = Small8Bit();
    fxCore8.nInfoSize = 12;
    Fixture fxCore1 = fx1;
    fxCore1.nInfoSize = 12;
    const Bytes kFiles[] = {Small8Bit().Build(), fx1.Build(), fx5.Build(),
                            Small24Bit(3).Build(), Small24Bit(4).Build(),
                            fxCore8.Build(), fxCore1.Build()};
    for (const Bytes& full : kFiles) {
        for (size_t n = 0; n <= full.size(); ++n) {
            std::unique_ptr<unsigned char[]> pCopy(new unsigned char[n ? n : 1]);
            memcpy(pCopy.get(), full.data(), n);
            std::unique_ptr<unsigned char[]> pImage;
            int w = 0;
            int h = 0;
            const int nResult = ReadImageMemory(pCopy.get(), n, pImage, w, h);
            if (n == full.size()) {
                EXPECT_EQ(nResult, 0);
            }
            if (nResult == 0) {
                ASSERT_TRUE(pImage && w > 0 && h > 0) << n;
            }
        }
    }
}

// -------------------------------------------------------------- names and grey

TEST(BmpNames, ImageFileType)
{
    const struct { const char* pszName; int nType; } kCases[] = {
        {"a.bmp", IMAGE_FILE_BMP}, {"a.Bmp", IMAGE_FILE_BMP}, {"/x/y/FINGER.BMP", IMAGE_FILE_BMP},
        {".bmp", IMAGE_FILE_BMP},  {"a.jpg", IMAGE_FILE_JPG}, {"a.JpG", IMAGE_FILE_JPG},
        {"a.bmpx", IMAGE_FILE_UNKNOWN}, {"a_bmp", IMAGE_FILE_UNKNOWN}, {"bmp", IMAGE_FILE_UNKNOWN},
        {"", IMAGE_FILE_UNKNOWN}, {"a.raw", IMAGE_FILE_UNKNOWN}, {"a.jpeg", IMAGE_FILE_UNKNOWN},
        {"a.b\xc3\xa9p", IMAGE_FILE_UNKNOWN}, {nullptr, IMAGE_FILE_UNKNOWN},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(GetImageFileType(c.pszName), c.nType) << (c.pszName ? c.pszName : "null");
}

TEST_F(Bmp, ReadImageFileGoesByName)
{
    const Bytes v = Small8Bit().Build();
    std::unique_ptr<unsigned char[]> pImage;
    int w = 0;
    int h = 0;
    EXPECT_EQ(ReadImageFile(Write(v, "upper.BMP").c_str(), pImage, w, h), 0);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 2);
    // The same bytes under other names are refused: there is no JPEG reader.
    for (const char* pszName : {"photo.jpg", "image.bmpx", "noext"}) {
        EXPECT_EQ(ReadImageFile(Write(v, pszName).c_str(), pImage, w, h), 1) << pszName;
        EXPECT_EQ(pImage, nullptr);
        EXPECT_EQ(w, 0);
    }
    EXPECT_EQ(ReadImageFile(nullptr, pImage, w, h), 1);
}

TEST(BmpGrey, RgbToGray)
{
    // Stored blue, green, red.
    const unsigned char abyBgr[] = {0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0};
    unsigned char abyGray[5] = {};
    ASSERT_EQ(RgbToGray(abyBgr, 1, 5, abyGray), 0);
    EXPECT_EQ(Bytes(abyGray, abyGray + 5), (Bytes{76, 255, 0, 150, 29}));

    EXPECT_EQ(RgbToGray(nullptr, 1, 1, abyGray), 1);
    EXPECT_EQ(RgbToGray(abyBgr, 1, 1, nullptr), 1);
    EXPECT_EQ(RgbToGray(abyBgr, 0, 1, abyGray), 1);
    EXPECT_EQ(RgbToGray(abyBgr, 1, 0, abyGray), 1);
    EXPECT_EQ(RgbToGray(abyBgr, -1, 1, abyGray), 1);

    // Greys map to themselves: the weights add up to 1.
    Bytes greys;
    for (int i = 0; i < 256; ++i)
        greys.insert(greys.end(), 3, static_cast<unsigned char>(i));
    Bytes gray(256);
    ASSERT_EQ(RgbToGray(greys.data(), 1, 256, gray.data()), 0);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(gray[i], i);
}

TEST(BmpGrey, EveryColourFollowsTheWeights)
{
    // All 2^24 colours in long runs (the vector path), and every 61st colour
    // in runs of 7 (the plain path), against the weights in double precision.
    std::vector<unsigned char> bgr(65536 * 3);
    std::vector<unsigned char> want(65536);
    std::vector<unsigned char> got(65536);
    for (int r = 0; r < 256; ++r) {
        for (int i = 0; i < 65536; ++i) {
            const Rgb c{static_cast<unsigned char>(r), static_cast<unsigned char>(i >> 8),
                        static_cast<unsigned char>(i)};
            bgr[3 * i] = c.b;
            bgr[3 * i + 1] = c.g;
            bgr[3 * i + 2] = c.r;
            want[i] = Weighted(c);
        }
        ASSERT_EQ(RgbToGray(bgr.data(), 1, 65536, got.data()), 0);
        ASSERT_TRUE(got == want) << "red " << r;
        for (size_t i = r % 61; i + 7 <= 65536; i += 61 * 7) {
            ASSERT_EQ(RgbToGray(bgr.data() + 3 * i, 7, 1, got.data()), 0);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + 7, want.begin() + i)) << i;
        }
    }
}

} // namespace
