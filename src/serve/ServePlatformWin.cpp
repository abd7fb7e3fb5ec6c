// SPDX-License-Identifier: Apache-2.0
#include "ServePlatform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <vector>

namespace serve {

namespace {

std::string narrow(const std::wstring& w)
{
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring widen(const std::string& s)
{
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::wstring envVar(const wchar_t* name)
{
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    GetEnvironmentVariableW(name, &w[0], n);
    w.resize(wcslen(w.c_str()));
    return w;
}

std::string lastError(DWORD code)
{
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = text ? text : L"error";
    if (text) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    return narrow(w);
}

bool userSid(std::vector<BYTE>& sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD len = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    CloseHandle(token);
    if (!ok) return false;
    const PSID p = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
    sid.assign(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + GetLengthSid(p));
    return true;
}

bool wellKnown(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid)
{
    sid.resize(SECURITY_MAX_SID_SIZE);
    DWORD n = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid.data(), &n);
}

// The user, SYSTEM and the administrators: who may read the token anyway.
struct Trusted {
    std::vector<BYTE> user, system, admins;
    bool load() { return userSid(user) && wellKnown(WinLocalSystemSid, system) && wellKnown(WinBuiltinAdministratorsSid, admins); }
    bool has(PSID p) const
    {
        return EqualSid(p, const_cast<BYTE*>(user.data())) || EqualSid(p, const_cast<BYTE*>(system.data())) ||
               EqualSid(p, const_cast<BYTE*>(admins.data()));
    }
};

// Owned by the user and readable by nobody else.
bool isPrivate(HANDLE h, const Trusted& t)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ok = owner && t.has(owner) && dacl;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* head = static_cast<ACE_HEADER*>(ace);
        if (head->AceFlags & INHERIT_ONLY_ACE) continue;
        // Denials take nothing from us; any allowing kind but the plain one
        // (we never write another) is not ours to judge, so not private.
        if (head->AceType == ACCESS_DENIED_ACE_TYPE || head->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            head->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE || head->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE)
            continue;
        if (head->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ok = false;
            break;
        }
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Mask != 0 && !t.has(const_cast<DWORD*>(&allowed->SidStart))) ok = false;
    }
    LocalFree(sd);
    return ok;
}

std::string readToken(HANDLE h)
{
    char buf[129] = {};
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf - 1, &n, nullptr)) throw std::runtime_error("cannot read the token: " + lastError(GetLastError()));
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.size() < 32) throw std::runtime_error("the token file holds no token");
    return s;
}

}  // namespace

std::string configFolder()
{
    const std::wstring appData = envVar(L"APPDATA");
    if (appData.empty()) throw std::runtime_error("APPDATA is not set");
    return narrow(appData) + "\\Quorvane";
}

void randomBytes(unsigned char* out, size_t n)
{
    if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("no random bytes for the token");
}

std::string loadOrCreateToken(const std::string& given)
{
    // The caller joins with '/': the messages name the file as Windows would.
    std::string path = given;
    std::replace(path.begin(), path.end(), '/', '\\');
    Trusted trusted;
    if (!trusted.load()) throw std::runtime_error("cannot tell who this user is: " + lastError(GetLastError()));
    const std::wstring wpath = widen(path);
    const auto slash = wpath.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        const std::wstring folder = wpath.substr(0, slash);
        for (size_t i = 3; i <= folder.size(); ++i)
            if (i == folder.size() || folder[i] == L'\\' || folder[i] == L'/') CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
    }
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info {};
        const bool plain = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
        if (!plain || !isPrivate(h, trusted)) {
            CloseHandle(h);
            throw std::runtime_error(path + " must be a file of yours that only you can read");
        }
        try {
            const std::string t = readToken(h);
            CloseHandle(h);
            return t;
        } catch (...) {
            CloseHandle(h);
            throw;
        }
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) throw std::runtime_error(path + ": " + lastError(err));

    // Made private from its first byte: the user, SYSTEM and the administrators, nothing inherited.
    BYTE aclBuf[512];
    PACL acl = reinterpret_cast<PACL>(aclBuf);
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(acl, sizeof aclBuf, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, trusted.user.data()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, trusted.system.data()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, trusted.admins.data()) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, trusted.user.data(), FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw std::runtime_error("cannot build the token file's access list");
    SECURITY_ATTRIBUTES sa {sizeof sa, &sd, FALSE};
    const std::string t = newToken();
    // CREATE_NEW: a token another start made meanwhile is in use; keep it.
    h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS) return loadOrCreateToken(path);
        throw std::runtime_error(path + ": " + lastError(GetLastError()));
    }
    const std::string line = t + "\r\n";
    DWORD written = 0;
    const bool ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                    written == line.size() && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(wpath.c_str());
        throw std::runtime_error(path + ": the token could not be written");
    }
    return t;
}

