// Who may talk to a user's simulator: a unix socket is used only when it and
// its listener are the user's own, the simulator makes its sockets private
// from the start, and on loopback TCP only clients that present the secret
// from the user's private file get in, on the drive and the control channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunProcess.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "protocol/Packet.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualDriveFrame.h"
#include "scsi/VirtualScsi.h"
#include "scsi/VirtualScsiHandshake.h"
#include "serial/PortList.h"
#include "LoopbackPort.h"

namespace {

// Someone else on this machine. The tests run as root, so they can act as
// that user and hand files to them.
constexpr uid_t kOther = 65534;

std::string TempDir()
{
    char sz[] = "/tmp/quorvane-trust-XXXXXX";
    return ::mkdtemp(sz) ? sz : "";
}

// A loopback port nobody listens on right now.
// A process listening on a unix socket, as uid (and never answering).
class Listener {
public:
    Listener(const std::string& strPath, uid_t uid)
    {
        int afd[2];
        if (::pipe(afd) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(afd[0]);
            if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", strPath.c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
            (void)!::write(afd[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(afd[1]);
        char c;
        m_bReady = ::read(afd[0], &c, 1) == 1;
        ::close(afd[0]);
    }
    ~Listener()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ready() const { return m_bReady; }

private:
    pid_t m_pid = -1;
    bool m_bReady = false;
};

// Opens the virtual drive at strPath; the messages the operator was shown.
int OpenDrive(const std::string& strPath, std::vector<std::string>* pShown)
{
    SetProtocolMessageBox([pShown](const std::string& strText, const std::string&) { pShown->push_back(strText); });
    const int h = VirtualScsiBackend().Open(strPath);
    SetProtocolMessageBox(nullptr);
    return h;
}

std::string Joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& t : v) s += t + "\n";
    return s;
}

TEST(UnixSocketTrust, AnotherUsersSocketOrListenerIsRefused)
{
    const struct {
        const char* name;
        uid_t listener;     // who listens
        uid_t file;         // who owns the socket file afterwards
        bool bViaLink;      // reached through a link of ours
        const char* pszSays;
    } cases[] = {
        {"socket file of another user", 0, kOther, false, "belongs to"},
        {"our link to another user's socket", 0, kOther, true, "belongs to"},
        {"another user listening behind a file of ours", kOther, 0, false, "runs as"},
    };
    for (const auto& c : cases) {
        const std::string strDir = TempDir();
        ASSERT_EQ(::chown(strDir.c_str(), kOther, kOther), 0);
        const std::string strSocket = strDir + "/drive.sock";
        Listener listener(strSocket, c.listener);
        ASSERT_TRUE(listener.Ready()) << c.name;
        ASSERT_EQ(::chown(strSocket.c_str(), c.file, c.file), 0) << c.name;
        std::string strPath = strSocket;
        if (c.bViaLink) {
            strPath = strDir + "/link.sock";
            ASSERT_EQ(::symlink(strSocket.c_str(), strPath.c_str()), 0);
            ASSERT_EQ(::lchown(strPath.c_str(), 0, 0), 0);
        }

        std::vector<std::string> shown;
        const int h = OpenDrive(strPath, &shown);
        if (h >= 0) VirtualScsiBackend().Close(h);
        EXPECT_LT(h, 0) << c.name;
        const std::string strShown = Joined(shown);
        EXPECT_EQ(shown.size(), 1u) << c.name << ": " << strShown;
        EXPECT_NE(strShown.find(strPath), std::string::npos) << c.name << ": " << strShown;
        EXPECT_NE(strShown.find(c.pszSays), std::string::npos) << c.name << ": " << strShown;
        EXPECT_NE(strShown.find("uid " + std::to_string(kOther)), std::string::npos) << c.name << ": " << strShown;

        // `quorvane-sim ctl` judges a control socket the same way.
        const ProcessResult r = RunProcess({QUORVANE_SIM_PATH, "ctl", "--ctl", strPath, "status"}, 20000);
        EXPECT_EQ(r.nExit, 1) << c.name;
        EXPECT_NE(r.strErr.find(c.pszSays), std::string::npos) << c.name << ": " << r.strErr;

        std::remove(strPath.c_str());
        std::remove(strSocket.c_str());
        ::rmdir(strDir.c_str());
    }
}

// The whole way: the CLI in USB mode refuses a simulator's socket that
// another user took over, and says whose it is.
TEST(UnixSocketTrust, CliRefusesADriveSocketOfAnotherUser)
{
    const std::string strDir = TempDir();
    const std::string strSocket = strDir + "/usb.sock";
    ScopedEnv noDrive(VIRTUAL_USB_ENV, nullptr);
    SimProcess sim({"--manual", "--usb-socket", strSocket});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::vector<std::string> env{std::string(VIRTUAL_USB_ENV) + "=" + strSocket};
    ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--usb", "test"}, 30000, env);
    ASSERT_EQ(r.nExit, 0) << r.strErr;

    ASSERT_EQ(::chown(strSocket.c_str(), kOther, kOther), 0);
    r = RunProcess({QUORVANE_CLI_PATH, "--usb", "test"}, 30000, env);
    EXPECT_EQ(r.nExit, 3) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find(strSocket), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("uid " + std::to_string(kOther)), std::string::npos) << r.strErr;
    sim.Stop();
    ::rmdir(strDir.c_str());
}

// A socket made with the usual umask and then chmod-ed is open to everyone
// for a moment; the simulator's never are. inotify sees any chmod.
TEST(SimSockets, PrivateFromTheMomentTheyExist)
{
    const std::string strDir = TempDir();
    const int fdWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fdWatch, 0);
    ASSERT_GE(::inotify_add_watch(fdWatch, strDir.c_str(), IN_CREATE | IN_ATTRIB), 0);
    // The most open umask: whatever the simulator inherits, its sockets are private.
    const mode_t oldMask = ::umask(0);
    SimProcess sim({"--manual", "--ctl", strDir + "/ctl.sock", "--usb-socket", strDir + "/usb.sock"});
    ::umask(oldMask);
    ASSERT_TRUE(sim.Running()) << sim.Error();

