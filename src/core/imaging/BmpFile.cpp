#include "imaging/BmpFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "util/ByteOrder.h"
#include "util/FileAccess.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

const char kOk[] = "OK";
const char kNotBmp[] = "Not a valid BMP File";
const char kReadError[] = "Read Error!";
const char kCompressed[] = "This is a compressed file.";
const char kOutOfMemory[] = "Out of memory";
const char kCorruptPalette[] = "Corrupt palette";
const char kAllocFailed[] = "Memory alloc Failed";
const char kPixelReadError[] = "Read Error";
const char kUnknownHeader[] = "Unknown BMP header size";
const char kBadBitCount[] = "Unsupported bit count";
const char kBadSize[] = "Invalid image size";
const char kTooLarge[] = "Image too large";
const char kBadIndex[] = "Palette index out of range";

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kCoreHeaderSize = 12;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kFixedHeaderSize = kFileHeaderSize + kInfoHeaderSize;
constexpr size_t kGrayPaletteSize = 256 * 4;
constexpr size_t kGrayPixelOffset = kFixedHeaderSize + kGrayPaletteSize;


// The grey weights in 23-bit fixed point. Over all 2^24 colours the double
// formula never comes closer than 4.5e-6 to a rounding step, far more than
// this form can be off, so both give the same byte for every colour.
constexpr int kGrayShift = 23;
constexpr uint32_t kWeightRed = uint32_t(0.29893602129378 * (1 << kGrayShift) + 0.5);
constexpr uint32_t kWeightGreen = uint32_t(0.58704307445112 * (1 << kGrayShift) + 0.5);
constexpr uint32_t kWeightBlue = uint32_t(0.1140209042551 * (1 << kGrayShift) + 0.5);
constexpr uint32_t kGrayHalf = 1u << (kGrayShift - 1);
static_assert(255u * (kWeightRed + kWeightGreen + kWeightBlue) + kGrayHalf < (1u << 31),
              "the weighted sum fits 32 bits");

inline unsigned char GrayOf(unsigned nRed, unsigned nGreen, unsigned nBlue)
{
    return static_cast<unsigned char>(
        (nRed * kWeightRed + nGreen * kWeightGreen + nBlue * kWeightBlue + kGrayHalf) >>
        kGrayShift);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BMP_HAVE_AVX2 1

// Eight pixels a step: split the 24 bytes into blue, green and red, weigh them
// in 32-bit lanes. Returns the pixels done; the caller does the rest.
__attribute__((target("avx2"))) size_t BgrToGrayAvx2(const unsigned char* pbyBgr,
                                                     unsigned char* pbyGray, size_t nPixels)
{
    const __m128i mBlueLo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i mBlueHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i mGreenLo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i mGreenHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i mRedLo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i mRedHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i vRed = _mm256_set1_epi32(static_cast<int>(kWeightRed));
    const __m256i vGreen = _mm256_set1_epi32(static_cast<int>(kWeightGreen));
    const __m256i vBlue = _mm256_set1_epi32(static_cast<int>(kWeightBlue));
    const __m256i vHalf = _mm256_set1_epi32(static_cast<int>(kGrayHalf));

    size_t i = 0;
    for (; i + 8 <= nPixels; i += 8, pbyBgr += 24) {
        // 16 + 8 bytes: nothing beyond the eight pixels is touched.
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbyBgr));
        const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pbyBgr + 16));
        const __m128i blue = _mm_or_si128(_mm_shuffle_epi8(lo, mBlueLo), _mm_shuffle_epi8(hi, mBlueHi));
        const __m128i green = _mm_or_si128(_mm_shuffle_epi8(lo, mGreenLo), _mm_shuffle_epi8(hi, mGreenHi));
        const __m128i red = _mm_or_si128(_mm_shuffle_epi8(lo, mRedLo), _mm_shuffle_epi8(hi, mRedHi));
        __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvtepu8_epi32(red), vRed),
                                       _mm256_mullo_epi32(_mm256_cvtepu8_epi32(green), vGreen));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(blue), vBlue));
        sum = _mm256_srli_epi32(_mm256_add_epi32(sum, vHalf), kGrayShift);
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(sum),
                                               _mm256_extracti128_si256(sum, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pbyGray + i), _mm_packus_epi16(words, words));
    }
    return i;
}

