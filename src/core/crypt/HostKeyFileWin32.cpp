// The host key file on Windows: %APPDATA%\Quorvane\host-key, private when its
// DACL lets nobody in but its owner, SYSTEM and the Administrators group.
#include "crypt/HostKeyPlatform.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32/HostKeyDaclWin32.h"
#include "win32/PrivateSecurity.h"
#include "win32/WideText.h"

namespace {

std::string ErrorText(DWORD dwError) { return "error " + std::to_string(dwError); }

// The caller's buffer must hold SECURITY_MAX_SID_SIZE bytes. dwSize goes in as that capacity and
// comes back as the size used, so it has to be set before the call.
bool WellKnownSid(WELL_KNOWN_SID_TYPE type, PSID pSid)
{
    DWORD dwSize = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, pSid, &dwSize) != FALSE;
}

}  // namespace

// Judges the owner before the access list, because an owner can rewrite the list whatever it says:
// a tight DACL under a foreign owner keeps nothing private. Every false return leaves a reason in
// strWho, which OpenPrivate puts into its message.
bool HostKeyDaclIsPrivate(PSECURITY_DESCRIPTOR pSd, PSID pUser, std::string& strWho)
{
    BYTE abySystem[SECURITY_MAX_SID_SIZE];
    BYTE abyAdmins[SECURITY_MAX_SID_SIZE];
    if (!WellKnownSid(WinLocalSystemSid, abySystem) || !WellKnownSid(WinBuiltinAdministratorsSid, abyAdmins)) {
        strWho = "(cannot build the well-known SIDs)";
        return false;
    }
    auto trusted = [&](PSID pSid) {
        return EqualSid(pSid, pUser) || EqualSid(pSid, abySystem) || EqualSid(pSid, abyAdmins);
    };
    // Windows allocates the string and wants it back through LocalFree, so it is copied into s
    // first. If the conversion fails, the placeholder text stands and the refusal is unaffected.
    auto sidText = [](PSID pSid) {
        LPSTR psz = nullptr;
        std::string s = "an unknown account";
        if (ConvertSidToStringSidA(pSid, &psz)) {
            s = psz;
            LocalFree(psz);
        }
        return s;
    };

    PSID pOwner = nullptr;
    BOOL bDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(pSd, &pOwner, &bDefaulted) || !pOwner) {
        strWho = "nobody owns it";
        return false;
    }
    if (!trusted(pOwner)) {
        strWho = "it is owned by " + sidText(pOwner);
        return false;
    }
    BOOL bPresent = FALSE;
    PACL pAcl = nullptr;
    if (!GetSecurityDescriptorDacl(pSd, &bPresent, &pAcl, &bDefaulted)) {
        strWho = "its access list cannot be read";
        return false;
    }
    // No DACL at all grants everyone everything.
    if (!bPresent || !pAcl) {
        strWho = "it has no access list, so everyone may open it";
        return false;
    }
    // A list that is present but has no entries grants nothing to anybody, so the loop does not
    // run and the file passes. That is the opposite of the missing list refused above.
    for (DWORD i = 0; i < pAcl->AceCount; ++i) {
        void* pAce = nullptr;
        if (!GetAce(pAcl, i, &pAce)) continue;
        const ACE_HEADER* pHeader = static_cast<ACE_HEADER*>(pAce);
        if (pHeader->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
        if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials take nothing away from us
        const ACCESS_ALLOWED_ACE* pAllowed = static_cast<ACCESS_ALLOWED_ACE*>(pAce);
        // The SID lies inside the entry, beginning at SidStart, so that address serves as the
        // PSID. It points into pSd and lasts no longer than the descriptor.
        PSID pSid = const_cast<DWORD*>(&pAllowed->SidStart);
        if (pAllowed->Mask != 0 && !trusted(pSid)) {
            strWho = "access is granted to " + sidText(pSid);
            return false;
        }
    }
    return true;
}

