/*
 * Quotes strings for JSON and parses JSON text into a tree of JsonValue. JsonParse runs a
 * JsonReader, which walks the text once with a single cursor and calls itself for nested values;
 * the first failure stops the walk and is reported with its byte position. Numbers keep their
 * source text beside the double, and Whole reads that text so that large integers stay exact. Get,
 * Whole and Str then look up members of a parsed object by key.
 */
#include "util/Json.h"

#include <cstdio>
#include <cstdlib>

std::string JsonQuote(const std::string& strText)
{
    std::string out = "\"";
    // Unsigned, because as a signed char the bytes of UTF-8 text would be negative and fall into
    // the control character branch. As it is they pass through unchanged.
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

// Takes the first match when a key occurs twice. The pointer leads into members, so it holds only
// while this value lives and its members are not changed.
const JsonValue* JsonValue::Get(const std::string& strKey) const
{
    for (const auto& m : members)
        if (m.first == strKey) return &m.second;
    return nullptr;
}

// A missing key gives nDefault, which is not checked against the range. A member of another type
// or out of range returns false and leaves *pn as it was.
bool JsonValue::Whole(const std::string& strKey, long long nMin, long long nMax, long long nDefault,
                      long long* pn) const
{
    const JsonValue* p = Get(strKey);
    if (!p) {
        *pn = nDefault;
        return true;
    }
    if (p->type != Type::Number) return false;
    // From the digits, not the double: 4294967297 must not become 1, nor 1e300 anything.
    const std::string& t = p->s;
    const bool bNegative = !t.empty() && t[0] == '-';
    if (t.size() == (bNegative ? 1u : 0u) || t.size() > 19) return false;
    long long n = 0;
    for (size_t i = bNegative ? 1 : 0; i < t.size(); ++i) {
        // Refuses "2.0" and "1e3" too: the value must be written as plain digits.
        if (t[i] < '0' || t[i] > '9') return false;
        n = n * 10 + (t[i] - '0');
    }
    if (bNegative) n = -n;
    if (n < nMin || n > nMax) return false;
    *pn = n;
    return true;
}

// A missing key, a member of another type and an empty string look the same to the caller.
std::string JsonValue::Str(const std::string& strKey) const
{
    const JsonValue* p = Get(strKey);
    return p && p->type == Type::String ? p->s : std::string();
}

namespace {

// Recursive descent over the text, with m_i as the cursor the methods share. Each one leaves it
// just after what it read, and a false return is passed straight up. The text is held by reference
// and must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string& s) : m_s(s) {}

    bool Document(JsonValue& v)
    {
        if (!Value(v, 0)) return false;
        Space();
        return m_i == m_s.size() || Fail("text after the value");
    }
    std::string m_strError;

private:
    // Keeps the first reason and returns false, so a caller can fail in one statement. The
    // position is where the cursor stands, which may be just past the offending byte.
    bool Fail(const char* pszWhy)
    {
        if (m_strError.empty()) m_strError = std::string(pszWhy) + " at byte " + std::to_string(m_i);
        return false;
    }
    void Space()
    {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
    }
    // Does not look at what follows: "truex" matches here, and the x is refused by whoever reads
    // on.
    bool Literal(const char* psz)
    {
        const std::string t = psz;
        if (m_s.compare(m_i, t.size(), t) != 0) return Fail("unexpected text");
        m_i += t.size();
        return true;
    }
    // The cursor must stand on the opening quote. Decoded text is appended to out.
    bool String(std::string& out)
    {
        ++m_i;  // the opening quote
        while (m_i < m_s.size() && m_s[m_i] != '"') {
            char c = m_s[m_i++];
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last byte leaves the loop and ends as an unterminated string.
            if (m_i >= m_s.size()) break;
            c = m_s[m_i++];
            switch (c) {
            case '"': case '\\': case '/': out += c; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (m_i + 4 > m_s.size()) return Fail("short \\u escape");
                unsigned n = 0;
                for (int k = 0; k < 4; ++k) {
                    const char h = m_s[m_i++];
                    n <<= 4;
                    if (h >= '0' && h <= '9') n |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f') n |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') n |= static_cast<unsigned>(h - 'A' + 10);
                    else return Fail("bad \\u escape");
                }
                // What this tool writes never needs more than one unit.
                if (n < 0x80) {
                    out += static_cast<char>(n);
                } else if (n < 0x800) {
                    out += static_cast<char>(0xC0 | (n >> 6));
                    out += static_cast<char>(0x80 | (n & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (n >> 12));
                    out += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (n & 0x3F));
                }
                break;
            }
            default: return Fail("bad escape");
            }
        }
        if (m_i >= m_s.size()) return Fail("unterminated string");
        ++m_i;
        return true;
    }
    bool Value(JsonValue& v, int nDepth)
    {
        // Bounds the recursion, so deeply nested input cannot use up the stack. The outermost
        // value has depth 0; depth 32 still passes and 33 fails.
        if (nDepth > 32) return Fail("nested too deep");
        Space();
        if (m_i >= m_s.size()) return Fail("missing value");
        const char c = m_s[m_i];
        if (c == '"') {
            v.type = JsonValue::Type::String;
            return String(v.s);
        }
        if (c == '{') {
            v.type = JsonValue::Type::Object;
            ++m_i;
            Space();
            if (m_i < m_s.size() && m_s[m_i] == '}') return ++m_i, true;
            for (;;) {
                // After a comma the loop insists on another key, so {"a":1,} is refused. The empty
                // object was dealt with before the loop.
                Space();
                if (m_i >= m_s.size() || m_s[m_i] != '"') return Fail("expected a key");
                std::pair<std::string, JsonValue> m;
                if (!String(m.first)) return false;
                Space();
                if (m_i >= m_s.size() || m_s[m_i] != ':') return Fail("expected ':'");
                ++m_i;
                if (!Value(m.second, nDepth + 1)) return false;
                // Duplicate keys are both kept, in the order of the text.
                v.members.push_back(std::move(m));
                Space();
                if (m_i < m_s.size() && m_s[m_i] == ',') { ++m_i; continue; }
                if (m_i < m_s.size() && m_s[m_i] == '}') return ++m_i, true;
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.type = JsonValue::Type::Array;
            ++m_i;
            Space();
            if (m_i < m_s.size() && m_s[m_i] == ']') return ++m_i, true;
            for (;;) {
                JsonValue item;
                if (!Value(item, nDepth + 1)) return false;
                v.items.push_back(std::move(item));
                Space();
                if (m_i < m_s.size() && m_s[m_i] == ',') { ++m_i; continue; }
                if (m_i < m_s.size() && m_s[m_i] == ']') return ++m_i, true;
                return Fail("expected ',' or ']'");
            }
        }
        // The comma operator sets the type and value first and then returns what Literal says.
        if (c == 't') return v.type = JsonValue::Type::Bool, v.b = true, Literal("true");
        if (c == 'f') return v.type = JsonValue::Type::Bool, Literal("false");
        if (c == 'n') return Literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            // JSON's own grammar: strtod alone would take "0x10", "inf" and "nan".
            const size_t nBegin = m_i;
            auto digits = [&] {
                const size_t n = m_i;
                while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
                return m_i > n;
            };
            if (m_s[m_i] == '-') ++m_i;
            // A leading zero stands alone: in "01" the number ends after the 0, and the 1 is then
            // refused as stray text.
            if (m_i < m_s.size() && m_s[m_i] == '0') ++m_i;
            else if (!digits()) return Fail("bad number");
            if (m_i < m_s.size() && m_s[m_i] == '.') {
                ++m_i;
                if (!digits()) return Fail("bad number");
            }
            if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
                ++m_i;
                if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
                if (!digits()) return Fail("bad number");
            }
            v.type = JsonValue::Type::Number;
            // The exact digits stay in s for Whole, since a double cannot hold each integer above
            // 2^53.
            v.s = m_s.substr(nBegin, m_i - nBegin);
            v.d = std::strtod(v.s.c_str(), nullptr);
            return true;
        }
        return Fail("unexpected character");
    }

    const std::string& m_s;
    size_t m_i = 0;
};

}  // namespace

bool JsonParse(const std::string& strText, JsonValue& value, std::string& strError)
{
    JsonReader r(strText);
    // Clears what an earlier parse left behind. After a failure value may hold the part read so
    // far; strError is written only then.
    value = JsonValue();
    if (r.Document(value)) return true;
    strError = r.m_strError;
    return false;
}
