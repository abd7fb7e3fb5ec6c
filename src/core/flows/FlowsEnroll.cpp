// Enrollment: live presses (Enroll) and BMP images (Enroll From Image).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "flows/Flows.h"
#include "flows/FlowsInternal.h"

using flows::Format;

namespace {
constexpr int MAX_ENROLL_COUNT = 10;
// RAM buffer of the extra press a merge may ask for.
constexpr int EXTRA_PRESS_BUFFER = 10;

int EnrollCount(int nSelection) { return std::clamp(nSelection + 1, 1, MAX_ENROLL_COUNT); }
}  // namespace

bool CFlows::CaptureFinger(const char* pszCancelText, bool bEndOnNotAuthorized)
{
    for (;;) {
        Pump();
        if (m_bCancel) {
            Show(pszCancelText);
            Finish(FlowStatus::Canceled);
            return false;
        }
        const int nResult = m_comm.GetImage();
        if (nResult == 0) break;
        if (nResult == RES_COMM_FAIL || (bEndOnNotAuthorized && nResult == RES_NOT_AUTHORIZED)) {
            EndIfFailed(nResult);
            return false;
        }
    }
    SetLedState(LED_STATE_CAPTURED);
    return true;
}

bool CFlows::CheckSlot(int nSlot, bool bMustBeEmpty)
{
    int nOccupied = 0;
    const int nResult = m_comm.GetStatus(static_cast<uint16_t>(nSlot), &nOccupied);
    if (EndIfFailed(nResult)) return false;
    if (bMustBeEmpty && nOccupied == 1) {
        Show("Template is already exist");
        Finish(FlowStatus::Failed, RES_TEMPLATE_EXISTS);
        return false;
    }
    if (!bMustBeEmpty && nOccupied == 0) {
        Show("Template is empty");
        Finish(FlowStatus::Failed, RES_TEMPLATE_EMPTY);
        return false;
    }
    return true;
}

void CFlows::StoreTemplate(int nSlot, const std::string& strSuccess)
{
    int nDupId = 0;
    const int nResult = m_comm.StoreTemplate(static_cast<uint16_t>(nSlot), 0, &nDupId);
    if (nResult == 0) {
        Show(strSuccess);
        return Finish(FlowStatus::Success);
    }
    if (nResult == RES_DUPLICATED_ID) {
        Show(Format("Result : Fail\r\nDuplication ID = %u", static_cast<unsigned>(nDupId)));
        m_report.Set("duplicate_id", nDupId);
    } else {
        ShowResult(nResult);
    }
    Finish(FlowStatus::Failed, nResult);
}

bool CFlows::DisplayImage()
{
    ShowNow("Uploading image...");
    if (EndIfFailed(UploadImage(0))) return false;
    m_ui.SetImage(g_abImage, g_nImageWidth, g_nImageHeight, m_ctl.bStretch);
    ShowNow("Uploading image is successed.");
    return true;
}

void CFlows::OnEnroll()
{
    if (!BeginWithUserId("enroll")) return;
    BusyStart(true);
    m_bCancel = 0;
    const int nSlot = static_cast<int>(m_nUserId);
    const int nCount = EnrollCount(m_ctl.nEnrollCountIndex);
    m_report.Set("id", nSlot);

    [&] {
        if (!CheckSlot(nSlot, true)) return;
        SetLedState(LED_STATE_WAIT_FINGER);
        Show("Input your finger");
        WriteControls();

        int nResult = 0;
        int i = 0;
        for (;;) {
            // One press: wait, capture, make a template into RAM buffer i.
            for (;;) {
                Pump();
                if (m_bCancel) {
                    Show("Operation canceled");
                    return Finish(FlowStatus::Canceled);
                }
                nResult = m_comm.GetImage();
                if (nResult == 0) break;
                if (nResult == RES_COMM_FAIL) {
                    Show("Error Connection");
                    return Finish(FlowStatus::Failed, nResult);
                }
            }
            if (m_ctl.bShowImage && !DisplayImage()) return;

            nResult = m_comm.Generate(static_cast<uint16_t>(i));
            if (nResult == RES_BAD_QUALITY || nResult == RES_FINGER_ROLLED ||
                nResult == RES_PRESS_OTHER_SIDE) {
                ShowNow(nResult == RES_BAD_QUALITY     ? "Bad Quality. Try Again!"
                        : nResult == RES_FINGER_ROLLED ? "Finger rolled too much"
                                                       : "Press other side of finger");
                continue;
            }
            if (nResult == RES_INVALID_BUFFER_ID) {
                // The module holds no more buffers: merge what it has.
                i = nCount;
            } else if (EndIfFailed(nResult)) {
                return;
            }

            for (;;) {
                int nPresent = 0;
                nResult = m_comm.FingerDetect(&nPresent);
                if (nResult) {
                    Show("Error Connection");
                    return Finish(FlowStatus::Failed, nResult);
                }
                if (nPresent != 1) break;
                ShowNow("Release your finger");
                // Stop is not looked at here, but a closing dialog must not
                // wait for a finger that may never be lifted.
                if (m_bClosing) {
                    Show("Operation canceled");
                    return Finish(FlowStatus::Canceled);
                }
            }

            if (i == EXTRA_PRESS_BUFFER || !(i + 1 < nCount))
                Show("Input More Finger");
            else
                Show(Format("Input %d More Finger", nCount - i - 1));
            WriteControls();
            ++i;
            if (i < nCount) continue;

            if (nCount != 1) {
                nResult = m_comm.Merge(0, static_cast<uint8_t>(nCount));
                if (nResult == RES_TEMPLATE_INFO_LEAK) {
                    i = EXTRA_PRESS_BUFFER;
                    continue;
                }
                if (EndIfFailed(nResult)) return;
                Show("Release Finger");
                WriteControls();
            }
            break;
        }
        StoreTemplate(nSlot, Format("Result : Success\r\nTemplate No : %d", nSlot));
    }();

    BusyEnd(true);
}

