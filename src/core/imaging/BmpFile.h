// Windows BMP files: the reader (1, 4, 8 and 24 bits per pixel, uncompressed,
// with any header from the OS/2 core one to V5)
// and the 8-bit grey writer. Grey images are width x height bytes, rows top to
// bottom without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Results of GetImageFileType.
enum {
    IMAGE_FILE_UNKNOWN = 0,
    IMAGE_FILE_BMP = 1,
    IMAGE_FILE_JPG = 2,
};

// The reader refuses images above this many pixels before taking any memory;
// the dialog's image buffer holds far fewer (100,000).
constexpr int64_t BMP_MAX_PIXELS = 4 * 1024 * 1024;
// ... and files whose pixel rows would end beyond this many bytes.
constexpr uint64_t BMP_MAX_FILE_BYTES = 64 * 1024 * 1024;

class CBmpFile {
public:
    CBmpFile();

    // Files are opened without waiting and must be regular files (not a FIFO,
    // a device or a folder).
    // Colour image of width x height x 3 bytes (red, green, blue), rows top to
    // bottom; empty on failure, with the reason in GetError(). Width and height
    // are 0 on failure.
    std::unique_ptr<unsigned char[]> LoadBmpRgb(const char* pszPath, int* pnWidth, int* pnHeight);
    std::unique_ptr<unsigned char[]> LoadBmpRgb(const void* pData, size_t nSize, int* pnWidth,
                                                int* pnHeight);

    // Grey image straight from the file; the same bytes as LoadBmpRgb followed
    // by RgbToGray, without the colour block.
    std::unique_ptr<unsigned char[]> LoadBmpGray(const char* pszPath, int* pnWidth, int* pnHeight);
    std::unique_ptr<unsigned char[]> LoadBmpGray(const void* pData, size_t nSize, int* pnWidth,
                                                 int* pnHeight);

    // "OK" or the reason the last read failed.
    const char* GetError() const { return m_szError; }
    // File bytes consumed by the last read.
    int32_t GetBytesRead() const { return m_nBytesRead; }

private:
    std::unique_ptr<unsigned char[]> Load(const char* pszPath, bool bGray, int* pnWidth,
                                          int* pnHeight);
    std::unique_ptr<unsigned char[]> Decode(const unsigned char* pbyData, size_t nSize, bool bGray,
                                            int* pnWidth, int* pnHeight);
    void SetError(const char* pszText);

    char m_szError[256];
    int32_t m_nBytesRead;
};

// Grey from colour pixels stored blue, green, red: 0 on success, 1 when a
// pointer is null or a size is below 1.
int RgbToGray(const unsigned char* pbyBgr, int nHeight, int nWidth, unsigned char* pbyGray);

// IMAGE_FILE_BMP for names ending in ".BMP", IMAGE_FILE_JPG for ".JPG" (letters
// in any case), IMAGE_FILE_UNKNOWN otherwise.
int GetImageFileType(const char* pszPath);

// Reads a .bmp file into a new grey image: 0 on success, 1 on any failure
// (pImage then empty, sizes 0).
int ReadImageFile(const char* pszPath, std::unique_ptr<unsigned char[]>& pImage, int& nWidth,
                  int& nHeight);
// The same from file bytes already in memory (no name check).
int ReadImageMemory(const void* pData, size_t nSize, std::unique_ptr<unsigned char[]>& pImage,
                    int& nWidth, int& nHeight);

// Writes an 8-bit grey BMP, owner-only, replacing any file of that name: 1 when
// the whole file was written, 0 when it could not be created or written (any
// old file of that name is then left as it was, and no partial file remains),
// or when a size is negative or the pixels are missing.
int SaveGrayBmp(const char* pszPath, int nWidth, int nHeight, const unsigned char* pbyGray);
