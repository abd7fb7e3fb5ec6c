/*
 * Builds JSON text for output. A JsonObject keeps its members as pairs of a key and finished JSON
 * text, in the order they were first added. The Add overloads turn their value into such text and
 * store it through Raw, and Str joins the pairs, so objects can be nested by adding their Str.
 */
#include "Json.h"

#include <cstdio>

std::string JsonQuote(const std::string& strText)
{
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the control
    // character test; they pass through unchanged.
    for (unsigned char c : strText) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char sz[8];
                std::snprintf(sz, sizeof sz, "\\u%04x", c);
                out += sz;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// A repeated key replaces the value and keeps its place, so a key appears once. strJson must
// already be valid JSON, as it is not quoted here.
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

void JsonObject::Add(const std::string& strKey, const std::string& strValue) { Raw(strKey, JsonQuote(strValue)); }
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
    for (size_t i = 0; i < astrValues.size(); ++i) s += (i ? "," : "") + JsonQuote(astrValues[i]);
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
        s += (i ? "," : "") + JsonQuote(m_members[i].first) + ":" + m_members[i].second;
    return s + "}";
}
