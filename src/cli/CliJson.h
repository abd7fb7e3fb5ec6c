// The one JSON object a command prints with --json: members in the order
// first added, a member added again keeps its place.
#pragma once

#include <string>
#include <utility>
#include <vector>

class JsonObject {
public:
    void Add(const std::string& strKey, const std::string& strValue);
    void Add(const std::string& strKey, const char* pszValue) { Add(strKey, std::string(pszValue)); }
    void Add(const std::string& strKey, long long nValue);
    void Add(const std::string& strKey, int nValue) { Add(strKey, static_cast<long long>(nValue)); }
    void Add(const std::string& strKey, bool bValue);
    void Add(const std::string& strKey, const std::vector<int>& anValues);
    void Add(const std::string& strKey, const std::vector<std::string>& astrValues);
    void Add(const std::string& strKey, const std::vector<JsonObject>& objects);
    bool Has(const std::string& strKey) const;
    std::string Str() const;

private:
    void Raw(const std::string& strKey, const std::string& strJson);
    std::vector<std::pair<std::string, std::string>> m_members;
};