    std::vector<std::string> created, changed;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fdWatch, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len) (e->mask & IN_CREATE ? created : changed).push_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(fdWatch);
    for (const char* pszName : {"ctl.sock", "usb.sock"}) {
        EXPECT_NE(std::find(created.begin(), created.end(), pszName), created.end()) << pszName;
        EXPECT_EQ(std::find(changed.begin(), changed.end(), pszName), changed.end())
            << pszName << " had its mode changed after it was made";
        struct stat st;
        ASSERT_EQ(::stat((strDir + "/" + pszName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << pszName;
    }
    sim.Stop();
    ::rmdir(strDir.c_str());
}

// What was at a socket path before the simulator started: a socket left by an
// earlier run is replaced, anything else is someone's file and stays.
TEST(SimSockets, OnlyAnOldSocketIsReplaced)
{
    const std::string strDir = TempDir();
    const std::string strCtl = strDir + "/ctl.sock", strUsb = strDir + "/usb.sock";
    const struct {
        const char* pszWhat;
        std::string strFile;  // a plain file put here; the other path gets an old socket
        std::string strError;
    } cases[] = {
        {"a file at the control path", strCtl, "quorvane-sim: " + strCtl + " exists and is not a socket\n"},
        {"a file at the drive path", strUsb, "quorvane-sim: " + strUsb + " exists and is not a socket\n"},
        {"old sockets at both", "", ""},
    };
    for (const auto& c : cases) {
        for (const std::string& strPath : {strCtl, strUsb}) {
            std::remove(strPath.c_str());
            if (strPath == c.strFile) {
                std::ofstream(strPath) << "keep me\n";
                continue;
            }
            // Bound and closed: what a simulator that was killed leaves behind.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strPath;
            ::close(fd);
        }
        if (c.strFile.empty()) {
            SimProcess sim({"--manual", "--ctl", strCtl, "--usb-socket", strUsb});
            ASSERT_TRUE(sim.Running()) << c.pszWhat << ": " << sim.Error();
            EXPECT_EQ(SimControlLine(strCtl, "status").compare(0, 2, "ok"), 0) << c.pszWhat;
            sim.Stop();
        } else {
            const ProcessResult r =
                RunProcess({QUORVANE_SIM_PATH, "--manual", "--ctl", strCtl, "--usb-socket", strUsb}, 20000);
            EXPECT_EQ(r.nExit, 1) << c.pszWhat;
            EXPECT_NE(r.strErr.find(c.strError), std::string::npos) << c.pszWhat << ": " << r.strErr;
            std::ifstream in(c.strFile);
            std::string strKept;
            std::getline(in, strKept);
            EXPECT_EQ(strKept, "keep me") << c.pszWhat;
        }
    }
    std::remove(strCtl.c_str());
    std::remove(strUsb.c_str());
    ::rmdir(strDir.c_str());
}

std::string SecretFileWith(const std::string& strDir, const std::string& strText, mode_t mode)
{
    const std::string strPath = strDir + "/given.secret";
    std::remove(strPath.c_str());
    std::ofstream(strPath) << strText;
    ::chmod(strPath.c_str(), mode);
    return strPath;
}

// A raw client that skips the secret: what it gets for its first bytes.
std::string Unannounced(uint16_t wPort, const std::string& strFirst)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, strFirst.data(), strFirst.size(), MSG_NOSIGNAL);
    std::string strGot;
    char ach[512];
    ssize_t n;
    while ((n = ::recv(fd, ach, sizeof ach, 0)) > 0) strGot.append(ach, static_cast<size_t>(n));
    ::close(fd);
    return strGot;
}

