// The flows' file access on Windows, through the wide-character API so that
// names outside the ANSI code page still open.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <cstring>
#include <vector>

#include "util/FileAccess.h"
#include "util/Random.h"
#include "win32/PrivateSecurity.h"
#include "win32/WideText.h"

namespace {

bool WriteAll(HANDLE h, const uint8_t* pbyData, size_t nLen)
{
    while (nLen > 0) {
        const DWORD dwChunk = nLen > 0x100000 ? 0x100000 : static_cast<DWORD>(nLen);
        DWORD dwDone = 0;
        if (!WriteFile(h, pbyData, dwChunk, &dwDone, nullptr)) return false;
        if (dwDone == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        pbyData += dwDone;
        nLen -= dwDone;
    }
    return true;
}

// The system's text for a Win32 error becomes the reason; errno gets the
// nearest value for callers that print strerror.
void Fail(DWORD dwError)
{
    char sz[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, sz,
                             sizeof sz, nullptr);
    while (n > 0 && (sz[n - 1] == '\r' || sz[n - 1] == '\n' || sz[n - 1] == ' ' || sz[n - 1] == '.')) sz[--n] = '\0';
    files::SetFileError(n ? std::string(sz) : "error " + std::to_string(dwError));
    switch (dwError) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    default: errno = EIO; break;
    }
    SetLastError(dwError);
}

// A new file beside wstrTarget under a fresh name; INVALID_HANDLE_VALUE
// with the last error set otherwise.
HANDLE OpenSideFile(const std::wstring& wstrTarget, SECURITY_ATTRIBUTES* pSa, std::wstring& wstrTemp)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int nTry = 0; nTry < 100 && h == INVALID_HANDLE_VALUE; ++nTry) {
        const std::string strPart = RandomNamePart(6);
        if (strPart.empty()) {
            SetLastError(ERROR_GEN_FAILURE);
            break;
        }
        wstrTemp = wstrTarget + L"." + std::wstring(strPart.begin(), strPart.end());
        h = CreateFileW(wstrTemp.c_str(), GENERIC_WRITE, 0, pSa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return h;
}

// Overwrites what went to a side file before it goes, so a secret does not
// linger in its freed blocks longer than it must.
void WipeAndRemove(const std::wstring& wstrTemp, size_t nLen)
{
    const HANDLE h = CreateFileW(wstrTemp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        const std::vector<uint8_t> zeros(nLen, 0);
        if (WriteAll(h, zeros.data(), zeros.size())) FlushFileBuffers(h);
        CloseHandle(h);
    }
    DeleteFileW(wstrTemp.c_str());
}

}  // namespace