bool HaveAvx2()
{
    static const bool s_bAvx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return s_bAvx2;
}
#endif

// Pixels stored blue, green, red, as in 24-bit files.
void BgrToGray(const unsigned char* pbyBgr, unsigned char* pbyGray, size_t nPixels)
{
    size_t i = 0;
#ifdef BMP_HAVE_AVX2
    if (HaveAvx2())
        i = BgrToGrayAvx2(pbyBgr, pbyGray, nPixels);
#endif
    for (pbyBgr += 3 * i; i < nPixels; ++i, pbyBgr += 3)
        pbyGray[i] = GrayOf(pbyBgr[2], pbyBgr[1], pbyBgr[0]);
}

// Four loads before four stores: the destination might alias the source as
// far as the compiler knows, which would otherwise order every byte.
void LookUpRow(const unsigned char* pbySrc, unsigned char* pbyDst, size_t nCount,
               const unsigned char* pbyLut)
{
    size_t x = 0;
    for (; x + 4 <= nCount; x += 4) {
        const unsigned char a = pbyLut[pbySrc[x]];
        const unsigned char b = pbyLut[pbySrc[x + 1]];
        const unsigned char c = pbyLut[pbySrc[x + 2]];
        const unsigned char d = pbyLut[pbySrc[x + 3]];
        pbyDst[x] = a;
        pbyDst[x + 1] = b;
        pbyDst[x + 2] = c;
        pbyDst[x + 3] = d;
    }
    for (; x < nCount; ++x)
        pbyDst[x] = pbyLut[pbySrc[x]];
}

// Where everything lives in a file, from its headers.
struct BmpLayout {
    int64_t nWidth = 0;
    int64_t nHeight = 0;
    bool bTopDown = false;
    unsigned nBitCount = 0;
    uint64_t nColors = 0;        // palette entries the file declares
    uint64_t nEntrySize = 4;     // bytes a palette entry takes (3 in OS/2 core files)
    uint64_t nPaletteOffset = 0;
    uint64_t nPaletteEnd = 0;    // header end when there is no palette
    uint64_t nPixelOffset = 0;   // bfOffBits
    uint64_t nRowBytes = 0;      // bytes holding a row's pixels
    uint64_t nStride = 0;        // the same padded to 4
    uint64_t nNeeded = 0;        // file bytes a full read looks at
};

