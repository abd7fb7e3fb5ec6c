// Feeds arbitrary bytes to the image reader through a real .bmp file, and
// checks that the grey reader agrees with the colour reader plus the grey
// conversion on the same bytes, and that with the weights themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "imaging/BmpFile.h"

namespace {

std::string g_strPath;

void RemoveTemp()
{
    unlink(g_strPath.c_str());
}

const std::string& TempPath()
{
    if (g_strPath.empty()) {
        const char* pszDir = getenv("TMPDIR");
        std::string strTemplate = std::string(pszDir && *pszDir ? pszDir : "/tmp") +
                                  "/fuzz_read_imageXXXXXX.bmp";
        const int fd = mkstemps(&strTemplate[0], 4);
        if (fd < 0)
            abort();
        close(fd);
        g_strPath = strTemplate;
        atexit(RemoveTemp);
    }
    return g_strPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    const std::string& strPath = TempPath();
    FILE* pFile = fopen(strPath.c_str(), "wb");
    if (!pFile)
        abort();
    if (nSize && fwrite(pbyData, 1, nSize, pFile) != nSize)
        abort();
    fclose(pFile);

    std::unique_ptr<unsigned char[]> pGray;
    int nWidth = 0;
    int nHeight = 0;
    const int nResult = ReadImageFile(strPath.c_str(), pGray, nWidth, nHeight);

    if (nResult == 0 ? !pGray || nWidth < 1 || nHeight < 1 ||
                           int64_t{nWidth} * nHeight > BMP_MAX_PIXELS
                     : pGray || nWidth != 0 || nHeight != 0)
        abort();
    // Huge mostly-missing images cost far more to compare than they teach.
    const size_t nPixels = size_t(nWidth) * size_t(nHeight);
    if (nPixels > (size_t{1} << 18))
        return 0;

    CBmpFile bmp;
    int nRgbWidth = 0;
    int nRgbHeight = 0;
    auto pRgb = bmp.LoadBmpRgb(pbyData, nSize, &nRgbWidth, &nRgbHeight);
    if ((nResult == 0) != (pRgb != nullptr))
        abort();
    if (nResult != 0)
        return 0;
    if (nWidth != nRgbWidth || nHeight != nRgbHeight)
        abort();

    for (size_t i = 0; i < nPixels; ++i)
        std::swap(pRgb[3 * i], pRgb[3 * i + 2]);
    std::unique_ptr<unsigned char[]> pRef(new unsigned char[nPixels]);
    if (RgbToGray(pRgb.get(), nHeight, nWidth, pRef.get()) != 0)
        abort();
    if (memcmp(pRef.get(), pGray.get(), nPixels) != 0)
        abort();
    // The fixed-point conversion must give what the weights give in double precision.
    for (size_t i = 0; i < nPixels; ++i) {
        const unsigned char* p = pRgb.get() + 3 * i;
        const double dGray =
            0.29893602129378 * p[2] + 0.58704307445112 * p[1] + 0.1140209042551 * p[0] + 0.5;
        if (pRef[i] != static_cast<unsigned char>(dGray))
            abort();
    }
    return 0;
}
