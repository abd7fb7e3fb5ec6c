// The virtual drive's connection on Windows: TCP on the loopback address only
// (there are no unix sockets under Wine), and no adverts, since simulators
// announce themselves on Linux only. The secret files are private by their
// access list: the user, SYSTEM and Administrators, nobody else.
#include "scsi/VirtualScsi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "win32/HostKeyDaclWin32.h"
#include "scsi/VirtualDriveFrame.h"

#include "util/LinkStop.h"
#include "win32/PrivateSecurity.h"
#include "win32/WideText.h"

namespace {

// The backend's handles are small ints; sockets are kernel handles, so they
// are kept in a table indexed by the int.
std::mutex g_tableMutex;
// INVALID_SOCKET marks a free slot. The table never shrinks or moves entries, so an index stays
// valid while its connection is open; g_tableMutex guards each access.
std::vector<SOCKET> g_aSockets;

bool StartWinsock()
{
    // A static local is set up once even when threads race for it. The result is kept, so a failed
    // start is not tried again.
    static const bool bStarted = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return bStarted;
}

// Copies the socket out and releases the lock, so a long wait on one connection does not hold up
// the others. In return, a handle must not be closed while another thread still uses it.
SOCKET Lookup(int hConn)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (hConn < 0 || static_cast<size_t>(hConn) >= g_aSockets.size()) return INVALID_SOCKET;
    return g_aSockets[static_cast<size_t>(hConn)];
}

std::string ErrorText(DWORD dwError) { return "error " + std::to_string(dwError); }

// How long a wait goes on once a stop is asked for.
constexpr int STOP_GRACE_MS = 700;

int MsLeft(VirtualDriveDeadline tDeadline)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - VirtualDriveClock::now()).count();
    // Clamped at 0, because WSAPoll waits without end on a negative timeout.
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

bool WaitFor(SOCKET s, short nEvents, VirtualDriveDeadline tDeadline)
{
    // In short slices, so a stop request ends the wait soon.
    bool bStopSeen = false;
    for (;;) {
        if (!bStopSeen && LinkStopRequestedHere()) {
            // A reply already on its way gets a moment to arrive: a request
            // cut off half way shuts the connection, and the exchanges that
            // undo what the stopped operation changed need it.
            bStopSeen = true;
            tDeadline = std::min(tDeadline, VirtualDriveClock::now() + std::chrono::milliseconds(STOP_GRACE_MS));
        }
        const int nLeft = MsLeft(tDeadline);
        WSAPOLLFD pfd = {};
        pfd.fd = s;
        pfd.events = nEvents;
        const int n = WSAPoll(&pfd, 1, nLeft < LINK_STOP_POLL_MS ? nLeft : LINK_STOP_POLL_MS);
        if (n > 0) return true;
        // By the clock, not by the slice: WSAPoll may come back early.
        if (n < 0 || MsLeft(tDeadline) == 0) return false;
    }
}

}  // namespace

const char* VirtualDriveAddressForms() { return "tcp:127.0.0.1:PORT"; }

int ConnectOwnUnixSocket(const std::string& strPath, std::string* pstrWhy, bool* pbRefused, VirtualDriveMiss* pMiss)
{
    *pbRefused = false;
    // BadPath makes Open record Malformed, whose text shows the form that does work here. As
    // *pbRefused stays false, no refusal message appears.
    if (pMiss) *pMiss = VirtualDriveMiss::BadPath;
    *pstrWhy = "cannot reach " + strPath + ": only tcp:127.0.0.1:PORT works on Windows";
    return -1;
}

int VirtualDriveConnectTcp(uint16_t wPort, VirtualDriveDeadline tDeadline)
{
    if (!StartWinsock()) return -1;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not blocking while it connects: the wait has a deadline.
    u_long nOn = 1;
    ioctlsocket(s, FIONBIO, &nOn);
    bool bConnected = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!bConnected && WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(s, POLLWRNORM, tDeadline)) {
        int nError = 0;
        int nLen = sizeof nError;
        bConnected = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLen) == 0 && nError == 0;
    }
    u_long nOff = 0;
    if (bConnected) bConnected = ioctlsocket(s, FIONBIO, &nOff) == 0;
    if (!bConnected) {
        closesocket(s);
        return -1;
    }
    // Each request is a small header and a reply: Nagle would hold them back.
    BOOL bOne = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOne), sizeof bOne);

    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (size_t i = 0; i < g_aSockets.size(); ++i) {
        if (g_aSockets[i] == INVALID_SOCKET) {
            g_aSockets[i] = s;
            return static_cast<int>(i);
        }
    }
    g_aSockets.push_back(s);
    return static_cast<int>(g_aSockets.size() - 1);
}

