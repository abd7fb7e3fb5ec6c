// Enrollment: live presses (Enroll) and BMP images (Enroll From Image).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "module/Ops.h"

using texts::Format;

namespace {
// Enrolls a fingerprint template into the slot named by the user id, either from live presses or
// from BMP images picked one by one. Both handlers follow the same path: begin with the id,
// require an empty slot, gather the samples through ops, then store the result and report it. The
// bool helpers that can end the flow have already shown a text and finished it when they return
// false, so a caller just returns. Cancellation reaches the live path through polling of m_bCancel
// and m_bClosing, while the image path polls m_bClosing alone.
constexpr int MAX_ENROLL_COUNT = 10;

// Turns a zero-based list index into a number of samples: index 2 gives 3. No selection (-1) gives
// 1, and index 12 is held to 10.
int EnrollCount(int nSelection) { return std::clamp(nSelection + 1, 1, MAX_ENROLL_COUNT); }
}  // namespace

// True means a finger was captured and the flow goes on. An ended wait becomes Canceled with the
// caller's text, while other failures go through EndIfFailed.
bool CFlows::CaptureFinger(const char* pszCancelText, bool bEndOnNotAuthorized)
{
    const int nResult = ops::CaptureFinger(m_comm, StopCheck(), bEndOnNotAuthorized);
    if (nResult == ops::RESULT_ENDED) {
        Show(pszCancelText);
        Finish(FlowStatus::Canceled);
        return false;
    }
    if (EndIfFailed(nResult)) return false;
    SetLedState(LED_STATE_CAPTURED);
    return true;
}

std::function<bool()> CFlows::StopCheck()
{
    // Pumping first lets a Stop click still in the queue set m_bCancel before it is read in the
    // same poll. The callable holds this, so it must not outlive the flow object.
    return [this] {
        Pump();
        return m_bCancel != 0;
    };
}

bool CFlows::CheckSlot(int nSlot, bool bMustBeEmpty)
{
    bool bWrongState = false;
    const int nResult = ops::RequireSlot(m_comm, nSlot, bMustBeEmpty, &bWrongState);
    if (!bWrongState) return !EndIfFailed(nResult);
    Show(nResult == RES_TEMPLATE_EXISTS ? texts::SLOT_USED_TEXT : texts::SLOT_EMPTY_TEXT);
    Finish(FlowStatus::Failed, nResult);
    return false;
}

void CFlows::EndStore(int nResult, int nDupId, const std::string& strSuccess)
{
    if (nResult == 0) {
        Show(strSuccess);
        return Finish(FlowStatus::Success);
    }
    if (nResult == RES_DUPLICATED_ID) {
        Show(texts::DuplicateText(nDupId));
        m_report.Set("duplicate_id", nDupId);
    } else {
        ShowResult(nResult);
    }
    Finish(FlowStatus::Failed, nResult);
}

void CFlows::StoreTemplate(int nSlot, const std::string& strSuccess)
{
    int nDupId = 0;
    const int nResult = ops::Store(m_comm, nSlot, &nDupId);
    EndStore(nResult, nDupId, strSuccess);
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

        bool bWaitFailed = false;
        const int nResult = ops::EnrollPresses(
            m_comm, nCount, StopCheck(),
            [&](ops::EnrollEvent event, int, const std::string& strText) {
                switch (event) {
                case ops::EnrollEvent::Captured: return !m_ctl.bShowImage || DisplayImage();
                case ops::EnrollEvent::TryAgain: ShowNow(strText); break;
                case ops::EnrollEvent::Lift:
                case ops::EnrollEvent::StillDown:
                    ShowNow(strText);
                    // Stop is not looked at here, but a closing dialog must not
                    // wait for a finger that may never be lifted.
                    if (m_bClosing) {
                        Show(texts::CANCELED_TEXT);
                        Finish(FlowStatus::Canceled);
                        return false;
                    }
                    break;
                case ops::EnrollEvent::Next:
                    Show(strText);
                    WriteControls();
                    break;
                case ops::EnrollEvent::ExtraPress: break;
                }
                return true;
            },
            &bWaitFailed);
        // Stop during a finger wait; the other ends have said why.
        if (nResult == ops::RESULT_ENDED) {
            if (m_report.status == FlowStatus::None) {
                Show(texts::CANCELED_TEXT);
                Finish(FlowStatus::Canceled);
            }
            return;
        }
        if (bWaitFailed) {
            Show(texts::ENROLL_WAIT_FAILED_TEXT);
            return Finish(FlowStatus::Failed, nResult);
        }
        if (EndIfFailed(nResult)) return;
        if (nCount != 1) {
            Show("Release Finger");
            WriteControls();
        }
        StoreTemplate(nSlot, texts::EnrolledText(nSlot));
    }();

    BusyEnd(true);
}

bool CFlows::LoadImageFile(uint8_t* pbyDest, int nCapacity, int* pnWidth, int* pnHeight)
{
    FileDialogSpec spec;
    spec.strFilter = "BMP File(*.bmp)|*.bmp|All File(*.*)|*.*||";
    spec.strDefaultExt = "bmp";
    spec.strDefaultName = ExistingImageFile();
    spec.bOverwritePrompt = true;
    std::string strPath;
    if (!m_ui.ChooseOpenFile(spec, strPath)) return false;
    m_strImageFile = strPath;

    const ImageFile f = OpenImageFile(strPath, nCapacity, false, 0, 0);
    if (f.status != FlowStatus::Success) {
        Message(f.strMessage, f.strCaption, f.icon);
        return false;
    }
    std::memcpy(pbyDest, f.pixels.data(), f.pixels.size());
    *pnWidth = f.nWidth;
    *pnHeight = f.nHeight;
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
    std::vector<ops::ImageRef> images;
    for (int i = 0; i < nCount; ++i)
        images.push_back({block.data() + static_cast<size_t>(i) * ENROLL_IMAGE_SLOT_SIZE, anWidth[i], anHeight[i]});
    // Progress pumps the UI; a dialog that closes meanwhile ends the flow.
    const int nResult = ops::EnrollImages(m_comm, images, [this] { return m_bClosing; });
    if (nResult == ops::RESULT_ENDED) {
        Show(texts::CANCELED_TEXT);
        WriteControls();
        return Finish(FlowStatus::Canceled);
    }
    if (EndIfFailed(nResult)) return WriteControls();
    StoreTemplate(nSlot, texts::EnrolledText(nSlot));
    WriteControls();
}
