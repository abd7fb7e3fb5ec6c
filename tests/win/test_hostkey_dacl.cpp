// Who may reach the host key file on Windows: the judgement on security
// descriptors built here, and a key file written and checked for real.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "win32/HostKeyDaclWin32.h"
#include "crypt/HostKeyPlatform.h"

namespace {

// A security descriptor from SDDL text; "U" in the text stands for pUser.
struct CDescriptor {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    explicit CDescriptor(const std::string& strSddl)
    {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(strSddl.c_str(), SDDL_REVISION_1, &pSd,
                                                                         nullptr))
            << strSddl;
    }
    ~CDescriptor() { LocalFree(pSd); }
};

// An account of our own for "the user": a SID no well-known account has.
const char kUser[] = "S-1-5-21-1111-2222-3333-1001";
const char kOther[] = "S-1-5-21-1111-2222-3333-1002";

std::string With(std::string s)
{
    for (size_t i; (i = s.find("%U")) != std::string::npos;) s.replace(i, 2, kUser);
    for (size_t i; (i = s.find("%O")) != std::string::npos;) s.replace(i, 2, kOther);
    return s;
}

TEST(HostKeyDacl, JudgesOwnerAndEveryGrant)
{
    struct Case {
        const char* pszSddl;
        bool bPrivate;
        const char* pszWho;  // part of the reason when refused
    } cases[] = {
        // What keygen writes.
        {"O:%UD:P(A;;FA;;;%U)(A;;FA;;;SY)(A;;FA;;;BA)", true, ""},
        {"O:%UD:P(A;;FA;;;%U)", true, ""},
        {"O:BAD:P(A;;FA;;;%U)(A;;FA;;;BA)", true, ""},
        // A denial takes nothing away from the owner's privacy.
        {"O:%UD:P(D;;FA;;;WD)(A;;FA;;;%U)", true, ""},
        // Grants to children only do not reach the file itself.
        {"O:%UD:P(A;;FA;;;%U)(A;OIIO;FR;;;WD)", true, ""},
        {"O:%UD:P(A;;FA;;;%U)(A;;FR;;;WD)", false, "S-1-1-0"},
        {"O:%UD:P(A;;FA;;;%U)(A;;FR;;;BU)", false, "S-1-5-32-545"},
        {"O:%UD:P(A;;FA;;;%U)(A;;FR;;;AU)", false, "S-1-5-11"},
        {"O:%UD:P(A;;FA;;;%U)(A;;FW;;;%O)", false, kOther},
        {"O:%OD:P(A;;FA;;;%U)", false, "owned by"},
        // No DACL at all lets everyone in.
        {"O:%U", false, "no access list"},
    };
    BYTE abyUser[SECURITY_MAX_SID_SIZE];
    PSID pUserSid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(kUser, &pUserSid));
    ASSERT_TRUE(CopySid(sizeof abyUser, abyUser, pUserSid));
    LocalFree(pUserSid);
    for (const Case& c : cases) {
        CDescriptor sd(With(c.pszSddl));
        std::string strWho;
        EXPECT_EQ(HostKeyDaclIsPrivate(sd.pSd, abyUser, strWho), c.bPrivate) << c.pszSddl;
        if (!c.bPrivate) {
            EXPECT_NE(strWho.find(c.pszWho), std::string::npos) << c.pszSddl << ": " << strWho;
        }
    }
}

std::string TempPath(const char* pszName)
{
    char sz[MAX_PATH];
    GetTempPathA(sizeof sz, sz);
    return std::string(sz) + pszName + "-" + std::to_string(GetCurrentProcessId());
}

TEST(HostKeyFileWin32, WrittenPrivateThenRefusedWhenOpenedToEveryone)
{
    const std::string strDir = TempPath("quorvane-key");
    const std::string strPath = strDir + "\\sub\\host-key";
    std::string strWhy;
    ASSERT_TRUE(HostKeyPlatformWriteNew(strPath, "N=1\n", false, strWhy)) << strWhy;
    EXPECT_TRUE(HostKeyPlatformCheckPrivate(strPath, strWhy)) << strWhy;

    // Never over an existing file without being asked.
    EXPECT_FALSE(HostKeyPlatformWriteNew(strPath, "N=2\n", false, strWhy));
    EXPECT_NE(strWhy.find(strPath), std::string::npos) << strWhy;
    EXPECT_TRUE(HostKeyPlatformWriteNew(strPath, "N=3\n", true, strWhy)) << strWhy;

    // Everyone may read it now: refused, naming the file and the fix.
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;WD)", SDDL_REVISION_1, &pSd,
                                                                     nullptr));
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pAcl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(pSd, &bPresent, &pAcl, &bDefaulted));
    ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(strPath.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, pAcl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(pSd);
    EXPECT_FALSE(HostKeyPlatformCheckPrivate(strPath, strWhy));
    EXPECT_NE(strWhy.find(strPath), std::string::npos) << strWhy;
    EXPECT_NE(strWhy.find("icacls"), std::string::npos) << strWhy;

    DeleteFileA(strPath.c_str());
    RemoveDirectoryA((strDir + "\\sub").c_str());
    RemoveDirectoryA(strDir.c_str());
}

TEST(HostKeyFileWin32, MissingFileNamesKeygen)
{
    std::string strWhy;
    EXPECT_FALSE(HostKeyPlatformCheckPrivate(TempPath("no-such-key"), strWhy));
    EXPECT_NE(strWhy.find("keygen"), std::string::npos) << strWhy;
}

TEST(HostKeyFileWin32, DefaultPathIsUnderAppData)
{
    SetEnvironmentVariableA("QUORVANE_HOST_KEY", nullptr);
    _putenv("QUORVANE_HOST_KEY=");
    char sz[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableA("APPDATA", sz, sizeof sz), 0u);
    EXPECT_EQ(HostKeyPlatformDefaultPath(), std::string(sz) + "\\Quorvane\\host-key");
    _putenv("QUORVANE_HOST_KEY=C:\\keys\\mine");
    EXPECT_EQ(HostKeyPlatformDefaultPath(), "C:\\keys\\mine");
    _putenv("QUORVANE_HOST_KEY=");
}

}  // namespace