TEST(TcpSecret, TheDriveAdmitsOnlyClientsWithTheSecret)
{
    const uint16_t wPort = FreePort();
    const std::string strAddress = "tcp:127.0.0.1:" + std::to_string(wPort);
    ScopedEnv noDrive(VIRTUAL_USB_ENV, nullptr);
    ScopedEnv noSecret(VIRTUAL_USB_SECRET_ENV, nullptr);
    SimProcess sim({"--manual", "--usb-tcp", std::to_string(wPort)});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string strDir = TempDir();

    const struct {
        const char* name;
        std::string strSecretFile;  // empty: the simulator's own, found by port
        int nExit;
        const char* pszSays;
    } cases[] = {
        {"the simulator's secret, found by its port", "", 0, ""},
        {"a wrong secret", SecretFileWith(strDir, std::string(64, 'a') + "\n", 0600), 3, "wrong secret"},
        {"no secret file", strDir + "/absent.secret", 3, "no secret file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env{std::string(VIRTUAL_USB_ENV) + "=" + strAddress};
        if (!c.strSecretFile.empty()) env.push_back(std::string(VIRTUAL_USB_SECRET_ENV) + "=" + c.strSecretFile);
        const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--usb", "test"}, 30000, env);
        EXPECT_EQ(r.nExit, c.nExit) << c.name << ": " << r.strOut << r.strErr;
        EXPECT_NE(r.strErr.find(c.pszSays), std::string::npos) << c.name << ": " << r.strErr;
    }

    // A client that sends a request straight away gets told why, and no reply frame.
    uint8_t abHeader[VDRIVE_REQUEST_HEADER];
    VirtualDriveRequest req;
    req.abCdb[0] = 0xEF;
    req.abCdb[1] = 0x12;
    req.dwLength = 26;
    EncodeRequestHeader(req, abHeader);
    EXPECT_EQ(Unannounced(wPort, std::string(reinterpret_cast<char*>(abHeader), sizeof abHeader)),
              HandshakeRefusalNoProof());
    EXPECT_EQ(sim.Stop(), 0);
    std::remove((strDir + "/given.secret").c_str());
    ::rmdir(strDir.c_str());
}

TEST(TcpSecret, TheControlChannelAdmitsOnlyClientsWithTheSecret)
{
    const std::string strPort = std::to_string(FreePort());
    SimProcess sim({"--manual", "--ctl-tcp", strPort});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string strDir = TempDir();

    ProcessResult r = RunProcess({QUORVANE_SIM_PATH, "ctl", "--tcp", strPort, "press", "2"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    const std::string strWrong = SecretFileWith(strDir, std::string(64, '0') + "\n", 0600);
    r = RunProcess({QUORVANE_SIM_PATH, "ctl", "--tcp", strPort, "--secret-file", strWrong, "lift"});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.strErr.find("refused us: wrong secret"), std::string::npos) << r.strErr;
    EXPECT_EQ(Unannounced(static_cast<uint16_t>(std::stoi(strPort)), "lift\n"),
              HandshakeRefusalNoProof());
    // Neither moved the finger.
    EXPECT_EQ(sim.Status("finger"), "2");
    EXPECT_EQ(sim.Stop(), 0);
    std::remove(strWrong.c_str());
    ::rmdir(strDir.c_str());
}

std::string FileText(const std::string& strPath)
{
    std::ifstream in(strPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The secret lives in files only the user can read, named on stderr but
// never printed, and gone when the simulator stops.
TEST(TcpSecret, KeptInPrivateFilesWhileTheSimulatorRuns)
{
    const std::string strDir = TempDir();
    const std::string strCopy = strDir + "/copy.secret";
    std::vector<std::string> files;
    std::string strSecret;
    auto inspect = [&](const std::string& strOut) -> int {
        if (std::count(strOut.begin(), strOut.end(), '\n') < 3) return 0;
        std::istringstream lines(strOut);
        // The pty, then the drive's address and the control channel's.
        for (std::string strLine; std::getline(lines, strLine);) {
            uint16_t wPort = 0;
            if (ParseVirtualDriveTcp(strLine, &wPort)) files.push_back(VirtualDriveSecretDefaultPath(wPort));
        }
        files.push_back(strCopy);
        for (const std::string& f : files) {
            struct stat st;
            if (::lstat(f.c_str(), &st) != 0) {
                ADD_FAILURE() << "no secret file " << f;
                continue;
            }
            EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            EXPECT_EQ(st.st_uid, ::geteuid()) << f;
            const std::string strText = FileText(f);
            if (strSecret.empty()) strSecret = strText;
            EXPECT_EQ(strText, strSecret) << f;
            std::string strGot;
            int nPid = 0;
            EXPECT_TRUE(ParseVirtualDriveSecretText(strText, &strGot, &nPid)) << f;
            EXPECT_TRUE(IsSecretText(strGot)) << f;
        }
        return SIGTERM;
    };
    const ProcessResult r = RunProcess(
        {QUORVANE_SIM_PATH, "--usb-tcp", "0", "--ctl-tcp", "0", "--secret-file", strCopy}, 20000, {}, inspect);
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    ASSERT_EQ(files.size(), 3u) << r.strOut << r.strErr;
    ASSERT_FALSE(strSecret.empty());
    const std::string strDigits = strSecret.substr(0, 64);
    EXPECT_EQ(r.strOut.find(strDigits), std::string::npos);
    EXPECT_EQ(r.strErr.find(strDigits), std::string::npos);
    for (const std::string& f : files) {
        EXPECT_NE(r.strErr.find(f), std::string::npos) << "not named: " << f << "\n" << r.strErr;
        struct stat st;
        EXPECT_NE(::lstat(f.c_str(), &st), 0) << f << " outlived the simulator";
    }

    // A file already at --secret-file is never overwritten.
    std::ofstream(strCopy) << "mine\n";
    const ProcessResult again = RunProcess({QUORVANE_SIM_PATH, "--ctl-tcp", "0", "--secret-file", strCopy}, 20000);
    EXPECT_EQ(again.nExit, 1) << again.strErr;
    EXPECT_EQ(FileText(strCopy), "mine\n");
    std::remove(strCopy.c_str());
    ::rmdir(strDir.c_str());
}

// How a client judges the file it takes the secret from.
TEST(TcpSecret, OnlyAPrivateFileOfOursIsBelieved)
{
    const std::string strDir = TempDir();
    const std::string strGood = std::string(64, 'b');
    const std::string strPath = strDir + "/s.secret";
    const struct {
        const char* name;
        std::string strText;
        mode_t mode;
        uid_t owner;
        bool bLink;
        const char* pszSays;  // empty: believed
    } cases[] = {
        {"private and ours", strGood + "\n", 0600, 0, false, ""},
        {"readable by the group", strGood + "\n", 0640, 0, false, "can be read by others"},
        {"another user's", strGood + "\n", 0600, kOther, false, "belongs to"},
        {"a link to it", strGood + "\n", 0600, 0, true, "symbolic link"},
        {"not a secret", "hello\n", 0600, 0, false, "holds no secret"},
        {"a longer text", strGood + "cc\n", 0600, 0, false, "holds no secret"},
    };
    for (const auto& c : cases) {
        const std::string strTarget = strDir + "/target";
        std::ofstream(strTarget) << c.strText;
        ASSERT_EQ(::chmod(strTarget.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(strTarget.c_str(), c.owner, c.owner), 0);
        if (c.bLink) ASSERT_EQ(::symlink(strTarget.c_str(), strPath.c_str()), 0);
        else ASSERT_EQ(::rename(strTarget.c_str(), strPath.c_str()), 0);

        std::string strSecret, strWhy;
        const bool bOk = ReadVirtualDriveSecret(strPath, &strSecret, &strWhy);
        EXPECT_EQ(bOk, !*c.pszSays) << c.name << ": " << strWhy;
        if (bOk) {
            EXPECT_EQ(strSecret, strGood) << c.name;
        } else {
            EXPECT_NE(strWhy.find(c.pszSays), std::string::npos) << c.name << ": " << strWhy;
            EXPECT_NE(strWhy.find(strPath), std::string::npos) << c.name << ": " << strWhy;
            EXPECT_EQ(strWhy.find(strGood), std::string::npos) << c.name;
        }
        std::remove(strPath.c_str());
        std::remove(strTarget.c_str());
    }
    ::rmdir(strDir.c_str());
}

}  // namespace