bool peerGone(int localPort, int peerPort)
{
    // httplib does not hand a handler its socket; the system's table of
    // connections shows ours by its two ends, and CLOSE_WAIT once the peer
    // has closed its side.
    ULONG size = 0;
    if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
    std::vector<BYTE> buf(size + 1024);
    size = static_cast<ULONG>(buf.size());
    auto* table = reinterpret_cast<MIB_TCPTABLE*>(buf.data());
    if (GetTcpTable(table, &size, FALSE) != NO_ERROR) return false;
    bool listening = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& r = table->table[i];
        const int local = ntohs(static_cast<u_short>(r.dwLocalPort));
        if (local != localPort) continue;
        if (r.dwState == MIB_TCP_STATE_LISTEN) {
            listening = true;
            continue;
        }
        if (ntohs(static_cast<u_short>(r.dwRemotePort)) != peerPort) continue;
        return r.dwState != MIB_TCP_STATE_ESTAB;
    }
    // A table without our own listener is no evidence either way.
    return listening;
}

std::string installedStaticDir()
{
    wchar_t buf[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return {};
    std::wstring exe(buf, n);
    const auto slash = exe.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    return narrow(exe.substr(0, slash)) + "\\js";
}

namespace {

void (*g_stop)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (!g_stop) return FALSE;
    g_stop();
    // The system ends the process when a close, log-off or shut-down handler
    // returns: give the service a moment to close its modules first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(3000);
    return TRUE;
}

}  // namespace

void onStopSignal(void (*stop)())
{
    g_stop = stop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace serve

namespace serve {

std::string startLog(const std::string& file, bool background)
{
    // The name comes from the command line, in the ANSI code page.
    std::wstring path(file.size(), L'\0');
    path.resize(static_cast<size_t>(
        MultiByteToWideChar(CP_ACP, 0, file.data(), static_cast<int>(file.size()), &path[0], static_cast<int>(path.size()))));
    if (path.empty()) {
        const std::wstring local = envVar(L"LOCALAPPDATA");
        if (local.empty()) return "LOCALAPPDATA is not set: name a log with --log";
        path = local + L"\\Quorvane\\serve.log";
    }
    // Started at sign-in there is nobody at a console window: let it go.
    if (background) FreeConsole();
    const auto slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        for (size_t i = 1; i <= slash; ++i)
            if (i == slash || path[i] == L'\\' || path[i] == L'/') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    WIN32_FILE_ATTRIBUTE_DATA info {};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (info.nFileSizeHigh || info.nFileSizeLow > 1024 * 1024))
        MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!_wfreopen(path.c_str(), L"a", stderr)) return "cannot write " + narrow(path);
    setvbuf(stderr, nullptr, _IONBF, 0);
    return {};
}

}  // namespace serve

namespace serve {

void listenAlone(SocketHandle sock)
{
    int yes = 1;
    ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
}

void shutdownBoth(SocketHandle sock) { ::shutdown(static_cast<SOCKET>(sock), SD_BOTH); }

bool selectCanWatch(SocketHandle) { return true; }

}  // namespace serve
