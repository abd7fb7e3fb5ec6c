#include "flows/FlowTexts.h"

using texts::FlowResultText;
using texts::Format;
using texts::MatchText;
using texts::NoMatchText;

namespace flows {

FlowStatus SearchOutcome(const ops::Match& m, FlowReport& report, std::string& strText)
{
    report.nResult = m.nResult;
    // Without a comparison there is no match time, so match_ms stays unset. A zero result still
    // ends as success here, but with no id or learn value.
    if (!m.bCompared) {
        strText = FlowResultText(m.nResult);
        return m.nResult ? FlowStatus::Failed : FlowStatus::Success;
    }
    report.Set("match_ms", m.nMs);
    if (m.nResult == 0) {
        strText = MatchText(m.nSlot, m.nLearn, m.nMs);
        report.Set("id", m.nSlot);
        report.Set("learn", m.nLearn);
        return FlowStatus::Success;
    }
    strText = NoMatchText(m.nResult, m.nMs);
    return FlowStatus::Failed;
}

FlowStatus VerifyOutcome(const ops::Match& m, int nSlot, FlowReport& report, std::string& strText)
{
    report.nResult = m.nResult;
    report.Set("match_ms", m.nMs);
    if (m.nResult == 0) {
        report.Set("learn", m.nLearn);
        // The text names the slot the caller asked for, not m.nSlot. When the match fails, the
        // time is found in the report alone.
        strText = MatchText(nSlot, m.nLearn, m.nMs);
        return FlowStatus::Success;
    }
    strText = FlowResultText(m.nResult);
    return FlowStatus::Failed;
}

}  // namespace flows
