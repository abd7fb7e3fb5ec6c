// The developer's trace: the serial class's failure lines and the packet
// monitor. Silent unless QUORVANE_TRACE is set (to anything but "0"), so
// operators never see it; the CLI's --trace only sets that variable.
#pragma once

#include <functional>
#include <string>

constexpr const char* TRACE_ENV = "QUORVANE_TRACE";

// Read on every call, so a front end may set the variable at any time before
// the first exchange.
bool TraceEnabled();

// Writes the text as it is (the caller ends its lines) when the trace is on.
void TraceWrite(const char* pszText);
void TraceWrite(const std::string& strText);

// Milliseconds since the program started.
long long TraceElapsedMs();

// Where trace text goes; null restores stderr. For tests.
using TraceSink = std::function<void(const std::string& strText)>;
void SetTraceSink(TraceSink fn);
