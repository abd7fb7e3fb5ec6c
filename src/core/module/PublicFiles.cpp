// The tools' files for the public API; the dialog's flows open them here too.
#include "quorvane/Files.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "crypt/HostKeyFile.h"
#include "imaging/BmpFile.h"
#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/Manifest.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "util/FileAccess.h"
#include "util/Folders.h"

namespace quorvane {

namespace {

// nErrno: the system's error number for a failed system call, 0 for a file
// whose contents are refused.
[[noreturn]] void FileError(const std::string& strPath, int nErrno, const std::string& strText)
{
    Error e(ErrorKind::File, 0, strText);
    e.setFile(strPath, nErrno);
    throw e;
}
[[noreturn]] void Unusable(const std::string& strText) { throw Error(ErrorKind::BadInput, 0, strText); }

}  // namespace

long long fileSize(const std::string& path)
{
    files::CReadFile file;
    if (!file.Open(path)) FileError(path, errno, files::LastFileError());
    return static_cast<long long>(file.Size());
}

bool isFolder(const std::string& path) { return files::IsFolder(path); }

std::string templateFileName(const std::string& path) { return ops::TemplateFileName(path); }

std::vector<uint8_t> readTemplateFile(const std::string& path)
{
    std::vector<uint8_t> templ(TEMPLATE_BUFFER_SIZE);
    size_t nRead = 0;
    switch (files::ReadWholeFile(path, templ.data(), templ.size(), &nRead, false)) {
    case files::FileStatus::Ok: break;
    case files::FileStatus::TooLarge: FileError(path, 0, texts::TemplateTooLargeText());
    default: FileError(path, errno, texts::TemplateOpenFailedText(files::LastFileError()));
    }
    if (nRead == 0) Unusable(texts::TEMPLATE_FILE_EMPTY_TEXT);
    templ.resize(nRead);
    return templ;
}

void writeTemplateFile(const std::string& path, const std::vector<uint8_t>& templ)
{
    // Biometric data: owner only.
    switch (files::WriteWholeFile(path, templ.data(), templ.size(), false, files::FileAccess::Private)) {
    case files::FileStatus::Ok: return;
    case files::FileStatus::OpenFailed: FileError(path, errno, texts::TemplateCreateFailedText(files::LastFileError()));
    default: FileError(path, errno, texts::TemplateWriteFailedText(files::LastFileError()));
    }
}

Image readBmpFile(const std::string& path)
{
    CBmpFile bmp;
    Image image;
    std::unique_ptr<unsigned char[]> pGray = bmp.LoadBmpGray(path.c_str(), &image.width, &image.height);
    if (!pGray) FileError(path, 0, bmp.GetError());
    image.pixels.assign(pGray.get(), pGray.get() + static_cast<size_t>(image.width) * image.height);
    return image;
}

Image readImageFile(const std::string& path, long long maxPixels)
{
    std::unique_ptr<unsigned char[]> pImage;
    Image image;
    // Only the file access leaves a reason; a refused picture does not.
    files::SetFileError({});
    if (ReadImageFile(path.c_str(), pImage, image.width, image.height) != 0) {
        const std::string& strWhy = files::LastFileError();
        FileError(path, strWhy.empty() ? 0 : errno, strWhy.empty() ? std::string(texts::IMAGE_LOAD_FAILED_TEXT) : texts::IMAGE_LOAD_FAILED_TEXT + ("\n" + strWhy));
    }
    const long long nPixels = static_cast<long long>(image.width) * image.height;
    if (image.width < 0 || image.height < 0 || (nPixels > 0 && !pImage)) FileError(path, 0, texts::IMAGE_LOAD_FAILED_TEXT);
    if (nPixels > maxPixels)
        FileError(path, 0, texts::Format("%s\nThe image has %d x %d pixels; at most %lld fit.", texts::IMAGE_LOAD_FAILED_TEXT, image.width,
                                image.height, maxPixels));
    image.pixels.assign(pImage.get(), pImage.get() + nPixels);
    return image;
}

Image readRawImageFile(const std::string& path, int width, int height)
{
    files::CReadFile file;
    if (!file.Open(path)) FileError(path, errno, texts::RAW_OPEN_FAILED_TEXT + std::string("\n") + files::LastFileError());
    const long long nW = width, nH = height;
    if (nW < 0 || nH < 0 || file.Size() != static_cast<uint64_t>(nW * nH)) Unusable(texts::RAW_SIZE_BAD_TEXT);
    // Only the rows and columns that will be kept are read.
    const int nCols = static_cast<int>(std::min<long long>(nW, RAW_DISPLAY_WIDTH));
    const int nRows = static_cast<int>(std::min<long long>(nH, RAW_DISPLAY_HEIGHT));
    const long long nLeft = nW >= RAW_DISPLAY_WIDTH ? (nW - RAW_DISPLAY_WIDTH) / 2 : 0;
    const long long nTop = nH >= RAW_DISPLAY_HEIGHT ? (nH - RAW_DISPLAY_HEIGHT) / 2 : 0;
    std::vector<uint8_t> window(static_cast<size_t>(nCols) * static_cast<size_t>(nRows));
    for (int r = 0; r < nRows; ++r) {
        if (file.ReadAt(static_cast<uint64_t>((nTop + r) * nW + nLeft), window.data() + static_cast<size_t>(r) * nCols,
                        static_cast<size_t>(nCols)) != static_cast<size_t>(nCols))
            FileError(path, errno, texts::RAW_OPEN_FAILED_TEXT);
    }
    Image image;
    image.width = RAW_DISPLAY_WIDTH;
    image.height = RAW_DISPLAY_HEIGHT;
    image.pixels.resize(static_cast<size_t>(RAW_DISPLAY_WIDTH) * RAW_DISPLAY_HEIGHT);
    ops::FitRawImage(window.data(), nCols, nRows, image.pixels.data());
    return image;
}

void writeImageFile(const std::string& path, const Image& image)
{
    if (image.width < 0 || image.height < 0 ||
        static_cast<long long>(image.width) * image.height != static_cast<long long>(image.pixels.size()))
        Unusable("The image's pixels do not match its width and height");
    files::SetFileError({});
    if (SaveGrayBmp(path.c_str(), image.width, image.height, image.pixels.data()) != 1)
        FileError(path, errno, texts::ImageSaveFailedText(files::LastFileError()));
}

void checkTemplateFileWritable(const std::string& path)
{
    if (!files::CanWriteFile(path)) FileError(path, errno, texts::TemplateCreateFailedText(files::LastFileError()));
}

void checkImageFileWritable(const std::string& path)
{
    if (!files::CanWriteFile(path)) FileError(path, errno, texts::ImageSaveFailedText(files::LastFileError()));
}

std::vector<uint8_t> readFirmwareFile(const std::string& path)
{
    files::CReadFile file;
    if (!file.Open(path)) FileError(path, errno, texts::FirmwareOpenFailedText(files::LastFileError()));
    // Refused before it takes any memory.
    if (file.Size() > static_cast<uint64_t>(texts::FIRMWARE_MAX_BYTES)) Unusable(texts::FirmwareTooLargeText(file.Size()));
    std::vector<uint8_t> image(static_cast<size_t>(file.Size()));
    errno = 0;
    if (file.ReadAt(0, image.data(), image.size()) != image.size())
        FileError(path, errno, texts::FirmwareOpenFailedText(errno ? files::LastFileError() : texts::FILE_ENDED_EARLY_TEXT));
    return image;
}

const char* manifestFileName() { return MANIFEST_NAME; }

bool readBackupManifest(const std::string& folder, BackupManifest& manifest)
{
    Manifest m;
    bool bFound = false;
    std::string strError;
    if (!ReadManifest(folder, m, &bFound, strError)) FileError(folder, errno, strError);
    manifest = BackupManifest();
    if (!bFound) return false;
    manifest.tool = m.strTool;
    manifest.date = m.strDate;
    manifest.serialNumber = m.strSerial;
    manifest.capacity = m.nCapacity;
    manifest.templateSize = m.nTemplateSize;
    for (const ManifestEntry& e : m.entries) manifest.files.push_back({e.nSlot, e.strFile, e.nSize, e.strSha256});
    return true;
}

std::vector<std::string> backupTemplateFiles(const std::string& folder) { return ops::ListTemplateFiles(folder); }

void makeBackupFolder(const std::string& folder)
{
    if (files::IsFolder(folder)) return;
    const std::string strProblem = files::MakePrivateFolders(folder);
    if (!strProblem.empty()) FileError(folder, errno, strProblem);
}

std::string makeHostKeyFile(const std::string& path, bool replace)
{
    std::string strError, strWritten;
    if (!CreateHostKeyFile(path, replace, strError, &strWritten)) FileError(path, errno, strError);
    return strWritten;
}

}  // namespace quorvane
