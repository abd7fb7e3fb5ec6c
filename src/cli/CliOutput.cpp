#include "CliOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "util/Json.h"

namespace {

// Threads write whole lines, one writer at a time.
std::mutex& OutputMutex()
{
    static std::mutex m;
    return m;
}

thread_local bool t_bCurrentSet = false;
thread_local CliOutput* t_pCurrent = nullptr;

}  // namespace

CliOutput::CliOutput(std::string strPort) : m_strPort(std::move(strPort)) {}

CliOutput& CliOutput::Plain()
{
    static CliOutput out;
    return out;
}

CliOutput* CliOutput::Current() { return t_bCurrentSet ? t_pCurrent : &Plain(); }

void CliOutput::SetCurrent(CliOutput* pOut)
{
    t_pCurrent = pOut;
    t_bCurrentSet = true;
}

void CliOutput::Lines(FILE* f, const std::string& strText)
{
    std::string strAll;
    if (m_strPort.empty()) {
        strAll = strText + "\n";
    } else {
        size_t nStart = 0;
        while (nStart <= strText.size()) {
            size_t nEnd = strText.find('\n', nStart);
            if (nEnd == std::string::npos) nEnd = strText.size();
            strAll += m_strPort + ": " + strText.substr(nStart, nEnd - nStart) + "\n";
            nStart = nEnd + 1;
        }
    }
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fputs(strAll.c_str(), f);
    std::fflush(f);
}

void CliOutput::Out(const std::string& strText) { Lines(stdout, strText); }

void CliOutput::Err(const std::string& strText) { Lines(stderr, strText); }

void CliOutput::Json(const JsonObject& o)
{
    ++m_nJson;
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fprintf(stdout, "%s\n", o.Str().c_str());
    std::fflush(stdout);
}

void CliOutput::Bar(const std::string& strText)
{
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fputs(strText.c_str(), stderr);
    std::fflush(stderr);
}

std::string Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&s[0], s.size() + 1, pszFormat, args);
    va_end(args);
    return s;
}
