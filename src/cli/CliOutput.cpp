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

// A bar's line is open on stderr: whatever is written next starts a line of its own.
bool g_bBarOpen = false;

void EndBarLocked()
{
    if (!g_bBarOpen) return;
    std::fputs("\n", stderr);
    std::fflush(stderr);
    g_bBarOpen = false;
}

thread_local bool t_bCurrentSet = false;
thread_local CliOutput* t_pCurrent = nullptr;

// Control characters as escapes; bLines keeps line breaks as they are.
// C1 controls count too: a terminal may obey them in UTF-8 (C2 80..9F).
std::string Escaped(const std::string& strText, bool bLines)
{
    std::string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(strText[i]);
        const bool bC1 = c == 0xC2 && i + 1 < strText.size() && (static_cast<unsigned char>(strText[i + 1]) & 0xE0) == 0x80;
        if ((c >= 0x20 && c != 0x7F && !bC1) || (c == '\n' && bLines) || (c == '\t' && bLines)) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char sz[12];
            if (bC1)
                std::snprintf(sz, sizeof sz, "\\x%02x\\x%02x", c, static_cast<unsigned char>(strText[++i]));
            else
                std::snprintf(sz, sizeof sz, "\\x%02x", c);
            out += sz;
        }
        }
    }
    return out;
}

}  // namespace

std::string Shown(const std::string& strText) { return Escaped(strText, false); }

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

void CliOutput::Lines(FILE* f, const std::string& strRaw)
{
    // Whatever slipped past Shown still cannot reach the terminal raw.
    const std::string strText = Escaped(strRaw, true);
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
    // stdout may be the same terminal: either would land on the bar's line.
    EndBarLocked();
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
    if (strText.empty()) return;
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fputs(strText.c_str(), stderr);
    std::fflush(stderr);
    g_bBarOpen = strText.back() != '\n';
}

void CliOutput::EndBar()
{
    std::lock_guard<std::mutex> lock(OutputMutex());
    EndBarLocked();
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
