#include "SimControl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SimSocket.h"
#include "SimUnixSocket.h"
#include "scsi/VirtualScsi.h"
#include "util/FileAccess.h"
#include "util/Folders.h"
#include "util/SimAdverts.h"

namespace {

// Our advert directory, private to us; refused when someone else's.
bool PrepareAdvertDir(const std::string& strDir, std::string* pstrError)
{
    if (const int nError = files::MakePrivateFolder(strDir); nError != 0 && nError != EEXIST) {
        *pstrError = "cannot create " + strDir + ": " + std::strerror(nError);
        return false;
    }
    struct stat st;
    if (::lstat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        *pstrError = strDir + " is not a directory of ours";
        return false;
    }
    if ((st.st_mode & 077) != 0) ::chmod(strDir.c_str(), 0700);
    return true;
}

// Adverts, sockets and TCP secrets of simulators that died without cleaning
// up. A starting simulator makes its socket before its advert, so liveness is
// asked of the process itself, never read from the adverts. A pid of another
// user's process is not ours to judge: its files stay, and hosts ignore them.
void RemoveStaleAdverts(const std::string& strDir)
{
    if (DIR* d = ::opendir(strDir.c_str())) {
        std::vector<std::string> stale;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            int nPid = std::max({AdvertPid(name, ""), AdvertPid(name, ".sock"), AdvertPid(name, ".usb")});
            if (nPid == 0 && name.compare(0, 4, "sim-") == 0 && AdvertPid(name.substr(4), ".secret") != 0) {
                // A secret names the pid of the simulator that wrote it.
                std::ifstream in(strDir + "/" + name);
                std::string strSecret, strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                ParseVirtualDriveSecretText(strText, &strSecret, &nPid);
                std::fill(strSecret.begin(), strSecret.end(), '\0');
                std::fill(strText.begin(), strText.end(), '\0');
            }
            if (nPid == 0 || nPid == ::getpid()) continue;
            if (AdvertOwnerOf(nPid) == AdvertOwner::Gone) stale.push_back(strDir + "/" + name);
        }
        ::closedir(d);
        for (const auto& f : stale) RemoveStaleAdvertFile(f);
    }
}

}  // namespace

bool CSimControlServer::Open(const std::string& strSocket, const std::string& strPty, std::string* pstrError)
{
    const std::string strDir = SimulatorAdvertDir();
    if (!PrepareAdvertDir(strDir, pstrError)) return false;
    RemoveStaleAdverts(strDir);
    const std::string strPid = std::to_string(::getpid());
    const std::string strPath = strSocket.empty() ? strDir + "/" + strPid + ".sock" : strSocket;

    UnixListenFault fault;
    m_fdListen = ListenUnixSocket(strPath, 16, &fault);
    if (m_fdListen < 0) {
        if (fault == UnixListenFault::BadPath) *pstrError = "control socket path too long: " + strPath;
        else if (fault == UnixListenFault::NotASocket) *pstrError = strPath + " exists and is not a socket";
        else *pstrError = "control socket " + strPath + ": " + std::strerror(errno);
        return false;
    }
    m_strSocket = strPath;
    m_loop.Watch(m_fdListen, POLLIN, [this](short) { OnAccept(m_fdListen); });

    const std::string strText = "pty=" + strPty + "\nctl=" + strPath + "\n";
    if (!WriteAdvert(strDir + "/" + strPid, strText)) {
        *pstrError = "cannot write the advert in " + strDir + ": " + files::LastFileError();
        return false;
    }
    m_strAdvert = strDir + "/" + strPid;
    return true;
}

void CSimControlServer::Unadvertise()
{
    if (!m_strSocket.empty()) ::unlink(m_strSocket.c_str());
    if (!m_strAdvert.empty()) ::unlink(m_strAdvert.c_str());
}

int ConnectControlSocket(const std::string& strSocket, std::string* pstrError)
{
    bool bRefused = false;
    const int fd = ConnectOwnUnixSocket(strSocket, pstrError, &bRefused);
    if (fd < 0) return -1;
    // Five seconds for each receive and each send, so a simulator that hangs cannot block the
    // client for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Prints its own reason and returns 1 unless exactly one simulator matches; *pstrSocket is written
// only on success.
int FindControlSocket(int nPid, std::string* pstrSocket)
{
    const auto sims = ListSimulators();
    std::vector<SimulatorAdvert> picked;
    for (const auto& s : sims)
        if (!nPid || s.nPid == nPid) picked.push_back(s);
    if (picked.empty()) {
        // The second text has no place for the pid; printf ignores the surplus argument.
        std::fprintf(stderr, nPid ? "quorvane-sim ctl: no simulator with pid %d is running\n"
                                  : "quorvane-sim ctl: no simulator is running\n",
                     nPid);
        return 1;
    }
    // With several candidates none is guessed: each is listed with its pid and pty so the user can
    // choose.
    if (picked.size() > 1) {
        std::fprintf(stderr, "quorvane-sim ctl: %zu simulators are running; pick one with --pid:", picked.size());
        for (const auto& s : picked) std::fprintf(stderr, " %d (%s)", s.nPid, s.strPty.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    *pstrSocket = picked[0].strControl;
    return 0;
}
