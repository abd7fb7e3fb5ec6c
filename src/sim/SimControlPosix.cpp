#include "SimControl.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "SimSocket.h"
#include "scsi/VirtualScsi.h"
#include "serial/PortList.h"

namespace {

bool MakeAddress(const std::string& strPath, sockaddr_un* pAddr)
{
    std::memset(pAddr, 0, sizeof *pAddr);
    pAddr->sun_family = AF_UNIX;
    if (strPath.empty() || strPath.size() >= sizeof pAddr->sun_path) return false;
    std::memcpy(pAddr->sun_path, strPath.c_str(), strPath.size() + 1);
    return true;
}

// Our advert directory, private to us; refused when someone else's.
bool PrepareAdvertDir(const std::string& strDir, std::string* pstrError)
{
    if (::mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
        *pstrError = "cannot create " + strDir + ": " + std::strerror(errno);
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

// Adverts of simulators that died without cleaning up. A starting simulator
// makes its socket before its advert, so liveness is asked of the process
// itself, never read from the adverts.
void RemoveStaleAdverts(const std::string& strDir)
{
    if (DIR* d = ::opendir(strDir.c_str())) {
        std::vector<std::string> stale;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            const size_t nDigits = name.find_first_not_of("0123456789");
            if (nDigits == 0) continue;
            const std::string strPid = name.substr(0, nDigits);
            const std::string strRest = nDigits == std::string::npos ? "" : name.substr(nDigits);
            if (strRest != "" && strRest != ".sock") continue;
            const int nPid = std::atoi(strPid.c_str());
            const bool bLive = nPid > 0 && (::kill(nPid, 0) == 0 || errno == EPERM);
            if (!bLive && nPid != ::getpid()) stale.push_back(strDir + "/" + name);
        }
        ::closedir(d);
        for (const auto& f : stale) ::unlink(f.c_str());
    }
}

bool WriteAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool CSimControlServer::Open(const std::string& strSocket, const std::string& strPty, std::string* pstrError)
{
    const std::string strDir = SimulatorAdvertDir();
    if (!PrepareAdvertDir(strDir, pstrError)) return false;
    RemoveStaleAdverts(strDir);
    const std::string strPid = std::to_string(::getpid());
    const std::string strPath = strSocket.empty() ? strDir + "/" + strPid + ".sock" : strSocket;

    sockaddr_un addr;
    if (!MakeAddress(strPath, &addr)) {
        *pstrError = "control socket path too long: " + strPath;
        return false;
    }
    struct stat st;
    if (::lstat(strPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *pstrError = strPath + " exists and is not a socket";
            return false;
        }
        ::unlink(strPath.c_str());
    }
    m_fdListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Private the moment it exists, not after a chmod.
    const mode_t oldMask = ::umask(0177);
    const bool bBound = m_fdListen >= 0 && ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(oldMask);
    if (!bBound || ::listen(m_fdListen, 16) != 0) {
        *pstrError = "control socket " + strPath + ": " + std::strerror(errno);
        if (m_fdListen >= 0) ::close(m_fdListen);
        m_fdListen = -1;
        return false;
    }
    m_strSocket = strPath;
    m_loop.Watch(m_fdListen, POLLIN, [this](short) { OnAccept(m_fdListen); });

    // Written whole under another name first: a reader never sees half of it.
    const std::string strTemp = strDir + "/." + strPid + ".tmp";
    const std::string strText = "pty=" + strPty + "\nctl=" + strPath + "\n";
    const int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || !WriteAll(fd, strText) || ::close(fd) != 0 ||
        ::rename(strTemp.c_str(), (strDir + "/" + strPid).c_str()) != 0) {
        *pstrError = "cannot write the advert in " + strDir + ": " + std::strerror(errno);
        ::unlink(strTemp.c_str());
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
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

int FindControlSocket(int nPid, std::string* pstrSocket)
{
    const auto sims = ListSimulators();
    std::vector<SimulatorAdvert> picked;
    for (const auto& s : sims)
        if (!nPid || s.nPid == nPid) picked.push_back(s);
    if (picked.empty()) {
        std::fprintf(stderr, nPid ? "quorvane-sim ctl: no simulator with pid %d is running\n"
                                  : "quorvane-sim ctl: no simulator is running\n",
                     nPid);
        return 1;
    }
    if (picked.size() > 1) {
        std::fprintf(stderr, "quorvane-sim ctl: %zu simulators are running; pick one with --pid:", picked.size());
        for (const auto& s : picked) std::fprintf(stderr, " %d (%s)", s.nPid, s.strPty.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    *pstrSocket = picked[0].strControl;
    return 0;
}