namespace files {

bool CReadFile::Open(const std::string& strPath, bool bNoFollow)
{
    Close();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which then fails the
    // plain-file check below, instead of following it.
    const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | (bNoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const std::wstring wstrPath = Widen(strPath);
    const HANDLE h = CreateFileW(wstrPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, dwFlags,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        // A folder does not open as a file at all; say what it is.
        const DWORD dwAttr = GetFileAttributesW(wstrPath.c_str());
        if (dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = 0;
            SetFileError("not a regular file (a folder)");
            return false;
        }
        Fail(dwError);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD dwType = GetFileType(h);
    if (dwType != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        const char* pszKind = dwType == FILE_TYPE_PIPE ? "a pipe"
                              : dwType == FILE_TYPE_CHAR ? "a device"
                              : dwType != FILE_TYPE_DISK ? "not a file"
                              : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "a folder"
                                                                                     : "a link";
        CloseHandle(h);
        errno = 0;
        SetFileError(std::string("not a regular file (") + pszKind + ")");
        return false;
    }
    m_nHandle = reinterpret_cast<intptr_t>(h);
    m_nSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

void CReadFile::Close()
{
    if (m_nHandle != -1) CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
    m_nHandle = -1;
    m_nSize = 0;
}

size_t CReadFile::ReadAt(uint64_t nOffset, void* pDest, size_t nLen)
{
    size_t nDone = 0;
    while (m_nHandle != -1 && nDone < nLen) {
        const uint64_t nAt = nOffset + nDone;
        OVERLAPPED ov = {};
        ov.Offset = static_cast<DWORD>(nAt);
        ov.OffsetHigh = static_cast<DWORD>(nAt >> 32);
        const DWORD dwWant = nLen - nDone > 0x100000 ? 0x100000 : static_cast<DWORD>(nLen - nDone);
        DWORD dwGot = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(m_nHandle), static_cast<uint8_t*>(pDest) + nDone, dwWant, &dwGot,
                      &ov)) {
            if (GetLastError() != ERROR_HANDLE_EOF) Fail(GetLastError());
            break;
        }
        if (dwGot == 0) break;
        nDone += dwGot;
    }
    return nDone;
}

namespace {

// The user's own, or the default owner the system gives what the user makes
// (Administrators for an elevated administrator).
bool OwnedByUser(HANDLE h)
{
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr, &pSd) !=
            ERROR_SUCCESS ||
        !pOwner)
        return false;
    BYTE abyUser[SECURITY_MAX_SID_SIZE];
    bool bOwn = CurrentUserSid(abyUser) && EqualSid(pOwner, abyUser);
    HANDLE hToken = nullptr;
    if (!bOwn && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
        BYTE abyBuf[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
        DWORD dwLen = 0;
        bOwn = GetTokenInformation(hToken, TokenOwner, abyBuf, sizeof abyBuf, &dwLen) &&
               EqualSid(pOwner, reinterpret_cast<TOKEN_OWNER*>(abyBuf)->Owner);
        CloseHandle(hToken);
    }
    LocalFree(pSd);
    return bOwn;
}

// What the bytes are moved over holds nothing, or a plain disk file of the
// user's. A link (any reparse point: symbolic link, junction), a pipe, a
// device or another user's file at a name the operator gave was put there by
// someone else. Opened without following a link, reading or writing.
bool MayTakeTheName(const std::wstring& wstrPath)
{
    const HANDLE h = CreateFileW(wstrPath.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) return true;
        Fail(dwError);
        return false;
    }
    const DWORD dwType = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool bInfo = dwType == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    if (bInfo && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        Fail(ERROR_DIRECTORY);
        return false;
    }
    const char* pszKind = dwType == FILE_TYPE_PIPE                                ? "a pipe"
                          : dwType == FILE_TYPE_CHAR                              ? "a device"
                          : !bInfo                                                ? "not a file"
                          : (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "a link"
                                                                                   : nullptr;
    const bool bOwn = !pszKind && OwnedByUser(h);
    CloseHandle(h);
    if (pszKind || !bOwn) {
        files::SetFileError(pszKind ? std::string("not a regular file (") + pszKind + ")" : "belongs to another user");
        errno = EPERM;
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Written under a fresh side name in the same folder, flushed, and moved
// over the name: a file that fails half-way never takes it. A secret's side
// file is wiped before it goes.
FileStatus WriteBeside(const std::wstring& wstrPath, const uint8_t* pbyData, size_t nLen, SECURITY_ATTRIBUTES* pSa,
                       DWORD dwMove, bool bSecret)
{
    std::wstring wstrTemp;
    const HANDLE h = OpenSideFile(wstrPath, pSa, wstrTemp);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return FileStatus::OpenFailed;
    }
    auto discard = [&] {
        if (bSecret) WipeAndRemove(wstrTemp, nLen);
        else DeleteFileW(wstrTemp.c_str());
    };
    bool bOk = WriteAll(h, pbyData, nLen) && FlushFileBuffers(h);
    DWORD dwError = GetLastError();
    if (!CloseHandle(h) && bOk) {
        bOk = false;
        dwError = GetLastError();
    }
    if (!bOk) {
        discard();
        Fail(dwError);
        return FileStatus::WriteFailed;
    }
    if (!MoveFileExW(wstrTemp.c_str(), wstrPath.c_str(), dwMove | MOVEFILE_WRITE_THROUGH)) {
        dwError = GetLastError();
        discard();
        Fail(dwError);
        return FileStatus::OpenFailed;
    }
    return FileStatus::Ok;
}

}  // namespace

FileStatus WriteWholeFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen, bool bInFolder,
                          FileAccess access, FileFlush flush)
{
    // Windows has no flush of a whole folder for an ordinary user: every file
    // is flushed on its own.
    (void)flush;
    const std::wstring wstrPath = Widen(strPath);
    const DWORD dwAttr = GetFileAttributesW(wstrPath.c_str());
    if (dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY) &&
        !(dwAttr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        Fail(ERROR_DIRECTORY);
        return FileStatus::OpenFailed;
    }
    // In a folder the tools fill, the move replaces what stands at the name.
    if (!bInFolder && !MayTakeTheName(wstrPath)) return FileStatus::OpenFailed;
    CPrivateSecurity sec;
    SECURITY_ATTRIBUTES* pSa = nullptr;
    if (access == FileAccess::Private) {
        if (!sec.Build(false)) {
            Fail(GetLastError());
            return FileStatus::OpenFailed;
        }
        pSa = &sec.sa;
    }
    return WriteBeside(wstrPath, pbyData, nLen, pSa, MOVEFILE_REPLACE_EXISTING, false);
}

bool CanWriteFile(const std::string& strPath)
{
    const std::wstring wstrPath = Widen(strPath);
    const DWORD dwAttr = GetFileAttributesW(wstrPath.c_str());
    if (dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY) &&
        !(dwAttr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        Fail(ERROR_DIRECTORY);
        return false;
    }
    if (!MayTakeTheName(wstrPath)) return false;
    std::wstring wstrTemp;
    const HANDLE h = OpenSideFile(wstrPath, nullptr, wstrTemp);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return false;
    }
    CloseHandle(h);
    DeleteFileW(wstrTemp.c_str());
    return true;
}

FileStatus WriteSecretFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen, FileReplace replace)
{
    const std::wstring wstrPath = Widen(strPath);
    if (replace == FileReplace::Never && GetFileAttributesW(wstrPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        Fail(ERROR_FILE_EXISTS);
        return FileStatus::OpenFailed;
    }
    if (replace == FileReplace::Always && !MayTakeTheName(wstrPath)) return FileStatus::OpenFailed;
    CPrivateSecurity sec;
    if (!sec.Build(false)) {
        Fail(GetLastError());
        return FileStatus::OpenFailed;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a name that exists.
    return WriteBeside(wstrPath, pbyData, nLen, &sec.sa,
                       replace == FileReplace::Always ? MOVEFILE_REPLACE_EXISTING : 0, true);
}

bool IsOwnPlainEntry(const std::string& strPath, bool bFolder)
{
    const HANDLE h = CreateFileW(Widen(strPath).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool bPlain = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == !bFolder;
    const bool bOwn = bPlain && OwnedByUser(h);
    CloseHandle(h);
    return bOwn;
}

}  // namespace files

namespace files {

bool FlushFolder(const std::string&)
{
    return true;  // each file was flushed as it was written
}

}  // namespace files