std::string HostKeyPlatformDefaultPath()
{
    const char* psz = std::getenv("QUORVANE_HOST_KEY");
    if (psz && *psz) return psz;
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (n == 0) return std::string();
    // The size returned for a null buffer includes the terminating zero: a folder of 10 characters
    // gives n = 11. The resize below cuts w back to 10, or the finished path would carry a zero in
    // its middle.
    std::wstring w(n, L'\0');
    GetEnvironmentVariableW(L"APPDATA", &w[0], n);
    w.resize(wcslen(w.c_str()));
    if (w.empty()) return std::string();
    return Narrow((w + L"\\Quorvane\\host-key").c_str());
}

namespace {

// Opens the key file (with read access when bRead) and judges the handle
// itself: a disk file, no folder, no reparse point (a link is opened as
// itself, not followed), and a private DACL. INVALID_HANDLE_VALUE with the
// reason otherwise.
HANDLE OpenPrivate(const std::string& strPath, bool bRead, std::string& strWhy)
{
    const std::wstring wstrPath = Widen(strPath);
    const std::string strWhat = "host key file " + strPath;
    // GetSecurityInfo needs READ_CONTROL to read the owner and DACL. A mere check asks for no file
    // data at all.
    const DWORD dwAccess = READ_CONTROL | (bRead ? GENERIC_READ : 0);
    // Sharing nothing but reads keeps others from opening the file to write or delete it while a
    // reading handle is open, so the content holds still between judgement and reading.
    const HANDLE h = CreateFileW(wstrPath.c_str(), dwAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
            strWhy = strWhat + " does not exist (create one with: quorvane-cli keygen)";
        else
            strWhy = "cannot open " + strWhat + ": " + ErrorText(dwError);
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        strWhy = strWhat + " is not a regular file";
        return INVALID_HANDLE_VALUE;
    }
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // The separate owner and DACL outputs stay null because HostKeyDaclIsPrivate takes both from
    // the descriptor. The call allocates pSd, which has to outlive that judgement and is then
    // released with LocalFree.
    const DWORD dwError = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, nullptr, nullptr, &pSd);
    if (dwError != ERROR_SUCCESS) {
        CloseHandle(h);
        strWhy = "cannot read the access list of " + strWhat + ": " + ErrorText(dwError);
        return INVALID_HANDLE_VALUE;
    }
    BYTE abyUser[SECURITY_MAX_SID_SIZE];
    std::string strWho;
    const bool bPrivate = CurrentUserSid(abyUser) && HostKeyDaclIsPrivate(pSd, abyUser, strWho);
    LocalFree(pSd);
    if (!bPrivate) {
        CloseHandle(h);
        strWhy = strWhat + " is not private (" + strWho +
                 "); refused. Let only you, SYSTEM and Administrators reach it, for example with: "
                 "icacls \"" + strPath + "\" /inheritance:r /grant:r \"%USERNAME%:F\" \"SYSTEM:F\" \"Administrators:F\"";
        return INVALID_HANDLE_VALUE;
    }
    strWhy.clear();
    return h;
}

}  // namespace

bool HostKeyPlatformCheckPrivate(const std::string& strPath, std::string& strWhy)
{
    const HANDLE h = OpenPrivate(strPath, false, strWhy);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

bool HostKeyPlatformReadPrivate(const std::string& strPath, char* pBuf, size_t nSize, size_t* pnRead,
                                std::string& strWhy)
{
    *pnRead = 0;
    const HANDLE h = OpenPrivate(strPath, true, strWhy);
    if (h == INVALID_HANDLE_VALUE) return false;
    size_t nDone = 0;
    while (nDone < nSize) {
        // ReadFile takes a 32-bit count, so a large request goes in pieces of at most 1 MiB: 2.5
        // MiB is asked for as 1, 1 and 0.5. A short read just advances nDone, and zero bytes mean
        // the end of the file.
        const DWORD dwWant = static_cast<DWORD>(std::min<size_t>(nSize - nDone, 1u << 20));
        DWORD dwGot = 0;
        if (!ReadFile(h, pBuf + nDone, dwWant, &dwGot, nullptr)) {
            strWhy = "cannot read host key file " + strPath + ": " + ErrorText(GetLastError());
            CloseHandle(h);
            return false;
        }
        if (dwGot == 0) break;
        nDone += dwGot;
    }
    CloseHandle(h);
    *pnRead = nDone;
    return true;
}
