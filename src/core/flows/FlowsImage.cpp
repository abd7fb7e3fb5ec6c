// Finger images: Up Image from the module, Open from BMP or raw files, Save
// as BMP, and the raw-image fit and quarter-image enlargement they use.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "util/FileAccess.h"
#include "imaging/BmpFile.h"
#include "module/Ops.h"
#include "protocol/Packet.h"
#include "protocol/Protocol.h"

using texts::Format;

bool flows::ReadBmpFile(const std::string& strPath, std::vector<uint8_t>& pixels, int* pnWidth,
                        int* pnHeight, std::string* pstrWhy)
{
    std::unique_ptr<unsigned char[]> pImage;
    int w = 0, h = 0;
    // Only the file access leaves a reason; a refused picture does not.
    files::SetFileError({});
    if (ReadImageFile(strPath.c_str(), pImage, w, h) != 0) {
        if (pstrWhy) *pstrWhy = files::LastFileError();
        return false;
    }
    if (w < 0 || h < 0 || (w * static_cast<long long>(h) > 0 && !pImage)) return false;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    pixels.assign(pImage.get(), pImage.get() + n);
    *pnWidth = w;
    *pnHeight = h;
    return true;
}

void CFlows::FitRawImage(const uint8_t* pbySrc, int nWidth, int nHeight, uint8_t* pbyDest)
{
    const int nLeft = nWidth >= RAW_DISPLAY_WIDTH ? (nWidth - RAW_DISPLAY_WIDTH) / 2 : 0;
    const int nCols = std::min(nWidth, RAW_DISPLAY_WIDTH);
    const int nTop = nHeight >= RAW_DISPLAY_HEIGHT ? (nHeight - RAW_DISPLAY_HEIGHT) / 2 : 0;
    const int nRows = std::min(nHeight, RAW_DISPLAY_HEIGHT);
    std::memset(pbyDest, 255, static_cast<size_t>(RAW_DISPLAY_WIDTH) * RAW_DISPLAY_HEIGHT);
    for (int r = 0; r < nRows; ++r)
        std::memcpy(pbyDest + static_cast<size_t>(r) * RAW_DISPLAY_WIDTH,
                    pbySrc + static_cast<size_t>(r + nTop) * static_cast<size_t>(nWidth) + nLeft,
                    static_cast<size_t>(nCols));
}

int CFlows::UploadImage(uint8_t byType)
{
    return ops::UploadImage(m_comm, byType, g_abImage, IMAGE_BUFFER_SIZE, &g_nImageWidth, &g_nImageHeight);
}

void CFlows::OnUpImage()
{
    BeginReport("up_image");
    ReadControls();
    const uint8_t byType = m_ctl.nImageType == 1 ? 1 : 0;
    BusyStart(true);
    SetLedState(LED_STATE_WAIT_FINGER);
    m_bCancel = 0;
    Show("Input your finger.");
    WriteControls();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    [&] {
        if (!CaptureFinger(texts::WAIT_CANCELED_TEXT, true)) return;
        m_ui.EnableControl(CTRL_STOP, false);
        ShowNow("Uploading finger image...");
        if (EndIfFailed(UploadImage(byType))) return WriteControls();
        Show(texts::IMAGE_UPLOADED_TEXT);
        WriteControls();
        m_bImageValid = 1;
        // Drawn at natural size when Stretch is checked, as the module's
        // images have always been shown.
        m_ui.SetImage(g_abImage, g_nImageWidth, g_nImageHeight, !m_ctl.bStretch);
        m_report.Set("width", g_nImageWidth);
        m_report.Set("height", g_nImageHeight);
        Finish(FlowStatus::Success);
    }();

    BusyEnd(true);
}

namespace {

// Extension as the file box reports it: what follows the last dot of the name.
std::string FileExtension(const std::string& strPath)
{
    const size_t nSlash = strPath.find_last_of('/');
    const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    const size_t nDot = strName.find_last_of('.');
    return nDot == std::string::npos ? std::string() : strName.substr(nDot + 1);
}

}  // namespace

