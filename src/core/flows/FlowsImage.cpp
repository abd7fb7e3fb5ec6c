// Finger images: Up Image from the module, Open from BMP or raw files, Save
// as BMP, and the raw-image fit and quarter-image enlargement they use.
#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "flows/DialogTexts.h"
#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "quorvane/Files.h"
#include "util/FileAccess.h"
#include "imaging/BmpFile.h"
#include "module/Ops.h"
#include "protocol/Packet.h"
#include "protocol/Protocol.h"

using texts::Format;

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

std::string CFlows::ExistingImageFile() const
{
    std::error_code ec;
    return !m_strImageFile.empty() && std::filesystem::is_regular_file(m_strImageFile, ec) ? m_strImageFile
                                                                                           : std::string();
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
    const bool bRawFile = bRaw && FileExtension(strPath) == "raw";
    try {
        quorvane::Image image;
        if (!bRawFile) image = quorvane::readImageFile(strPath, nCapacity);
        else if (nRawWidth < 0 || nRawHeight < 0 || nRawWidth > INT_MAX || nRawHeight > INT_MAX)
            throw quorvane::Error(quorvane::ErrorKind::BadInput, 0, texts::RAW_SIZE_BAD_TEXT);
        else image = quorvane::readRawImageFile(strPath, static_cast<int>(nRawWidth), static_cast<int>(nRawHeight));
        f.pixels = std::move(image.pixels);
        f.nWidth = image.width;
        f.nHeight = image.height;
    } catch (const quorvane::Error& e) {
        f.status = e.kind() == quorvane::ErrorKind::BadInput ? FlowStatus::BadInput : FlowStatus::Failed;
        f.strMessage = e.text();
        if (bRawFile) {
            f.strCaption = texts::LOAD_IMAGE_CAPTION;
            f.icon = FlowIcon::Warning;
        }
    }
    return f;
}

void CFlows::OnOpenImage()
{
    BeginReport("open_image");
    ReadControls();
    FileDialogSpec spec;
    spec.strFilter = "BMP File(*.bmp)|*.bmp|RAW File(*.raw)|*.raw|All File(*.*)|*.*||";
    spec.strDefaultExt = "bmp";
    // Only a file that is there is worth offering.
    spec.strDefaultName = ExistingImageFile();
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
    m_strImageFile = strPath;
    // As Up Image draws it: whole in the frame unless Stretch asks for 1:1.
    m_ui.SetImage(g_abImage, w, h, !m_ctl.bStretch);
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
    spec.strDefaultName = "Finger.bmp";
    std::string strPath;
    if (!m_ui.ChooseSaveFile(spec, strPath) || strPath.empty()) return Finish(FlowStatus::None);
    m_report.SetText("file", strPath);
    quorvane::Image image;
    image.width = g_nImageWidth;
    image.height = g_nImageHeight;
    image.pixels.assign(g_abImage, g_abImage + static_cast<size_t>(g_nImageWidth) * static_cast<size_t>(g_nImageHeight));
    try {
        quorvane::writeImageFile(strPath, image);
    } catch (const quorvane::Error& e) {
        // The error's first line is the head; what follows, the system's reason.
        const size_t nBreak = e.text().find('\n');
        Message(flows::ImageSaveFailed(m_ctl.nLanguage, nBreak == std::string::npos ? std::string()
                                                                                     : e.text().substr(nBreak + 1)));
        return Finish(FlowStatus::Failed);
    }
    m_strImageFile = strPath;
    Message(std::string(texts::IMAGE_SAVED_TEXT) + "\n" + strPath);
    Finish(FlowStatus::Success);
}