bool CFlows::LoadImageFile(uint8_t* pbyDest, int nCapacity, int* pnWidth, int* pnHeight)
{
    FileDialogSpec spec;
    spec.strFilter = "BMP File(*.bmp)|*.bmp|All File(*.*)|*.*||";
    spec.strDefaultExt = "bmp";
    spec.strDefaultName = "Finger.bmp";
    spec.bOverwritePrompt = true;
    std::string strPath;
    if (!m_ui.ChooseOpenFile(spec, strPath)) return false;

    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    std::string strWhy;
    if (!flows::ReadBmpFile(strPath, pixels, &w, &h, &strWhy)) {
        Message(strWhy.empty() ? std::string("Load Fail!!!") : "Load Fail!!!\n" + strWhy);
        return false;
    }
    if (static_cast<long long>(w) * h > nCapacity) {
        Message(Format("Load Fail!!!\nThe image has %d x %d pixels; at most %d fit.", w, h, nCapacity));
        return false;
    }
    std::memcpy(pbyDest, pixels.data(), static_cast<size_t>(w) * static_cast<size_t>(h));
    *pnWidth = w;
    *pnHeight = h;
    return true;
}

void CFlows::OnEnrollFromImage()
{
    if (!BeginWithUserId("enroll_from_image")) return;
    const int nSlot = static_cast<int>(m_nUserId);
    const int nCount = EnrollCount(m_ctl.nEnrollCountIndex);
    m_report.Set("id", nSlot);
    if (!CheckSlot(nSlot, true)) return WriteControls();

    std::vector<uint8_t> block(static_cast<size_t>(ENROLL_IMAGE_SLOT_SIZE) * ENROLL_IMAGE_SLOTS);
    int anWidth[ENROLL_IMAGE_SLOTS] = {}, anHeight[ENROLL_IMAGE_SLOTS] = {};
    for (int i = 0; i < nCount; ++i) {
        if (!LoadImageFile(block.data() + static_cast<size_t>(i) * ENROLL_IMAGE_SLOT_SIZE,
                           ENROLL_IMAGE_SLOT_SIZE, &anWidth[i], &anHeight[i]))
            return Finish(FlowStatus::None);
    }
    // Progress pumps the UI; a dialog that closes meanwhile ends the flow.
    auto closing = [&] {
        if (!m_bClosing) return false;
        Show("Operation canceled");
        WriteControls();
        Finish(FlowStatus::Canceled);
        return true;
    };
    for (int i = 0; i < nCount; ++i) {
        int nResult = m_comm.DownImage(block.data() + static_cast<size_t>(i) * ENROLL_IMAGE_SLOT_SIZE,
                                       anWidth[i], anHeight[i]);
        if (EndIfFailed(nResult)) return WriteControls();
        if (closing()) return;
        nResult = m_comm.Generate(static_cast<uint16_t>(i));
        if (EndIfFailed(nResult)) return WriteControls();
    }
    if (nCount != 1) {
        const int nResult = m_comm.Merge(0, static_cast<uint8_t>(nCount));
        if (EndIfFailed(nResult)) return WriteControls();
    }
    StoreTemplate(nSlot, Format("Result : Success\r\nTemplate No : %d", nSlot));
    WriteControls();
}