CFlows::ImageFile CFlows::OpenImageFile(const std::string& strPath, int nCapacity, bool bRaw, long long nRawWidth,
                                        long long nRawHeight)
{
    ImageFile f;
    auto fail = [&f](FlowStatus status, const std::string& strText, const char* pszCaption = "",
                     FlowIcon icon = FlowIcon::None) {
        f.status = status;
        f.strMessage = strText;
        f.strCaption = pszCaption;
        f.icon = icon;
        return f;
    };
    std::vector<uint8_t>& pixels = f.pixels;
    int w = 0, h = 0;
    if (bRaw && FileExtension(strPath) == "raw") {
        const long long nW = nRawWidth, nH = nRawHeight;
        files::CReadFile file;
        if (!file.Open(strPath))
            return fail(FlowStatus::Failed, "Can't open image file. Please reopen it.\n" + files::LastFileError(),
                        "Load Image", FlowIcon::Warning);
        if (nW < 0 || nH < 0 || file.Size() != static_cast<uint64_t>(nW * nH))
            return fail(FlowStatus::BadInput, "Image size is not correct. Reset the image size.", "Load Image",
                        FlowIcon::Warning);
        // Only the rows and columns that will be shown are read.
        const int nCols = static_cast<int>(std::min<long long>(nW, RAW_DISPLAY_WIDTH));
        const int nRows = static_cast<int>(std::min<long long>(nH, RAW_DISPLAY_HEIGHT));
        const long long nLeft = nW >= RAW_DISPLAY_WIDTH ? (nW - RAW_DISPLAY_WIDTH) / 2 : 0;
        const long long nTop = nH >= RAW_DISPLAY_HEIGHT ? (nH - RAW_DISPLAY_HEIGHT) / 2 : 0;
        std::vector<uint8_t> window(static_cast<size_t>(nCols) * static_cast<size_t>(nRows));
        bool bOk = true;
        for (int r = 0; r < nRows && bOk; ++r) {
            bOk = file.ReadAt(static_cast<uint64_t>((nTop + r) * nW + nLeft),
                              window.data() + static_cast<size_t>(r) * nCols,
                              static_cast<size_t>(nCols)) == static_cast<size_t>(nCols);
        }
        file.Close();
        if (!bOk)
            return fail(FlowStatus::Failed, "Can't open image file. Please reopen it.", "Load Image",
                        FlowIcon::Warning);
        pixels.resize(static_cast<size_t>(RAW_DISPLAY_WIDTH) * RAW_DISPLAY_HEIGHT);
        FitRawImage(window.data(), nCols, nRows, pixels.data());
        w = RAW_DISPLAY_WIDTH;
        h = RAW_DISPLAY_HEIGHT;
    } else {
        std::string strWhy;
        if (!flows::ReadBmpFile(strPath, pixels, &w, &h, &strWhy))
            return fail(FlowStatus::Failed, strWhy.empty() ? std::string("Load Fail!!!") : "Load Fail!!!\n" + strWhy);
        if (static_cast<long long>(w) * h > nCapacity)
            return fail(FlowStatus::Failed,
                        Format("Load Fail!!!\nThe image has %d x %d pixels; at most %d fit.", w, h, nCapacity));
    }
    f.nWidth = w;
    f.nHeight = h;
    return f;
}

void CFlows::OnOpenImage()
{
    BeginReport("open_image");
    ReadControls();
    FileDialogSpec spec;
    spec.strFilter = "BMP File(*.bmp)|*.bmp|RAW File(*.raw)|*.raw|All File(*.*)|*.*||";
    spec.strDefaultExt = "bmp";
    spec.strDefaultName = "Finger.bmp";
    spec.bOverwritePrompt = true;
    std::string strPath;
    if (!m_ui.ChooseOpenFile(spec, strPath)) return Finish(FlowStatus::None);
    m_report.SetText("file", strPath);

    ImageFile f = OpenImageFile(strPath, IMAGE_BUFFER_SIZE, true, m_ctl.nImageWidth, m_ctl.nImageHeight);
    if (f.status != FlowStatus::Success) {
        Message(f.strMessage, f.strCaption, f.icon);
        return Finish(f.status);
    }
    const std::vector<uint8_t>& pixels = f.pixels;
    const int w = f.nWidth, h = f.nHeight;
    std::memcpy(g_abImage, pixels.data(), static_cast<size_t>(w) * static_cast<size_t>(h));
    g_nImageWidth = w;
    g_nImageHeight = h;
    m_bImageValid = 1;
    m_ui.SetImage(g_abImage, w, h, m_ctl.bStretch);
    m_report.Set("width", w);
    m_report.Set("height", h);
    Finish(FlowStatus::Success);
}

void CFlows::OnSaveImage()
{
    BeginReport("save_image");
    FileDialogSpec spec;
    spec.strFilter = "Image File(*.bmp)|*.bmp|";
    spec.strDefaultExt = "bmp";
    std::string strPath;
    if (!m_ui.ChooseSaveFile(spec, strPath) || strPath.empty()) return Finish(FlowStatus::None);
    m_report.SetText("file", strPath);
    files::SetFileError({});
    if (SaveGrayBmp(strPath.c_str(), g_nImageWidth, g_nImageHeight, g_abImage) == 1) {
        Message(texts::IMAGE_SAVED_TEXT);
        return Finish(FlowStatus::Success);
    }
    Message(texts::ImageSaveFailedText(files::LastFileError()));
    Finish(FlowStatus::Failed);
}
