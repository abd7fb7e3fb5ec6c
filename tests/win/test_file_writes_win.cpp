// Files the flows write on Windows: moved over the name only when whole, and
// private ones closed to all but the owner, SYSTEM and Administrators.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "win32/HostKeyDaclWin32.h"
#include "util/FileAccess.h"

namespace {

std::string TempPath(const char* pszName)
{
    char sz[MAX_PATH];
    GetTempPathA(sizeof sz, sz);
    return std::string(sz) + pszName + "-" + std::to_string(GetCurrentProcessId());
}

std::vector<std::string> Names(const std::string& strDir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    const HANDLE h = FindFirstFileA((strDir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (fd.cFileName[0] != '.') names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
}

std::string Contents(const std::string& strPath)
{
    std::vector<uint8_t> buf(64);
    size_t n = 0;
    if (files::ReadWholeFile(strPath, buf.data(), buf.size(), &n, false) != files::FileStatus::Ok) return "?";
    return std::string(buf.begin(), buf.begin() + static_cast<long>(n));
}

files::FileStatus Write(const std::string& strPath, const std::string& s, files::FileAccess access)
{
    return files::WriteWholeFile(strPath, reinterpret_cast<const uint8_t*>(s.data()), s.size(), false, access);
}

TEST(FileWritesWin32, PrivateFileReplacesTheOldOneAndKeepsOthersOut)
{
    const std::string strDir = TempPath("quorvane-files");
    ASSERT_TRUE(CreateDirectoryA(strDir.c_str(), nullptr));
    const std::string strPath = strDir + "\\t.fpt";
    ASSERT_EQ(Write(strPath, "old", files::FileAccess::Shared), files::FileStatus::Ok);
    ASSERT_EQ(Write(strPath, "new bytes", files::FileAccess::Private), files::FileStatus::Ok);
    EXPECT_EQ(Contents(strPath), "new bytes");
    EXPECT_EQ(Names(strDir), std::vector<std::string>{"t.fpt"});

    HANDLE hToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken));
    BYTE abyToken[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD dwLen = 0;
    ASSERT_TRUE(GetTokenInformation(hToken, TokenUser, abyToken, sizeof abyToken, &dwLen));
    CloseHandle(hToken);
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(strPath.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &pSd),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::string strWho;
    EXPECT_TRUE(HostKeyDaclIsPrivate(pSd, reinterpret_cast<TOKEN_USER*>(abyToken)->User.Sid, strWho)) << strWho;
    LocalFree(pSd);

    // A folder at the name is neither written over nor read, and nothing is
    // left beside it.
    const std::string strFolder = strDir + "\\d.fpt";
    ASSERT_TRUE(CreateDirectoryA(strFolder.c_str(), nullptr));
    EXPECT_NE(Write(strFolder, "x", files::FileAccess::Private), files::FileStatus::Ok);
    EXPECT_FALSE(files::LastFileError().empty());
    EXPECT_EQ(Names(strDir), (std::vector<std::string>{"d.fpt", "t.fpt"}));
    files::CReadFile file;
    EXPECT_FALSE(file.Open(strFolder));
    EXPECT_EQ(files::LastFileError(), "not a regular file (a folder)");

    RemoveDirectoryA(strFolder.c_str());
    DeleteFileA(strPath.c_str());
    RemoveDirectoryA(strDir.c_str());
}

// At a name the operator gave only a plain file of the user's is replaced:
// a link someone put there is neither followed nor replaced, and a device
// name is not written to.
TEST(FileWritesWin32, WhatOthersPutAtTheNameIsLeftAlone)
{
    const std::string strDir = TempPath("quorvane-links");
    ASSERT_TRUE(CreateDirectoryA(strDir.c_str(), nullptr));
    const std::string strVictim = strDir + "\\victim";
    ASSERT_EQ(Write(strVictim, "victim", files::FileAccess::Shared), files::FileStatus::Ok);

    const std::string strLink = strDir + "\\link.fpt";
    // Making a link may need a privilege the test lacks, and Wine makes
    // links that do not show as reparse points; then there is nothing to
    // judge.
    const bool bLink = CreateSymbolicLinkA(strLink.c_str(), "victim", 0x2 /* unprivileged */) &&
                       GetFileAttributesA(strLink.c_str()) != INVALID_FILE_ATTRIBUTES &&
                       (GetFileAttributesA(strLink.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    if (bLink) {
        EXPECT_EQ(Write(strLink, "new", files::FileAccess::Private), files::FileStatus::OpenFailed);
        EXPECT_EQ(files::LastFileError(), "not a regular file (a link)");
        EXPECT_EQ(Contents(strVictim), "victim");
        EXPECT_TRUE(GetFileAttributesA(strLink.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_EQ(files::WriteSecretFile(strLink, reinterpret_cast<const uint8_t*>("k"), 1, files::FileReplace::Always),
                  files::FileStatus::OpenFailed);
        EXPECT_EQ(Contents(strVictim), "victim");
    } else {
        std::printf("no symbolic link shows as one here: that case is skipped\n");
    }
    DeleteFileA(strLink.c_str());

    EXPECT_EQ(Write("NUL", "new", files::FileAccess::Private), files::FileStatus::OpenFailed);
    EXPECT_EQ(files::LastFileError(), "not a regular file (a device)");

    // The user's own file is replaced, a new name made.
    ASSERT_EQ(Write(strVictim, "mine", files::FileAccess::Private), files::FileStatus::Ok);
    EXPECT_EQ(Contents(strVictim), "mine");
    ASSERT_EQ(Write(strDir + "\\new.fpt", "new", files::FileAccess::Shared), files::FileStatus::Ok);
    std::vector<std::string> names = Names(strDir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"new.fpt", "victim"}));

    DeleteFileA((strDir + "\\new.fpt").c_str());
    DeleteFileA(strVictim.c_str());
    RemoveDirectoryA(strDir.c_str());
}

}  // namespace
