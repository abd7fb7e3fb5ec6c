// Just enough JSON for the files this tool writes and reads back.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A JSON string of the text's bytes, as they are.
std::string JsonQuote(const std::string& strText);

// Just enough JSON reading for the files this tool writes itself.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool b = false;
    double d = 0;
    std::string s;  // a string's text; a number's digits as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // A member of an object, or null.
    const JsonValue* Get(const std::string& strKey) const;
    // A member written as a whole number: nDefault when it is missing, and
    // false when it is anything else or outside nMin..nMax.
    bool Whole(const std::string& strKey, long long nMin, long long nMax, long long nDefault, long long* pn) const;
    std::string Str(const std::string& strKey) const;
};

// False, with a reason, for text that is not one JSON value.
bool JsonParse(const std::string& strText, JsonValue& value, std::string& strError);