// Checks the headers; nullptr when the file may be read on. nBytesRead follows
// the header fields read so far.
const char* ParseLayout(const unsigned char* pbyData, size_t nSize, BmpLayout& lay,
                        int32_t& nBytesRead)
{
    nBytesRead = 0;
    if (nSize < 2 || pbyData[0] != 'B' || pbyData[1] != 'M')
        return kNotBmp;
    nBytesRead = 2;
    // The OS/2 core header has 16-bit sizes and nothing after the bit count;
    // every later header starts with the 40-byte one's fields.
    const uint32_t nInfoSize = nSize >= 18 ? GetU32(pbyData + 14) : 0;
    const bool bCore = nSize >= 18 && nInfoSize == kCoreHeaderSize;
    const size_t nHeaderEnd = bCore ? kFileHeaderSize + kCoreHeaderSize : kFixedHeaderSize;
    // A size no BMP version has: its fields cannot be told apart.
    if (nSize >= 18) {
        switch (nInfoSize) {
        case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
        default: nBytesRead = 18; return kUnknownHeader;
        }
    }
    if (nSize < nHeaderEnd) {
        static const int32_t kFieldEnds[] = {6, 8, 10, 14, 18, 22, 26, 28, 30, 34, 38, 42, 46, 50};
        static const int32_t kCoreFieldEnds[] = {6, 8, 10, 14, 18, 20, 22, 24};
        for (int32_t nEnd : kFieldEnds)
            if (!bCore && static_cast<size_t>(nEnd) <= nSize)
                nBytesRead = nEnd;
        for (int32_t nEnd : kCoreFieldEnds)
            if (bCore && static_cast<size_t>(nEnd) <= nSize)
                nBytesRead = nEnd;
        return kReadError;
    }
    nBytesRead = static_cast<int32_t>(nHeaderEnd);

    const uint32_t nOffBits = GetU32(pbyData + 10);
    const int32_t nWidth = bCore ? GetU16(pbyData + 18) : static_cast<int32_t>(GetU32(pbyData + 18));
    const int32_t nHeight = bCore ? GetU16(pbyData + 20) : static_cast<int32_t>(GetU32(pbyData + 22));
    const unsigned nBitCount = GetU16(pbyData + (bCore ? 24 : 28));
    const uint32_t nCompression = bCore ? 0 : GetU32(pbyData + 30);
    const uint32_t nClrUsed = bCore ? 0 : GetU32(pbyData + 46);

    if (nCompression != 0)
        return kCompressed;
    // 16 and 32 bits need colour masks this reader does not have.
    if (nBitCount != 1 && nBitCount != 4 && nBitCount != 8 && nBitCount != 24)
        return kBadBitCount;

    const bool bPalette = nBitCount != 24;
    lay.nBitCount = nBitCount;
    lay.nColors = nClrUsed != 0 ? nClrUsed : (uint64_t{1} << nBitCount);
    if (bPalette && lay.nColors >= (uint64_t{1} << 30))
        return kOutOfMemory;

    lay.nWidth = nWidth;
    lay.bTopDown = nHeight < 0;
    lay.nHeight = lay.bTopDown ? -static_cast<int64_t>(nHeight) : nHeight;
    if (lay.nWidth < 1 || lay.nHeight < 1 || lay.nHeight > INT32_MAX)
        return kBadSize;
    if (lay.nWidth * lay.nHeight > BMP_MAX_PIXELS)
        return kTooLarge;

    // Larger headers (V4, V5) come before the palette, so it starts where the
    // header says it ends.
    lay.nPaletteOffset = kFileHeaderSize + uint64_t{nInfoSize};
    lay.nEntrySize = bCore ? 3 : 4;
    lay.nPaletteEnd = lay.nPaletteOffset + (bPalette ? lay.nColors * lay.nEntrySize : 0);
    lay.nPixelOffset = nOffBits;
    lay.nRowBytes = (static_cast<uint64_t>(lay.nWidth) * nBitCount + 7) / 8;
    lay.nStride = (static_cast<uint64_t>(lay.nWidth) * nBitCount + 31) / 32 * 4;
    lay.nNeeded = std::max(lay.nPaletteEnd,
                           lay.nPixelOffset + lay.nStride * static_cast<uint64_t>(lay.nHeight));
    if (lay.nNeeded > BMP_MAX_FILE_BYTES)
        return kTooLarge;
    return nullptr;
}

// File bytes read so far. Unlike a vector it does not clear the room that
// fread is about to fill.
struct FileBytes {
    std::unique_ptr<unsigned char[]> pData;
    size_t nSize = 0;
    size_t nCapacity = 0;

    bool Reserve(size_t nWanted)
    {
        if (nWanted <= nCapacity)
            return true;
        std::unique_ptr<unsigned char[]> pNew(new (std::nothrow) unsigned char[nWanted]);
        if (!pNew)
            return false;
        if (nSize)
            memcpy(pNew.get(), pData.get(), nSize);
        pData = std::move(pNew);
        nCapacity = nWanted;
        return true;
    }
};