bool VirtualDriveSend(int hConn, const uint8_t* p, size_t n, VirtualDriveDeadline tDeadline)
{
    const SOCKET s = Lookup(hConn);
    if (s == INVALID_SOCKET) return false;
    while (n > 0) {
        if (!WaitFor(s, POLLWRNORM, tDeadline)) return false;
        // send takes an int length, so large buffers go in pieces: 150000 bytes as 65536, 65536
        // and 18928 when each piece is taken whole.
        const int nChunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int k = send(s, reinterpret_cast<const char*>(p), nChunk, 0);
        if (k == SOCKET_ERROR) {
            // The retry passes through WaitFor again, so the deadline and a stop request still
            // count.
            if (WSAGetLastError() == WSAEINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool VirtualDriveRecv(int hConn, uint8_t* p, size_t n, VirtualDriveDeadline tDeadline)
{
    const SOCKET s = Lookup(hConn);
    if (s == INVALID_SOCKET) return false;
    while (n > 0) {
        if (!WaitFor(s, POLLRDNORM, tDeadline)) return false;
        // Never more than is still missing, so bytes behind the wanted ones stay in the socket for
        // the next call.
        const int nChunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int k = recv(s, reinterpret_cast<char*>(p), nChunk, 0);
        // nChunk is at least 1 here, so 0 can only mean the end of the stream.
        if (k == 0) return false;  // the drive went away
        if (k == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void VirtualDriveShutdown(int hConn)
{
    const SOCKET s = Lookup(hConn);
    // The slot stays taken until VirtualDriveClose, so the number cannot pass to a new connection
    // while the caller still holds it.
    if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
}

void VirtualDriveClose(int hConn)
{
    // Held to the end, so closing the socket and freeing its slot are one step for other threads.
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (hConn < 0 || static_cast<size_t>(hConn) >= g_aSockets.size()) return;
    // A second close of a slot that is still free finds INVALID_SOCKET and does nothing.
    if (g_aSockets[static_cast<size_t>(hConn)] != INVALID_SOCKET) closesocket(g_aSockets[static_cast<size_t>(hConn)]);
    g_aSockets[static_cast<size_t>(hConn)] = INVALID_SOCKET;
}

int VirtualDriveOwnPid() { return static_cast<int>(GetCurrentProcessId()); }

// No adverts here, so there is no path to name.
std::string VirtualDriveAdvertPath(int) { return std::string(); }

std::vector<VirtualDriveAdvert> ListVirtualDrives() { return {}; }

std::string VirtualDriveSecretDefaultPath(uint16_t wPort)
{
    // Without a buffer the call returns the length needed, terminator included; 0 means the
    // variable is missing or cannot be read.
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    std::wstring w;
    if (n > 0) {
        w.assign(n, L'\0');
        GetEnvironmentVariableW(L"LOCALAPPDATA", &w[0], n);
        // Cuts the string at its first zero: for "C:\A" n is 5 and the string ends up 4 long. If
        // the second call fills nothing, w becomes empty.
        w.resize(wcslen(w.c_str()));
    }
    // An empty result tells the caller that there is no default place.
    if (w.empty()) return std::string();
    return Narrow(w + L"\\Quorvane\\sim-" + std::to_wstring(wPort) + L".secret");
}

bool ReadVirtualDriveSecret(const std::string& strPath, std::string* pstrSecret, std::string* pstrWhy)
{
    const std::string strWhat = "the secret file " + strPath;
    const HANDLE h = CreateFileW(Widen(strPath).c_str(), GENERIC_READ | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
            *pstrWhy = "no secret file " + strPath + " (quorvane-sim writes it while it listens on that port; " +
                       "or set " + VIRTUAL_USB_SECRET_ENV + " to its secret file)";
        else
            *pstrWhy = "cannot open " + strWhat + ": " + ErrorText(dwError);
        return false;
    }
    // Judged on the opened file itself, so it cannot be swapped in between.
    std::string strWhy;
    BY_HANDLE_FILE_INFORMATION info;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    BYTE abyUser[SECURITY_MAX_SID_SIZE];
    std::string strWho;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        strWhy = strWhat + " is not a regular file; refused";
    } else if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, nullptr, nullptr, &pSd) != ERROR_SUCCESS) {
        strWhy = "cannot read the access list of " + strWhat;
    } else if (!CurrentUserSid(abyUser) || !HostKeyDaclIsPrivate(pSd, abyUser, strWho)) {
        strWhy = strWhat + " is not private (" + strWho + "); refused";
    }
    if (pSd) LocalFree(pSd);
    char ach[VDRIVE_SECRET_DIGITS + 32] = {};
    DWORD dwRead = 0;
    if (strWhy.empty() && !ReadFile(h, ach, sizeof ach, &dwRead, nullptr))
        strWhy = "cannot read " + strWhat + ": " + ErrorText(GetLastError());
    CloseHandle(h);
    if (strWhy.empty()) {
        std::string strText(ach, dwRead);
        // Its pid is not judged here: the simulator may run on the Linux side of Wine.
        int nPid = 0;
        if (!ParseVirtualDriveSecretText(strText, pstrSecret, &nPid)) strWhy = strWhat + " holds no secret";
        std::fill(strText.begin(), strText.end(), '\0');
    }
    SecureZeroMemory(ach, sizeof ach);
    if (!strWhy.empty()) *pstrWhy = strWhy;
    return strWhy.empty();
}
