// SPDX-License-Identifier: Apache-2.0
#include "ServePlatform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace serve {

std::string configFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/quorvane";
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set");
    return std::string(home) + "/.config/quorvane";
}

namespace {

std::string readToken(int fd)
{
    char buf[129] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n < 0) throw std::runtime_error(std::string("cannot read the token: ") + std::strerror(errno));
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.size() < 32) throw std::runtime_error("the token file holds no token");
    return s;
}

}  // namespace

void randomBytes(unsigned char* out, size_t n)
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::read(fd, out, n) == static_cast<ssize_t>(n);
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no random bytes for the token");
}

std::string loadOrCreateToken(const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty()) {
        std::string partial;
        for (size_t i = 1; i <= folder.size(); ++i)
            if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0700);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077)) {
            ::close(fd);
            throw std::runtime_error(path + " must be a file of yours that only you can read (chmod 600)");
        }
        const std::string t = readToken(fd);
        ::close(fd);
        return t;
    }
    if (errno != ENOENT) throw std::runtime_error(path + ": " + std::strerror(errno));
    const std::string t = newToken();
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(tmp + ": " + std::strerror(errno));
    const std::string line = t + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // Never replace a token another start made meanwhile: that one is in use.
    if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        if (ok && errno == EEXIST) return loadOrCreateToken(path);
        throw std::runtime_error(path + ": the token could not be written");
    }
    ::unlink(tmp.c_str());
    return t;
}

bool peerGone(int localPort, int peerPort)
{
    // httplib does not hand a handler its socket: find it among ours by its
    // two ends.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        sockaddr_in a {}, b {};
        socklen_t la = sizeof a, lb = sizeof b;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
        if (ntohs(a.sin_port) == localPort && ntohs(b.sin_port) == peerPort) {
            found = fd;
            break;
        }
    }
    ::closedir(d);
    if (found < 0) return true;
    pollfd p {found, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(found, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace serve

#include <csignal>
#include <pthread.h>
#include <thread>

namespace serve {

std::string installedStaticDir()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    const auto bin = exe.rfind('/');
    const auto prefix = bin == std::string::npos ? std::string::npos : exe.rfind('/', bin - 1);
    if (prefix == std::string::npos) return {};
    return exe.substr(0, prefix) + "/share/quorvane/js";
}

void onStopSignal(void (*stop)())
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-answer must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([set, stop] {
        int sig = 0;
        sigwait(&set, &sig);
        stop();
    }).detach();
}

}  // namespace serve

namespace serve {

std::string startLog(const std::string& file, bool background)
{
    // The journal is the usual place here: the user unit runs the service in
    // the foreground and keeps its stderr.
    if (background)
        return "--background is for Windows; here systemd runs the service (systemctl --user enable --now "
               "quorvane-serve) and its journal keeps the log";
    for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1))
        if (::mkdir(file.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot make the folder of " + file + ": " + std::strerror(errno);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 1024 * 1024)
        ::rename(file.c_str(), (file + ".1").c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + file + ": " + std::strerror(errno);
    // stderr is unbuffered: nothing of it waits to be written.
    if (fd != 2) {
        ::dup2(fd, 2);
        ::close(fd);
    }
    return {};
}

}  // namespace serve

namespace serve {

void listenAlone(SocketHandle sock)
{
    int yes = 1;
    ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void shutdownBoth(SocketHandle sock) { ::shutdown(static_cast<int>(sock), SHUT_RDWR); }

bool selectCanWatch(SocketHandle sock) { return sock < FD_SETSIZE; }

}  // namespace serve
