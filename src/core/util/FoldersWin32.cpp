// Backup folders on Windows: private means owner, SYSTEM and Administrators
// only, as for the host key.
#include <windows.h>

#include <cerrno>
#include <cwctype>
#include <vector>

#include "util/Folders.h"
#include "util/Random.h"
#include "win32/PrivateSecurity.h"
#include "win32/WideText.h"

namespace files {

namespace {

// MakeStagingFolder relies on EEXIST to tell a taken name from a real failure, so both Win32 codes
// for it must keep mapping there.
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

// The final path of an existing file or folder, links resolved; "" when it cannot be opened.
std::wstring FinalPath(const std::wstring& wstrPath, DWORD* pdwError)
{
    // No access rights are asked for, since reading the name needs none. Backup semantics let a
    // folder open, and leaving out FILE_FLAG_OPEN_REPARSE_POINT makes the open follow links, which
    // is the point here.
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
    // With too small a buffer the call returns the size it needs, so such an n is a failure and
    // not a length.
    if (n == 0 || n >= buf.size()) return {};
    return std::wstring(buf.data(), n);
}

}  // namespace

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

int MakePrivateFolder(const std::string& strPath)
{
    CPrivateSecurity sec;
    // Without the descriptor no folder is made, as one with default rights would not be private.
    if (!sec.Build(true)) return EACCES;
    return CreateDirectoryW(Widen(strPath).c_str(), &sec.sa) ? 0 : ErrnoOf(GetLastError());
}

std::string MakeStagingFolder(const std::string& strParent, const std::string& strPrefix)
{
    // Creating the folder is itself the test for a free name, so no other process can slip in
    // between. Just a taken name earns another try; other errors would only repeat.
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string strPart = RandomNamePart(6);
        if (strPart.empty()) {
            errno = EIO;
            return {};
        }
        const std::string strPath = strParent + "\\" + strPrefix + strPart;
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
    // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into
    // a copy.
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
            // Skips "." and ".." as well as subfolders and links to folders, so nothing behind
            // such a link is deleted. If one is there, RemoveDirectoryW fails and the folder
            // stays.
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
    // When the folder cannot be resolved the path is not tried, so dwError still tells of the
    // folder.
    const std::wstring wstrReal = wstrRoot.empty() ? std::wstring() : FinalPath(Widen(strPath), &dwError);
    if (wstrReal.empty()) {
        strWhy = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? "No such file or directory"
                                                                                    : "cannot be opened";
        return {};
    }
    std::wstring wstrPrefix = wstrRoot;
    // The closing backslash keeps "C:\database\x" from passing as inside "C:\data". A drive root
    // already ends in one.
    if (wstrPrefix.back() != L'\\') wstrPrefix += L'\\';
    bool bInside = wstrReal.size() > wstrPrefix.size();
    // Compared without regard to case, as Windows file names usually are. The size test before it
    // keeps the index in range and refuses the folder itself.
    for (size_t i = 0; bInside && i < wstrPrefix.size(); ++i)
        bInside = std::towlower(wstrReal[i]) == std::towlower(wstrPrefix[i]);
    if (!bInside) {
        strWhy = "a link that leads outside the folder";
        return {};
    }
    // The \\?\ form works for every later call.
    return Narrow(wstrReal);
}

}  // namespace files
