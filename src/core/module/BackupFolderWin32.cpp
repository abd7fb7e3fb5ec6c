/*
 * Does on Windows what the POSIX code does there: reads one template file of a folder, lists the
 * template names and ends the process. A read opens folder and file as handles and compares the
 * real paths of both, so a folder reached through a junction still matches its own files.
 * Attributes, path and size all come from the handle the bytes are read from. Unlike on POSIX, a
 * link is refused even when it leads to a file inside the folder.
 */
#include "module/BackupFolder.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "module/Limits.h"

#include "win32/WideText.h"

namespace ops {

namespace {

// The path a handle really has, links and junctions resolved.
std::wstring HandlePath(HANDLE h)
{
    std::vector<wchar_t> buf(32768);
    // On a buffer too small the call returns the length it needs, so n at or above the size is a
    // failure too.
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= buf.size()) return {};
    return std::wstring(buf.data(), n);
}

// Starts at the value CreateFileW gives on failure, so a failed open leaves nothing to close.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

// The file is judged by the handle it is read through: a reparse point is
// refused, and the path the handle really has must lie inside the folder.
std::string ReadTemplateFile(const std::string& strFolder, const std::string& strName, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    // The colon is refused as well: 0001.fpt:x would name a stream of the file, not a file in the
    // folder.
    if (strName.empty() || strName.find_first_of("/\\:") != std::string::npos || strName == "." || strName == "..")
        return "a link that leads outside the folder";
    Handle dir;
    // No access rights are needed to ask for the path, but a directory opens only with
    // FILE_FLAG_BACKUP_SEMANTICS.
    dir.h = CreateFileW(Widen(strFolder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir.h == INVALID_HANDLE_VALUE) return "No such file or directory";
    Handle file;
    // Sharing for reading only keeps others from writing, renaming or deleting the file while it
    // is judged and read. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so that its attribute
    // shows below.
    file.h = CreateFileW((Widen(strFolder) + L"\\" + Widen(strName)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD dw = GetLastError();
        return dw == ERROR_FILE_NOT_FOUND || dw == ERROR_PATH_NOT_FOUND ? "No such file or directory" : "cannot be opened";
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return "cannot be opened";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link that leads outside the folder";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || GetFileType(file.h) != FILE_TYPE_DISK)
        return "not a regular file";
    std::wstring wstrPrefix = HandlePath(dir.h);
    const std::wstring wstrReal = HandlePath(file.h);
    if (wstrPrefix.empty() || wstrReal.empty()) return "cannot be opened";
    if (wstrPrefix.back() != L'\\') wstrPrefix += L'\\';
    // Being longer than the prefix also keeps every index of the loop in range.
    bool bInside = wstrReal.size() > wstrPrefix.size();
    for (size_t i = 0; bInside && i < wstrPrefix.size(); ++i)
        bInside = std::towlower(wstrReal[i]) == std::towlower(wstrPrefix[i]);
    if (!bInside) return "a link that leads outside the folder";
    // Both halves are joined before the test: a file of exactly 4 GB has a low half of 0 and would
    // otherwise pass as empty.
    const unsigned long long nSize = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (nSize > TEMPLATE_BUFFER_SIZE)
        return "too large (" + std::to_string(nSize) + " bytes, at most " + std::to_string(TEMPLATE_BUFFER_SIZE) + ")";
    bytes.resize(static_cast<size_t>(nSize));
    DWORD dwRead = 0;
    // An empty file is not read at all and succeeds with no bytes.
    if (nSize && (!ReadFile(file.h, bytes.data(), static_cast<DWORD>(nSize), &dwRead, nullptr) || dwRead != nSize)) {
        bytes.clear();
        return "cannot be read whole";
    }
    return {};
}

std::vector<std::string> ListTemplateFiles(const std::string& strFolder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    const HANDLE hFind = FindFirstFileW((Widen(strFolder) + L"\\*.fpt").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return names;
    do {
        // Every entry by its name; the restore judges what each one really is.
        const std::string strName = Narrow(fd.cFileName);
        // The search can also match a file's short 8.3 name, so one ending in .fptx may turn up;
        // the long name decides.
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

void KillThisProcess()
{
    ::TerminateProcess(::GetCurrentProcess(), 137);
    // Declared noreturn, so it must not run on into its caller.
    for (;;) ::Sleep(INFINITE);
}

}  // namespace ops