// Appends file bytes until nTarget are held or the file ends. Memory follows
// what is really in the file, not what a header claims; a block that cannot
// be had reads as the end of the file.
void ReadUpTo(files::CReadFile& file, FileBytes& buf, uint64_t nTarget)
{
    const uint64_t nFileSize = file.Size();
    while (buf.nSize < nTarget) {
        size_t nLimit = std::max<size_t>(buf.nSize, 64 * 1024);
        if (nFileSize > buf.nSize)
            nLimit = std::max<size_t>(nLimit, static_cast<size_t>(std::min<uint64_t>(
                                                  nFileSize - buf.nSize, SIZE_MAX)));
        const size_t nChunk = static_cast<size_t>(std::min<uint64_t>(nTarget - buf.nSize, nLimit));
        if (!buf.Reserve(buf.nSize + nChunk))
            break;
        const size_t nGot = file.ReadAt(buf.nSize, buf.pData.get() + buf.nSize, nChunk);
        buf.nSize += nGot;
        if (nGot < nChunk)
            break;
    }
}

} // namespace

CBmpFile::CBmpFile() : m_nBytesRead(0)
{
    SetError(kOk);
}

void CBmpFile::SetError(const char* pszText)
{
    snprintf(m_szError, sizeof(m_szError), "%s", pszText);
}

std::unique_ptr<unsigned char[]> CBmpFile::LoadBmpRgb(const char* pszPath, int* pnWidth,
                                                      int* pnHeight)
{
    return Load(pszPath, false, pnWidth, pnHeight);
}

std::unique_ptr<unsigned char[]> CBmpFile::LoadBmpGray(const char* pszPath, int* pnWidth,
                                                       int* pnHeight)
{
    return Load(pszPath, true, pnWidth, pnHeight);
}

std::unique_ptr<unsigned char[]> CBmpFile::LoadBmpRgb(const void* pData, size_t nSize,
                                                      int* pnWidth, int* pnHeight)
{
    SetError(kOk);
    return Decode(static_cast<const unsigned char*>(pData), pData ? nSize : 0, false, pnWidth,
                  pnHeight);
}

std::unique_ptr<unsigned char[]> CBmpFile::LoadBmpGray(const void* pData, size_t nSize,
                                                       int* pnWidth, int* pnHeight)
{
    SetError(kOk);
    return Decode(static_cast<const unsigned char*>(pData), pData ? nSize : 0, true, pnWidth,
                  pnHeight);
}

std::unique_ptr<unsigned char[]> CBmpFile::Load(const char* pszPath, bool bGray, int* pnWidth,
                                                int* pnHeight)
{
    SetError(kOk);
    m_nBytesRead = 0;
    if (pnWidth)
        *pnWidth = 0;
    if (pnHeight)
        *pnHeight = 0;
    // Never waits on a FIFO and reads nothing but a regular file.
    files::CReadFile file;
    if (!pszPath || !file.Open(pszPath)) {
        snprintf(m_szError, sizeof(m_szError), "Can't open file for reading :\n%s",
                 pszPath ? pszPath : "");
        return nullptr;
    }

    // The whole file goes into one block in at most two reads.
    FileBytes buf;
    ReadUpTo(file, buf, kFixedHeaderSize);
    BmpLayout lay;
    int32_t nIgnored = 0;
    if (ParseLayout(buf.pData.get(), buf.nSize, lay, nIgnored) == nullptr) {
        buf.Reserve(static_cast<size_t>(std::min<uint64_t>(lay.nNeeded, file.Size())));
        ReadUpTo(file, buf, lay.nNeeded);
    }
    file.Close();
    return Decode(buf.pData.get(), buf.nSize, bGray, pnWidth, pnHeight);
}

