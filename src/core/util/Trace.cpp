#include "util/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Static initialisation runs before main: close enough to the program's start.
const std::chrono::steady_clock::time_point g_tStart = std::chrono::steady_clock::now();

// Never destroyed: a link's port may still trace from a static destructor at exit.
std::mutex& SinkMutex()
{
    static std::mutex* pMutex = new std::mutex;
    return *pMutex;
}

TraceSink& Sink()
{
    static TraceSink* pSink = new TraceSink;
    return *pSink;
}

}  // namespace

bool TraceEnabled()
{
    const char* psz = std::getenv(TRACE_ENV);
    return psz && *psz && std::strcmp(psz, "0") != 0;
}

void TraceWrite(const char* pszText)
{
    if (!pszText || !TraceEnabled()) return;
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        Sink()(pszText);
        return;
    }
    std::fputs(pszText, stderr);
    std::fflush(stderr);
}

void TraceWrite(const std::string& strText) { TraceWrite(strText.c_str()); }

long long TraceElapsedMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_tStart)
        .count();
}

void SetTraceSink(TraceSink fn)
{
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(fn);
}
