// SPDX-License-Identifier: Apache-2.0
//
// Folders for tests: a temporary one that goes with its contents, and what a
// folder holds.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Every entry of a folder, hidden ones too, sorted; none when it cannot be read.
inline std::vector<std::string> FolderEntries(const std::string& strDir)
{
    std::vector<std::string> names;
    if (DIR* pDir = ::opendir(strDir.c_str())) {
        while (const dirent* p = ::readdir(pDir)) {
            const std::string s = p->d_name;
            if (s != "." && s != "..") names.push_back(s);
        }
        ::closedir(pDir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry of a folder with its bytes.
inline std::map<std::string, std::string> FolderSnapshot(const std::string& strDir)
{
    std::map<std::string, std::string> files;
    for (const std::string& strName : FolderEntries(strDir)) {
        std::ifstream f(strDir + "/" + strName, std::ios::binary);
        files[strName] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return files;
}

class TempDir {
public:
    TempDir()
    {
        char sz[] = "/tmp/quorvane-test-XXXXXX";
        if (::mkdtemp(sz)) m_strPath = sz;
    }
    ~TempDir()
    {
        if (m_strPath.empty()) return;
        ::nftw(m_strPath.c_str(), [](const char* pszPath, const struct stat*, int, struct FTW*) {
            return ::remove(pszPath);
        }, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    std::string operator/(const std::string& strName) const { return m_strPath + "/" + strName; }
    // The entries of the folder, sorted.
    std::vector<std::string> List() const { return FolderEntries(m_strPath); }

private:
    std::string m_strPath;
};
