// How a match that ran ends in the result box and the flow's report.
#pragma once

#include <string>

#include "flows/Flows.h"
#include "module/Ops.h"
#include "module/Texts.h"

namespace flows {

// A 1:1 match that ran: as SearchOutcome, for nSlot.
FlowStatus VerifyOutcome(const ops::Match& m, int nSlot, FlowReport& report, std::string& strText);
// A 1:N match that ran or failed: the result box's text, into the report
// its values and code; the status it ends with.
FlowStatus SearchOutcome(const ops::Match& m, FlowReport& report, std::string& strText);

}  // namespace flows
