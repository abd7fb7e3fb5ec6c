#include "CliUi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CliPlatform.h"

CliUi::CliUi(CliOutput& out, bool bProgress) : m_out(out), m_bProgressTty(bProgress && StderrIsTerminal())
{
}

void CliUi::OnProgress(const quorvane::Progress& p)
{
    if (!m_bProgressTty) return;
    const auto tNow = std::chrono::steady_clock::now();
    if (p.what != m_strTransfer || p.wireDone < m_nWireSeen) {
        // A new transfer keeps the last line of the one before.
        EndProgress();
        m_strTransfer = p.what;
        m_nDoneAtFirst = p.done;
        m_tFirst = tNow;
        m_nPercentDrawn = -1;
        m_nQuarterTold = -1;
    }
    m_nWireSeen = p.wireDone;
    const double dSeconds = std::chrono::duration<double>(tNow - m_tFirst).count();
    const quorvane::ProgressFigures f = quorvane::progressFigures(p, m_nDoneAtFirst, dSeconds);
    std::string strTail;
    if (f.rate >= 0) strTail += "  " + quorvane::formatRate(f.rate);
    if (f.secondsLeft >= 0) strTail += "  ETA " + quorvane::formatDuration(f.secondsLeft);
    if (m_out.Prefixed()) {
        // A line at the start, at each quarter and at the end: enough to see
        // every module move, few enough to read a tray of them.
        const int nQuarter = f.percent / 25;
        if (nQuarter <= m_nQuarterTold) return;
        m_nQuarterTold = nQuarter;
        m_out.Err(quorvane::format("%s %3d%%%s", p.what.c_str(), f.percent, strTail.c_str()));
        return;
    }
    // A backup reports every slot: redraw when the figure moves, or now and then.
    if (f.percent == m_nPercentDrawn && tNow - m_tDrawn < std::chrono::milliseconds(250)) return;
    m_nPercentDrawn = f.percent;
    m_tDrawn = tNow;

    const int nWidth = 30, nFill = f.percent * nWidth / 100;
    // Padded so that a shorter line covers a longer one drawn before.
    m_out.Bar(quorvane::format("\r%-24s [%s%s] %3d%%%-26s", p.what.c_str(), std::string(nFill, '#').c_str(),
                     std::string(nWidth - nFill, '.').c_str(), f.percent, strTail.c_str()));
    m_bBarShown = true;
}

void CliUi::EndProgress()
{
    if (m_bBarShown) {
        m_out.EndBar();
        m_bBarShown = false;
    }
    m_strTransfer.clear();
    m_nWireSeen = -1;
}

void CliUi::Message(const std::string& strText, const std::string& strCaption)
{
    EndProgress();
    m_messages.push_back(strText);
    m_out.Err(strCaption.empty() ? strText : strCaption + ": " + strText);
}
