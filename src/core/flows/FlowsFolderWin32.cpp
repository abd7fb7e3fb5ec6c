// Backup folders on Windows: private means owner, SYSTEM and Administrators
// only, as for the host key.
#include <windows.h>

#include <cerrno>
#include <cwctype>
#include <random>
#include <vector>

#include "flows/FlowsFolder.h"

namespace flows {

namespace {

std::wstring Widen(const std::string& s)
{
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string Narrow(const std::wstring& w)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

int ErrnoOf(DWORD dwError)
{
    switch (dwError) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

// A protected DACL giving the user, SYSTEM and Administrators full control,
// inherited by what the folder will hold.
struct PrivateFolderSecurity {
    BYTE abyUser[SECURITY_MAX_SID_SIZE];
    BYTE abySystem[SECURITY_MAX_SID_SIZE];
    BYTE abyAdmins[SECURITY_MAX_SID_SIZE];
    BYTE abyAcl[1024];
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;

    bool Build()
    {
        HANDLE hToken = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
        BYTE abyToken[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD dwLen = 0;
        const bool bUser = GetTokenInformation(hToken, TokenUser, abyToken, sizeof abyToken, &dwLen) &&
                           CopySid(SECURITY_MAX_SID_SIZE, abyUser, reinterpret_cast<TOKEN_USER*>(abyToken)->User.Sid);
        CloseHandle(hToken);
        DWORD dwSystem = SECURITY_MAX_SID_SIZE, dwAdmins = SECURITY_MAX_SID_SIZE;
        PACL pAcl = reinterpret_cast<PACL>(abyAcl);
        if (!bUser || !CreateWellKnownSid(WinLocalSystemSid, nullptr, abySystem, &dwSystem) ||
            !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, abyAdmins, &dwAdmins) ||
            !InitializeAcl(pAcl, sizeof abyAcl, ACL_REVISION))
            return false;
        for (PSID pSid : {static_cast<PSID>(abyUser), static_cast<PSID>(abySystem), static_cast<PSID>(abyAdmins)})
            if (!AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                                       pSid))
                return false;
        if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&sd, abyUser, FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, pAcl, FALSE) ||
            !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return false;
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = &sd;
        sa.bInheritHandle = FALSE;
        return true;
    }
};

// The final path of an existing file or folder, links resolved; "" when it cannot be opened.
std::wstring FinalPath(const std::wstring& wstrPath, DWORD* pdwError)
{
    const HANDLE h = CreateFileW(wstrPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *pdwError = GetLastError();
        return {};
    }
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    *pdwError = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return {};
    return std::wstring(buf.data(), n);
}

}  // namespace

int MakePrivateFolder(const std::string& strPath)
{
    PrivateFolderSecurity sec;
    if (!sec.Build()) return EACCES;
    return CreateDirectoryW(Widen(strPath).c_str(), &sec.sa) ? 0 : ErrnoOf(GetLastError());
}

std::string MakeStagingFolder(const std::string& strParent, const std::string& strPrefix)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::random_device rd;
    static std::mt19937 rng(rd());
    for (int nTry = 0; nTry < 100; ++nTry) {
        std::string strPath = strParent + "\\" + strPrefix;
        for (int i = 0; i < 6; ++i) strPath += kChars[rng() % (sizeof kChars - 1)];
        const int nError = MakePrivateFolder(strPath);
        if (nError == 0) return strPath;
        if (nError != EEXIST) {
            errno = nError;
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

int MoveFileOver(const std::string& strFrom, const std::string& strTo)
{
    return MoveFileExW(Widen(strFrom).c_str(), Widen(strTo).c_str(), MOVEFILE_REPLACE_EXISTING)
               ? 0
               : ErrnoOf(GetLastError());
}

int RemoveFile(const std::string& strPath)
{
    return DeleteFileW(Widen(strPath).c_str()) ? 0 : ErrnoOf(GetLastError());
}

void RemoveFolderAndFiles(const std::string& strPath)
{
    const std::wstring wstrPath = Widen(strPath);
    WIN32_FIND_DATAW fd;
    const HANDLE hFind = FindFirstFileW((wstrPath + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((wstrPath + L"\\" + fd.cFileName).c_str());
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    RemoveDirectoryW(wstrPath.c_str());
}

std::string ResolveInsideFolder(const std::string& strFolder, const std::string& strPath, std::string& strWhy)
{
    DWORD dwError = 0;
    const std::wstring wstrRoot = FinalPath(Widen(strFolder), &dwError);
    const std::wstring wstrReal = wstrRoot.empty() ? std::wstring() : FinalPath(Widen(strPath), &dwError);
    if (wstrReal.empty()) {
        strWhy = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? "No such file or directory"
                                                                                    : "cannot be opened";
        return {};
    }
    std::wstring wstrPrefix = wstrRoot;
    if (wstrPrefix.back() != L'\\') wstrPrefix += L'\\';
    bool bInside = wstrReal.size() > wstrPrefix.size();
    for (size_t i = 0; bInside && i < wstrPrefix.size(); ++i)
        bInside = std::towlower(wstrReal[i]) == std::towlower(wstrPrefix[i]);
    if (!bInside) {
        strWhy = "a link that leads outside the folder";
        return {};
    }
    // The \\?\ form works for every later call.
    return Narrow(wstrReal);
}

}  // namespace flows
