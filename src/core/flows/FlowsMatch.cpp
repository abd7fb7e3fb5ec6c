// Verification (1:1) and identification (1:N) of live fingers, PC-side
// templates and images, and the finger-present query.
#include <chrono>
#include <thread>

#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "module/Ops.h"

using texts::Format;

void CFlows::OnVerify()
{
    if (!BeginWithUserId("verify")) return;
    BusyStart(true);
    m_bCancel = 0;
    const int nSlot = static_cast<int>(m_nUserId);
    m_report.Set("id", nSlot);

    [&] {
        if (!CheckSlot(nSlot, false)) return;
        SetLedState(LED_STATE_WAIT_FINGER);
        Show("Input your finger.");
        WriteControls();
        if (!CaptureFinger(texts::WAIT_CANCELED_TEXT, false)) return;
        ShowNow("Release your finger");
        if (m_ctl.bShowImage && !DisplayImage()) return;

        const ops::Match m = ops::VerifyFinger(m_comm, nSlot);
        if (!m.bCompared) {
            EndIfFailed(m.nResult);
            return;
        }
        std::string strText;
        const FlowStatus status = flows::VerifyOutcome(m, nSlot, m_report, strText);
        Show(strText);
        SetLedState(status == FlowStatus::Success ? LED_STATE_SUCCESS : LED_STATE_FAILURE);
        Finish(status, m.nResult);
    }();

    BusyEnd(true);
}

void CFlows::OnIdentify()
{
    BeginReport("identify");
    ReadControls();
    BusyStart(true);
    m_bCancel = 0;
    Show("");
    long long nMatches = 0, nTries = 0;

    for (;;) {
        SetLedState(LED_STATE_WAIT_FINGER);
        Pump();
        if (m_ctl.strResult.empty())
            Show("Input your finger.");
        else
            Show(m_ctl.strResult + "\r\nInput your finger.");
        WriteControls();

        if (!CaptureFinger(texts::WAIT_CANCELED_TEXT, true)) break;
        ShowNow("Release your finger");
        if (m_ctl.bShowImage && !DisplayImage()) break;

        const ops::Match m = ops::IdentifyFinger(m_comm);
        if (!m.bCompared) {
            Show(texts::FlowResultText(m.nResult));
            if (m.nResult == RES_COMM_FAIL) {
                Finish(FlowStatus::Failed, m.nResult);
                break;
            }
            // Deliberately without pumping, as the module needs the finger gone.
            if (!m_bClosing) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        ++nTries;
        std::string strText;
        const bool bMatched = flows::SearchOutcome(m, m_report, strText) == FlowStatus::Success;
        if (bMatched) ++nMatches;
        Show(strText);
        SetLedState(bMatched ? LED_STATE_SUCCESS : LED_STATE_FAILURE);
        m_report.Set("tries", nTries);
        m_report.Set("matches", nMatches);
        WriteControls();
        Pump();
    }

    BusyEnd(true);
}

void CFlows::OnIdentifyTemplate()
{
    BeginReport("identify_template");
    ReadControls();
    if (!m_bTemplateValid) {
        Message("Please open template file to verify!");
        return Finish(FlowStatus::BadInput);
    }
    if (!ValidateUserId()) return Finish(FlowStatus::BadInput);
    BusyStart(true);

    EndSearch(ops::IdentifyTemplate(m_comm, m_abTemplate, m_nTemplateSize));

    BusyEnd(false);
}

void CFlows::OnIdentifyImage()
{
    BeginReport("identify_image");
    ReadControls();
    if (!m_bImageValid) {
        Message("Please open image file to verify!");
        return Finish(FlowStatus::BadInput);
    }
    if (!ValidateUserId()) return Finish(FlowStatus::BadInput);
    BusyStart(false);

    ShowNow("Downloading image...");
    EndSearch(ops::IdentifyImage(m_comm, g_abImage, g_nImageWidth, g_nImageHeight));

    BusyEnd(false);
}

void CFlows::EndSearch(const ops::Match& m)
{
    std::string strText;
    const FlowStatus status = flows::SearchOutcome(m, m_report, strText);
    Show(strText);
    Finish(status, m.nResult);
}

void CFlows::EndVerify(int nResult, const std::string& strSuccess)
{
    if (nResult == 0) {
        Show(strSuccess);
        SetLedState(LED_STATE_SUCCESS);
        return Finish(FlowStatus::Success);
    }
    ShowResult(nResult);
    SetLedState(LED_STATE_FAILURE);
    Finish(FlowStatus::Failed, nResult);
}

void CFlows::OnVerifyDownTemplate()
{
    BeginReport("verify_down_template");
    if (!m_bTemplateValid) {
        Message("Please open template file to verify!");
        return Finish(FlowStatus::BadInput);
    }
    BusyStart(true);
    m_bCancel = 0;

    [&] {
        if (EndIfFailed(ops::LoadMatchTemplate(m_comm, m_abTemplate, m_nTemplateSize))) return;
        SetLedState(LED_STATE_WAIT_FINGER);
        Show("Input your finger.");
        WriteControls();
        if (!CaptureFinger(texts::TEMPLATE_WAIT_CANCELED_TEXT, false)) return;
        ShowNow("Release your finger");
        const ops::Match m = ops::MatchCapturedWithLoaded(m_comm);
        if (!m.bCompared) {
            EndIfFailed(m.nResult);
            return;
        }
        EndVerify(m.nResult, texts::TEMPLATE_VERIFIED_TEXT);
    }();

    BusyEnd(true);
}

void CFlows::OnIsPressFinger()
{
    BeginReport("is_press_finger");
    SetLedState(LED_STATE_WAIT_FINGER);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int nPresent = 0;
    const int nResult = ops::FingerPresent(m_comm, &nPresent);
    SetLedState(LED_STATE_CAPTURED);
    if (EndIfFailed(nResult)) return WriteControls();
    m_report.Set("finger", nPresent != 0);
    EndSucceeded(texts::FingerText(nPresent != 0));
    SetLedState(LED_STATE_IDLE);
}