// Bytes at or beyond nSize are missing from the file.
std::unique_ptr<unsigned char[]> CBmpFile::Decode(const unsigned char* pbyData, size_t nSize,
                                                  bool bGray, int* pnWidth, int* pnHeight)
{
    if (pnWidth)
        *pnWidth = 0;
    if (pnHeight)
        *pnHeight = 0;
    BmpLayout lay;
    if (const char* pszError = ParseLayout(pbyData, nSize, lay, m_nBytesRead)) {
        SetError(pszError);
        return nullptr;
    }

    // Palette entries beyond 256 cannot be reached by an index, but must be there.
    const bool bPalette = lay.nBitCount != 24;
    unsigned char abyPalette[256][3] = {};   // red, green, blue
    if (bPalette) {
        if (lay.nPaletteEnd > nSize) {
            const uint64_t nWhole =
                nSize > lay.nPaletteOffset ? (nSize - lay.nPaletteOffset) / lay.nEntrySize : 0;
            m_nBytesRead = static_cast<int32_t>(lay.nPaletteOffset + nWhole * lay.nEntrySize);
            SetError(kReadError);
            return nullptr;
        }
        const uint64_t nKept = std::min<uint64_t>(lay.nColors, 256);
        for (uint64_t i = 0; i < nKept; ++i) {
            const unsigned char* pEntry = pbyData + lay.nPaletteOffset + i * lay.nEntrySize;
            abyPalette[i][0] = pEntry[2];
            abyPalette[i][1] = pEntry[1];
            abyPalette[i][2] = pEntry[0];
        }
    }
    m_nBytesRead = static_cast<int32_t>(lay.nPaletteEnd);
    if (lay.nPixelOffset < lay.nPaletteEnd) {
        SetError(kCorruptPalette);
        return nullptr;
    }
    m_nBytesRead = static_cast<int32_t>(lay.nPixelOffset);

    // A short file is judged before any memory is taken. Paletted rows must all
    // be there; a 24-bit file may stop inside its pixels (the rest read as
    // black) unless a row's padding is missing, or no pixel byte is there at all.
    const uint64_t nHeight = static_cast<uint64_t>(lay.nHeight);
    const uint64_t nEnd = lay.nPixelOffset + lay.nStride * nHeight;
    if (nEnd > nSize) {
        const uint64_t nHave = nSize > lay.nPixelOffset ? nSize - lay.nPixelOffset : 0;
        const char* pszError = nullptr;
        if (bPalette)
            pszError = nHave % lay.nStride < lay.nRowBytes ? kPixelReadError : kReadError;
        else if (lay.nStride != lay.nRowBytes)
            pszError = kReadError;
        else if (nHave == 0)
            pszError = kPixelReadError;
        if (pszError) {
            m_nBytesRead = static_cast<int32_t>(lay.nPixelOffset + nHave);
            SetError(pszError);
            return nullptr;
        }
    }

    const size_t nWidth = static_cast<size_t>(lay.nWidth);
    const size_t nChannels = bGray ? 1 : 3;
    const size_t nOutRow = nWidth * nChannels;
    std::unique_ptr<unsigned char[]> pOut(
        new (std::nothrow) unsigned char[nOutRow * static_cast<size_t>(nHeight)]);
    if (!pOut) {
        SetError(kAllocFailed);
        return nullptr;
    }

    unsigned char abyLut[256] = {};
    bool bIdentity = false;
    if (bGray && bPalette) {
        bIdentity = true;
        for (int i = 0; i < 256; ++i) {
            abyLut[i] = GrayOf(abyPalette[i][0], abyPalette[i][1], abyPalette[i][2]);
            bIdentity = bIdentity && abyLut[i] == i;
        }
    }
    // Only files declaring fewer entries than their bits can address need a check.
    const bool bCheckIndex = bPalette && lay.nColors < (uint64_t{1} << lay.nBitCount);
    const unsigned nMask = (1u << lay.nBitCount) - 1;

    for (uint64_t nRow = 0; nRow < nHeight; ++nRow) {
        const uint64_t nRowStart = lay.nPixelOffset + nRow * lay.nStride;
        const uint64_t nY = lay.bTopDown ? nRow : nHeight - 1 - nRow;
        unsigned char* pDst = pOut.get() + nY * nOutRow;

        if (!bPalette) {
            const size_t nHave = nRowStart < nSize
                                     ? static_cast<size_t>(std::min<uint64_t>(nSize - nRowStart,
                                                                              lay.nRowBytes))
                                     : 0;
            const size_t nPixels = nHave / 3;
            const unsigned char* pSrc = pbyData + nRowStart;
            if (bGray) {
                BgrToGray(pSrc, pDst, nPixels);
            } else {
                for (size_t x = 0; x < nPixels; ++x, pSrc += 3) {
                    pDst[3 * x] = pSrc[2];
                    pDst[3 * x + 1] = pSrc[1];
                    pDst[3 * x + 2] = pSrc[0];
                }
            }
            memset(pDst + nPixels * nChannels, 0, (nWidth - nPixels) * nChannels);
            continue;
        }

        const unsigned char* pSrc = pbyData + nRowStart;
        if (lay.nBitCount == 8 && !bCheckIndex) {
            if (bIdentity) {
                memcpy(pDst, pSrc, nWidth);
            } else if (bGray) {
                LookUpRow(pSrc, pDst, nWidth, abyLut);
            } else {
                for (size_t x = 0; x < nWidth; ++x, pDst += 3)
                    memcpy(pDst, abyPalette[pSrc[x]], 3);
            }
            continue;
        }
        for (size_t x = 0; x < nWidth; ++x) {
            // The leftmost pixel sits in the high bits of its byte.
            const size_t nBit = x * lay.nBitCount;
            const unsigned nIndex = (pSrc[nBit >> 3] >> (8 - lay.nBitCount - (nBit & 7))) & nMask;
            if (bCheckIndex && nIndex >= lay.nColors) {
                m_nBytesRead = static_cast<int32_t>(nRowStart + (nBit >> 3) + 1);
                SetError(kBadIndex);
                return nullptr;
            }
            if (bGray)
                pDst[x] = abyLut[nIndex];
            else
                memcpy(pDst + 3 * x, abyPalette[nIndex], 3);
        }
    }

    m_nBytesRead = static_cast<int32_t>(nEnd);
    if (pnWidth)
        *pnWidth = static_cast<int>(lay.nWidth);
    if (pnHeight)
        *pnHeight = static_cast<int>(nHeight);
    return pOut;
}

