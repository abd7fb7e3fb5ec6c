#include "CliOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "CliJson.h"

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

void JsonObject::Raw(const std::string& strKey, const std::string& strJson)
{
    for (auto& m : m_members) {
        if (m.first == strKey) {
            m.second = strJson;
            return;
        }
    }
    m_members.emplace_back(strKey, strJson);
}

void JsonObject::Add(const std::string& strKey, const std::string& strValue) { Raw(strKey, quorvane::jsonQuote(strValue)); }
void JsonObject::Add(const std::string& strKey, long long nValue) { Raw(strKey, std::to_string(nValue)); }
void JsonObject::Add(const std::string& strKey, bool bValue) { Raw(strKey, bValue ? "true" : "false"); }

void JsonObject::Add(const std::string& strKey, const std::vector<int>& anValues)
{
    std::string s = "[";
    for (size_t i = 0; i < anValues.size(); ++i) s += (i ? "," : "") + std::to_string(anValues[i]);
    Raw(strKey, s + "]");
}

void JsonObject::Add(const std::string& strKey, const std::vector<std::string>& astrValues)
{
    std::string s = "[";
    for (size_t i = 0; i < astrValues.size(); ++i) s += (i ? "," : "") + quorvane::jsonQuote(astrValues[i]);
    Raw(strKey, s + "]");
}

void JsonObject::Add(const std::string& strKey, const std::vector<JsonObject>& objects)
{
    std::string s = "[";
    for (size_t i = 0; i < objects.size(); ++i) s += (i ? "," : "") + objects[i].Str();
    Raw(strKey, s + "]");
}

bool JsonObject::Has(const std::string& strKey) const
{
    for (const auto& m : m_members)
        if (m.first == strKey) return true;
    return false;
}

std::string JsonObject::Str() const
{
    std::string s = "{";
    for (size_t i = 0; i < m_members.size(); ++i)
        s += (i ? "," : "") + quorvane::jsonQuote(m_members[i].first) + ":" + m_members[i].second;
    return s + "}";
}
