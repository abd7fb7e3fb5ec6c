#include "CliUi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CliPlatform.h"

namespace {

// The percentage of a progress text ("Uploading image...\r\n45%..."), or -1.
int ProgressPercent(const std::string& strText, std::string* pstrWhat)
{
    const size_t nBreak = strText.find("\r\n");
    if (nBreak == std::string::npos) return -1;
    const std::string strHead = strText.substr(0, nBreak);
    if (strHead.size() < 3 || strHead.compare(strHead.size() - 3, 3, "...") != 0) return -1;
    const std::string strTail = strText.substr(nBreak + 2);
    if (strTail.size() < 5 || strTail.compare(strTail.size() - 4, 4, "%...") != 0) return -1;
    char* pEnd = nullptr;
    long n = std::strtol(strTail.c_str(), &pEnd, 10);
    if (pEnd != strTail.c_str() + strTail.size() - 4 || n < 0 || n > 100) return -1;
    *pstrWhat = strHead;
    return static_cast<int>(n);
}

}  // namespace

CliUi::CliUi(CliOutput& out, bool bProgress) : m_out(out), m_bProgressTty(bProgress && StderrIsTerminal())
{
}

void CliUi::ReadControls(FlowControls& controls) { controls = m_inputs; }

void CliUi::WriteControls(const FlowControls& controls)
{
    m_inputs.strResult = controls.strResult;
    m_inputs.strTemplate = controls.strTemplate;
    m_inputs.strUserId = controls.strUserId;
    m_inputs.strParamValue = controls.strParamValue;
    m_inputs.strModuleSN = controls.strModuleSN;
    m_inputs.nCommMode = controls.nCommMode;
    m_inputs.nLanguage = controls.nLanguage;
    m_inputs.nImageWidth = controls.nImageWidth;
    m_inputs.nImageHeight = controls.nImageHeight;
    m_inputs.nDeviceId = controls.nDeviceId;
    m_inputs.bStretch = controls.bStretch;

    if (controls.strResult == m_strLastResult) return;
    m_strLastResult = controls.strResult;
    // Transfers draw their bar through OnProgress; their texts are not results.
    std::string strWhat;
    if (ProgressPercent(controls.strResult, &strWhat) >= 0) return;
    if (m_onResult) {
        EndProgress();
        m_onResult(controls.strResult);
    }
}

void CliUi::OnProgress(const FlowProgress& p)
{
    if (!m_bProgressTty) return;
    const auto tNow = std::chrono::steady_clock::now();
    if (p.strWhat != m_strTransfer || p.nWireDone < m_nWireSeen) {
        // A new transfer keeps the last line of the one before.
        EndProgress();
        m_strTransfer = p.strWhat;
        m_nDoneAtFirst = p.nDone;
        m_tFirst = tNow;
        m_nPercentDrawn = -1;
    }
    m_nWireSeen = p.nWireDone;
    const double dSeconds = std::chrono::duration<double>(tNow - m_tFirst).count();
    const ProgressFigures f = EstimateProgress(p, m_nDoneAtFirst, dSeconds);
    // A backup reports every slot: redraw when the figure moves, or now and then.
    if (f.nPercent == m_nPercentDrawn && tNow - m_tDrawn < std::chrono::milliseconds(250)) return;
    m_nPercentDrawn = f.nPercent;
    m_tDrawn = tNow;

    std::string strTail;
    if (f.dRate >= 0) strTail += "  " + FormatRate(f.dRate);
    if (f.dSecondsLeft >= 0) strTail += "  ETA " + FormatDuration(f.dSecondsLeft);
    const int nWidth = 30, nFill = f.nPercent * nWidth / 100;
    // Padded so that a shorter line covers a longer one drawn before.
    m_out.Bar(Format("\r%-24s [%s%s] %3d%%%-26s", p.strWhat.c_str(), std::string(nFill, '#').c_str(),
                     std::string(nWidth - nFill, '.').c_str(), f.nPercent, strTail.c_str()));
    m_bBarShown = true;
}

void CliUi::EndProgress()
{
    if (m_bBarShown) {
        m_out.Bar("\n");
        m_bBarShown = false;
    }
    m_strTransfer.clear();
    m_nWireSeen = -1;
}

void CliUi::Pump()
{
    if (m_onPump) m_onPump();
}

bool CliUi::IsClosing() const { return InterruptCount() > 1; }

FlowAnswer CliUi::MessageBox(const std::string& strText, const std::string& strCaption, FlowIcon,
                             FlowButtons buttons)
{
    EndProgress();
    m_messages.push_back(strText);
    m_out.Err(strCaption.empty() ? strText : strCaption + ": " + strText);
    // The command line already said what to do: questions are answered yes.
    if (buttons == FlowButtons::YesNo) return FlowAnswer::Yes;
    return FlowAnswer::Ok;
}

bool CliUi::ChooseOpenFile(const FileDialogSpec&, std::string& strPath)
{
    if (m_paths.empty()) return false;
    strPath = m_paths.front();
    m_paths.pop_front();
    return true;
}

bool CliUi::ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath)
{
    return ChooseOpenFile(spec, strPath);
}

bool CliUi::ChooseFolder(const std::string&, std::string& strPath)
{
    return ChooseOpenFile(FileDialogSpec(), strPath);
}
