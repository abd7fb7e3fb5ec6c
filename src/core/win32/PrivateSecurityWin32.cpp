#include "win32/PrivateSecurity.h"

#include <initializer_list>

bool CurrentUserSid(PSID pSid)
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
    BYTE abyBuf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD dwLen = 0;
    const bool bOk = GetTokenInformation(hToken, TokenUser, abyBuf, sizeof(abyBuf), &dwLen) &&
                     CopySid(SECURITY_MAX_SID_SIZE, pSid, reinterpret_cast<TOKEN_USER*>(abyBuf)->User.Sid);
    CloseHandle(hToken);
    return bOk;
}

bool CPrivateSecurity::Build(bool bFolder)
{
    PACL pAcl = reinterpret_cast<PACL>(abyAcl);
    const DWORD dwInherit = bFolder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    DWORD dwSystem = SECURITY_MAX_SID_SIZE, dwAdmins = SECURITY_MAX_SID_SIZE;
    if (!CurrentUserSid(abyUser) || !CreateWellKnownSid(WinLocalSystemSid, nullptr, abySystem, &dwSystem) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, abyAdmins, &dwAdmins) ||
        !InitializeAcl(pAcl, sizeof(abyAcl), ACL_REVISION))
        return false;
    for (PSID pSid : {static_cast<PSID>(abyUser), static_cast<PSID>(abySystem), static_cast<PSID>(abyAdmins)}) {
        if (!AddAccessAllowedAceEx(pAcl, ACL_REVISION, dwInherit, GENERIC_ALL, pSid)) return false;
    }
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, abyUser, FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, pAcl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    return true;
}