int RgbToGray(const unsigned char* pbyBgr, int nHeight, int nWidth, unsigned char* pbyGray)
{
    if (!pbyBgr || !pbyGray || nHeight < 1 || nWidth < 1)
        return 1;
    BgrToGray(pbyBgr, pbyGray, static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight));
    return 0;
}

int GetImageFileType(const char* pszPath)
{
    if (!pszPath)
        return IMAGE_FILE_UNKNOWN;
    const size_t nLen = strlen(pszPath);
    if (nLen < 4)
        return IMAGE_FILE_UNKNOWN;
    char szExt[5];
    memcpy(szExt, pszPath + nLen - 4, 4);
    szExt[4] = '\0';
    // Only ASCII letters change case: names may hold any 8-bit text.
    for (int i = 1; i < 4; ++i)
        if (szExt[i] >= 'a' && szExt[i] <= 'z')
            szExt[i] = static_cast<char>(szExt[i] - 'a' + 'A');
    if (strcmp(szExt, ".BMP") == 0)
        return IMAGE_FILE_BMP;
    if (strcmp(szExt, ".JPG") == 0)
        return IMAGE_FILE_JPG;
    return IMAGE_FILE_UNKNOWN;
}

namespace {

int TakeGray(CBmpFile& bmp, std::unique_ptr<unsigned char[]> pGray, int nReadWidth,
             int nReadHeight, std::unique_ptr<unsigned char[]>& pImage, int& nWidth, int& nHeight)
{
    if (!pGray || strcmp(bmp.GetError(), kOk) != 0)
        return 1;
    pImage = std::move(pGray);
    nWidth = nReadWidth;
    nHeight = nReadHeight;
    return 0;
}

} // namespace

