// The flows' file access on Windows, through the wide-character API so that
// names outside the ANSI code page still open.
#include <windows.h>

#include <algorithm>
#include <random>
#include <cstring>

#include "flows/Flows.h"
#include "flows/FlowsInternal.h"

namespace {

// Paths arrive in the ANSI code page (the command line's, the dialog's).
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

bool WriteAll(HANDLE h, const uint8_t* pbyData, size_t nLen)
{
    while (nLen > 0) {
        const DWORD dwChunk = nLen > 0x100000 ? 0x100000 : static_cast<DWORD>(nLen);
        DWORD dwDone = 0;
        if (!WriteFile(h, pbyData, dwChunk, &dwDone, nullptr) || dwDone == 0) return false;
        pbyData += dwDone;
        nLen -= dwDone;
    }
    return true;
}

}  // namespace

namespace flows {

FileStatus ReadWholeFile(const std::string& strPath, uint8_t* pbyDest, size_t nCapacity, size_t* pnRead,
                         bool bNoFollow)
{
    if (pnRead) *pnRead = 0;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which then fails the
    // plain-file check below, instead of following it.
    const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | (bNoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE h = CreateFileW(Widen(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 dwFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileStatus::OpenFailed;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        return FileStatus::OpenFailed;
    }
    const unsigned long long nSize = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (nSize > nCapacity) {
        CloseHandle(h);
        return FileStatus::TooLarge;
    }
    size_t nDone = 0;
    while (nDone < nSize) {
        DWORD dwGot = 0;
        if (!ReadFile(h, pbyDest + nDone, static_cast<DWORD>(nSize - nDone), &dwGot, nullptr) || dwGot == 0) break;
        nDone += dwGot;
    }
    CloseHandle(h);
    if (nDone != nSize) return FileStatus::ReadFailed;
    if (pnRead) *pnRead = nDone;
    return FileStatus::Ok;
}

FileStatus WriteWholeFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen,
                          bool bInFolder, FileAccess access)
{
    (void)access;
    const std::wstring wstrPath = Widen(strPath);
    if (!bInFolder) {
        const HANDLE h = CreateFileW(wstrPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return FileStatus::OpenFailed;
        const bool bOk = WriteAll(h, pbyData, nLen);
        if (!CloseHandle(h) || !bOk) {
            // A cut template is worse than none: it would load and be sent.
            DeleteFileW(wstrPath.c_str());
            return FileStatus::WriteFailed;
        }
        return FileStatus::Ok;
    }
    // Written under a fresh side name and moved over the name, so a file that
    // fails half-way never takes it and no other file of the operator's is
    // touched.
    static const wchar_t kChars[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::random_device rd;
    static std::mt19937 rng(rd());
    std::wstring wstrTemp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int nTry = 0; nTry < 100 && h == INVALID_HANDLE_VALUE; ++nTry) {
        wstrTemp = wstrPath + L".";
        for (int i = 0; i < 6; ++i) wstrTemp += kChars[rng() % (sizeof kChars / sizeof kChars[0] - 1)];
        h = CreateFileW(wstrTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return FileStatus::OpenFailed;
    const bool bOk = WriteAll(h, pbyData, nLen);
    if (!CloseHandle(h) || !bOk) {
        DeleteFileW(wstrTemp.c_str());
        return FileStatus::WriteFailed;
    }
    if (!MoveFileExW(wstrTemp.c_str(), wstrPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(wstrTemp.c_str());
        return FileStatus::OpenFailed;
    }
    return FileStatus::Ok;
}

}  // namespace flows

std::vector<std::string> CFlows::ListTemplateFiles(const std::string& strFolder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    const HANDLE hFind = FindFirstFileW((Widen(strFolder) + L"\\*.fpt").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return names;
    do {
        // Every entry by its name; the restore judges what each one really is.
        const std::string strName = Narrow(fd.cFileName);
        if (IsTemplateFileName(strName)) names.push_back(strName);
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int n = _stricmp(a.c_str(), b.c_str());
        return n ? n < 0 : a < b;
    });
    for (auto& s : names) s = strFolder + "/" + s;
    return names;
}