int ReadImageFile(const char* pszPath, std::unique_ptr<unsigned char[]>& pImage, int& nWidth,
                  int& nHeight)
{
    pImage.reset();
    nWidth = 0;
    nHeight = 0;
    // JPEG names are recognised but there is no reader for them.
    if (!pszPath || GetImageFileType(pszPath) != IMAGE_FILE_BMP)
        return 1;
    CBmpFile bmp;
    int nReadWidth = 0;
    int nReadHeight = 0;
    auto pGray = bmp.LoadBmpGray(pszPath, &nReadWidth, &nReadHeight);
    return TakeGray(bmp, std::move(pGray), nReadWidth, nReadHeight, pImage, nWidth, nHeight);
}

int ReadImageMemory(const void* pData, size_t nSize, std::unique_ptr<unsigned char[]>& pImage,
                    int& nWidth, int& nHeight)
{
    pImage.reset();
    nWidth = 0;
    nHeight = 0;
    CBmpFile bmp;
    int nReadWidth = 0;
    int nReadHeight = 0;
    auto pGray = bmp.LoadBmpGray(pData, nSize, &nReadWidth, &nReadHeight);
    return TakeGray(bmp, std::move(pGray), nReadWidth, nReadHeight, pImage, nWidth, nHeight);
}

int SaveGrayBmp(const char* pszPath, int nWidth, int nHeight, const unsigned char* pbyGray)
{
    if (!pszPath || nWidth < 0 || nHeight < 0)
        return 0;
    if (nWidth > 0 && nHeight > 0 && !pbyGray)
        return 0;
    const size_t nRow = (static_cast<size_t>(nWidth) + 3) & ~size_t{3};

    unsigned char abyHeader[kGrayPixelOffset] = {};
    abyHeader[0] = 'B';
    abyHeader[1] = 'M';
    PutU32(abyHeader + 2, static_cast<uint32_t>(sizeof(abyHeader) + nRow * static_cast<size_t>(nHeight)));
    PutU32(abyHeader + 10, static_cast<uint32_t>(kGrayPixelOffset));
    PutU32(abyHeader + 14, static_cast<uint32_t>(kInfoHeaderSize));
    PutU32(abyHeader + 18, static_cast<uint32_t>(nWidth));
    PutU32(abyHeader + 22, static_cast<uint32_t>(nHeight));
    PutU16(abyHeader + 26, 1);
    PutU16(abyHeader + 28, 8);
    for (int i = 0; i < 256; ++i) {
        unsigned char* pEntry = abyHeader + kFixedHeaderSize + 4 * i;
        pEntry[0] = pEntry[1] = pEntry[2] = static_cast<unsigned char>(i);
    }

    std::vector<unsigned char> vbyFile(sizeof(abyHeader) + nRow * static_cast<size_t>(nHeight), 0);
    memcpy(vbyFile.data(), abyHeader, sizeof(abyHeader));
    unsigned char* pbyRow = vbyFile.data() + sizeof(abyHeader);
    for (int y = nHeight - 1; y >= 0 && nRow > 0; --y, pbyRow += nRow)
        memcpy(pbyRow, pbyGray + static_cast<size_t>(y) * static_cast<size_t>(nWidth),
               static_cast<size_t>(nWidth));
    // Finger images are biometric data: owner only, and whole or not at all.
    return files::WriteWholeFile(pszPath, vbyFile.data(), vbyFile.size(), false,
                                 files::FileAccess::Private) == files::FileStatus::Ok
               ? 1
               : 0;
}
