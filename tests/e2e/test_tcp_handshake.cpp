// The loopback-TCP drive and control channel against another local user:
// whoever listens on a port learns nothing from a host that dials it, a proof
// wrong anywhere is refused, secrets and adverts of simulators that are gone
// or not the user's are not believed, idle clients cannot starve the
// simulator, connects end, and a drive serves one host at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunProcess.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "quorvane/Module.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "scsi/VirtualScsiHandshake.h"
#include "util/Messages.h"
#include "util/SimAdverts.h"
#include "LoopbackPort.h"

namespace {

constexpr uid_t kOther = 65534;

// A loopback listener of the test's own; *pwPort gets its port.
int Listen(uint16_t* pwPort, int nBacklog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, nBacklog) != 0) return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
    *pwPort = ntohs(addr.sin_port);
    return fd;
}

int Dial(uint16_t wPort, bool bBlocking = true)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (bBlocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string ReadLine(int fd)
{
    std::string s;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') s += c;
    return s;
}

std::string SecretOf(const std::string& strFile)
{
    std::string strSecret, strWhy;
    EXPECT_TRUE(ReadVirtualDriveSecret(strFile, &strSecret, &strWhy)) << strWhy;
    return strSecret;
}

// Plays a listener that does not know the secret: it answers the hello with
// a nonce and whatever comes next with an "ok" it cannot have made, and keeps
// every byte it was sent.
struct Impostor {
    uint16_t wPort = 0;
    int fdListen = -1;
    std::string strGot;
    std::thread thread;
    Impostor()
    {
        fdListen = Listen(&wPort, 4);
        thread = std::thread([this] {
            const int fd = ::accept(fdListen, nullptr, nullptr);
            if (fd < 0) return;
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const std::string strNonce(64, '0');
            const std::string astrAnswers[] = {"quorvane-server " + strNonce + "\n", "ok " + strNonce + "\n"};
            size_t nLines = 0;
            char ach[512];
            ssize_t n;
            while ((n = ::recv(fd, ach, sizeof ach, 0)) > 0) {
                strGot.append(ach, static_cast<size_t>(n));
                for (; nLines < 2 && std::count(strGot.begin(), strGot.end(), '\n') > static_cast<long>(nLines); ++nLines)
                    ::send(fd, astrAnswers[nLines].data(), astrAnswers[nLines].size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    }
    // Waits for the client to go; strGot is whole then.
    void Finish()
    {
        if (fdListen < 0) return;
        ::shutdown(fdListen, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(fdListen);
        fdListen = -1;
    }
    ~Impostor() { Finish(); }
};

TEST(TcpHandshake, AListenerWithoutTheSecretLearnsNothingAndIsRefused)
{
    ScopedEnv noSecretFile(VIRTUAL_USB_SECRET_ENV, nullptr);
    const struct {
        const char* name;
        bool bDrive;  // else the control channel's client
    } cases[] = {{"the host's drive", true}, {"quorvane-sim ctl", false}};
    for (const auto& c : cases) {
        Impostor impostor;
        ASSERT_GE(impostor.fdListen, 0);
        const std::string strAddress = "tcp:127.0.0.1:" + std::to_string(impostor.wPort);
        // A secret of ours for that port, as a simulator of ours would keep it.
        const std::string strFile = VirtualDriveSecretDefaultPath(impostor.wPort);
        std::string strSecret, strWhy;
        ASSERT_TRUE(NewVirtualDriveSecret(&strSecret));
        ASSERT_TRUE(WriteVirtualDriveSecret(strFile, strSecret, &strWhy)) << strWhy;

        std::string strSaid;
        if (c.bDrive) {
            SetProtocolMessageBox([&](const std::string& t, const std::string&) { strSaid += t + "\n"; });
            const int h = VirtualScsiBackend().Open(strAddress);
            SetProtocolMessageBox(nullptr);
            EXPECT_LT(h, 0) << c.name;
            if (h >= 0) VirtualScsiBackend().Close(h);
        } else {
            const ProcessResult r =
                RunProcess({QUORVANE_SIM_PATH, "ctl", "--tcp", std::to_string(impostor.wPort), "lift"}, 20000);
            EXPECT_EQ(r.nExit, 1) << c.name;
            strSaid = r.strErr;
        }
        impostor.Finish();
        EXPECT_NE(strSaid.find("could not prove that it knows the secret"), std::string::npos) << c.name << ": " << strSaid;
        // Its hello and its proof, and nothing after them; never the secret.
        EXPECT_EQ(std::count(impostor.strGot.begin(), impostor.strGot.end(), '\n'), 2) << c.name << ": " << impostor.strGot;
        EXPECT_EQ(impostor.strGot.find(strSecret.substr(0, 16)), std::string::npos) << c.name;
        std::remove(strFile.c_str());
    }
}

// A client that does the handshake itself, with the proof changed as asked:
// the line the simulator answers it with.
std::string AnswerToProof(uint16_t wPort, const std::string& strSecret, bool bLastDigitWrong)
{
    const int fd = Dial(wPort);
    if (fd < 0) return "(no connection)";
    uint8_t abyNonce[VDRIVE_NONCE_BYTES] = {42}, abyServer[VDRIVE_NONCE_BYTES], abyProof[VDRIVE_PROOF_BYTES];
    const std::string strHello = "quorvane-hello " + HandshakeHex(abyNonce, sizeof abyNonce) + "\n";
    ::send(fd, strHello.data(), strHello.size(), MSG_NOSIGNAL);
    const std::string strServer = ReadLine(fd);
    if (strServer.compare(0, 16, "quorvane-server ") != 0 ||
        !HandshakeUnhex(strServer.substr(16), abyServer, sizeof abyServer)) {
        ::close(fd);
        return "(server said: " + strServer + ")";
    }
    DriveProof(strSecret, DriveProofSide::Client, abyNonce, abyServer, abyProof);
    std::string strProof = HandshakeHex(abyProof, sizeof abyProof);
    if (bLastDigitWrong) strProof.back() = strProof.back() == '0' ? '1' : '0';
    const std::string strLine = "quorvane-client " + strProof + "\n";
    ::send(fd, strLine.data(), strLine.size(), MSG_NOSIGNAL);
    std::string strAnswer = ReadLine(fd);
    ::close(fd);
    // The server's proof is its own business here; only whether it let us in.
    return strAnswer.compare(0, 3, "ok ") == 0 ? "ok" : strAnswer;
}

TEST(TcpHandshake, AProofWrongInItsLastDigitIsRefusedOnBothChannels)
{
    const uint16_t wUsb = FreePort(), wCtl = FreePort();
    SimProcess sim({"--manual", "--usb-tcp", std::to_string(wUsb), "--ctl-tcp", std::to_string(wCtl)});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string strSecret = SecretOf(VirtualDriveSecretDefaultPath(wUsb));
    ASSERT_FALSE(strSecret.empty());
    for (uint16_t wPort : {wUsb, wCtl}) {
        EXPECT_EQ(AnswerToProof(wPort, strSecret, true), "error wrong secret") << wPort;
        EXPECT_EQ(AnswerToProof(wPort, strSecret, false), "ok") << wPort;
    }
    // The CLI says so in the words it always used.
    const std::string strDir = "/tmp/quorvane-proof-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(strDir.c_str(), 0700), 0);
    const std::string strWrong = strDir + "/wrong.secret";
    std::string strOther = strSecret, strWhy;
    strOther.back() = strOther.back() == '0' ? '1' : '0';
    ASSERT_TRUE(WriteVirtualDriveSecret(strWrong, strOther, &strWhy)) << strWhy;
    const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--usb", "test"}, 30000,
                                       {std::string(VIRTUAL_USB_ENV) + "=tcp:127.0.0.1:" + std::to_string(wUsb),
                                        std::string(VIRTUAL_USB_SECRET_ENV) + "=" + strWrong});
    EXPECT_EQ(r.nExit, 3) << r.strErr;
    EXPECT_NE(r.strErr.find("refused us: wrong secret"), std::string::npos) << r.strErr;
    std::remove(strWrong.c_str());
    ::rmdir(strDir.c_str());
    EXPECT_EQ(sim.Stop(), 0);
}

// A pid that nothing has any more.
int DeadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Runs fn as another user, in a child; what it returned.
std::string AsOtherUser(const std::function<std::string()>& fn)
{
    int afd[2];
    if (::pipe(afd) != 0) return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(afd[0]);
        std::string s = "(could not become uid " + std::to_string(kOther) + ")";
        if (::setgid(kOther) == 0 && ::setuid(kOther) == 0) s = fn();
        (void)!::write(afd[1], s.data(), s.size());
        ::_exit(0);
    }
    ::close(afd[1]);
    std::string strGot;
    char ach[512];
    ssize_t n;
    while ((n = ::read(afd[0], ach, sizeof ach)) > 0) strGot.append(ach, static_cast<size_t>(n));
    ::close(afd[0]);
    ::waitpid(pid, nullptr, 0);
    return strGot;
}

bool Exists(const std::string& strPath)
{
    struct stat st;
    return ::lstat(strPath.c_str(), &st) == 0;
}

// A simulator that is gone, or a pid that is another user's process (ours,
// as root, seen from the other user): neither's files are believed; only the
// gone one's are removed.
TEST(TcpHandshake, FilesOfSimulatorsThatAreGoneOrNotTheUsersAreNotBelieved)
{
    char szDir[] = "/tmp/quorvane-stale-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string strRuntime = szDir;
    ASSERT_EQ(::chown(szDir, kOther, kOther), 0);
    const int nDead = DeadPid();
    const int nForeign = static_cast<int>(::getpid());
    const std::string strSecret(64, 'c');

    const std::string strReport = AsOtherUser([&] {
        ::setenv("XDG_RUNTIME_DIR", strRuntime.c_str(), 1);
        const std::string strAdverts = SimulatorAdvertDir();
        ::mkdir(strAdverts.c_str(), 0700);
        std::ostringstream out;
        for (int nPid : {nDead, nForeign}) {
            const std::string strPid = std::to_string(nPid);
            std::ofstream(strAdverts + "/" + strPid) << "pty=/dev/null\nctl=" << strAdverts << "/" << strPid << ".sock\n";
            std::ofstream(strAdverts + "/" + strPid + ".usb") << "usb=tcp:127.0.0.1:1\n";
            const std::string strFile = strAdverts + "/sim-" + strPid + ".secret";
            std::ofstream(strFile) << strSecret << "\npid=" << strPid << "\n";
            ::chmod(strFile.c_str(), 0600);
        }
        out << "simulators=" << ListSimulators().size() << " drives=" << ListVirtualDrives().size() << "\n";
        for (int nPid : {nDead, nForeign}) {
            const std::string strPid = std::to_string(nPid);
            const std::string strFile = strAdverts + "/sim-" + strPid + ".secret";
            std::string strGot, strWhy;
            const bool bRead = ReadVirtualDriveSecret(strFile, &strGot, &strWhy);
            out << (nPid == nDead ? "dead" : "foreign") << ": read=" << bRead << " why=" << strWhy
                << " advert=" << Exists(strAdverts + "/" + strPid) << " usb=" << Exists(strAdverts + "/" + strPid + ".usb")
                << " secret=" << Exists(strFile) << "\n";
        }
        return out.str();
    });
    const std::string strAdverts = strRuntime + "/quorvane-sim-" + std::to_string(kOther);
    const std::string strDeadFile = strAdverts + "/sim-" + std::to_string(nDead) + ".secret";
    const std::string strForeignFile = strAdverts + "/sim-" + std::to_string(nForeign) + ".secret";
    EXPECT_EQ(strReport, "simulators=0 drives=0\n"
                         "dead: read=0 why=the secret file " + strDeadFile +
                             " was left by a simulator that is no longer running (pid " + std::to_string(nDead) +
                             "); removed advert=0 usb=0 secret=0\n"
                             "foreign: read=0 why=the secret file " + strForeignFile + " names pid " +
                             std::to_string(nForeign) + ", which is not a simulator of yours; refused advert=1 usb=1 secret=1\n");
    RunProcess({"/bin/rm", "-rf", strRuntime});
}

// A simulator that starts clears away what dead ones left in the advert
// folder: adverts, drive adverts, sockets and TCP secrets; a live one's stay.
TEST(TcpHandshake, AStartingSimulatorClearsWhatDeadOnesLeft)
{
    const std::string strDir = SimulatorAdvertDir();
    ::mkdir(strDir.c_str(), 0700);
    const std::string strDead = std::to_string(DeadPid()), strLive = std::to_string(::getpid());
    std::vector<std::string> dead, live;
    for (const std::string& strPid : {strDead, strLive}) {
        auto& names = strPid == strDead ? dead : live;
        for (const std::string& strName : {strPid, strPid + ".usb", "sim-" + strPid + ".secret"}) {
            const std::string strPath = strDir + "/" + strName;
            std::ofstream(strPath) << (strName.compare(0, 4, "sim-") == 0 ? std::string(64, 'd') + "\npid=" + strPid + "\n"
                                                                           : std::string("usb=tcp:127.0.0.1:1\n"));
            names.push_back(strPath);
        }
    }
    SimProcess sim({"--manual"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    for (const std::string& f : dead) EXPECT_FALSE(Exists(f)) << f;
    for (const std::string& f : live) EXPECT_TRUE(Exists(f)) << f;
    for (const std::string& f : live) std::remove(f.c_str());
}

// Sets the soft limit of open files for what starts from here on.
void SetFileLimit(rlim_t n)
{
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min(n, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Many more idle connections than the simulator has descriptors: it drops
// them, the longest waiting first and each after a few seconds, and serves a
// client that does the handshake meanwhile.
TEST(TcpGate, IdleClientsCannotStarveTheSimulator)
{
    const uint16_t wUsb = FreePort(), wCtl = FreePort();
    rlimit rlWas{};
    ::getrlimit(RLIMIT_NOFILE, &rlWas);
    SetFileLimit(128);
    SimProcess sim({"--manual", "--usb-tcp", std::to_string(wUsb), "--ctl-tcp", std::to_string(wCtl)});
    SetFileLimit(rlWas.rlim_cur);
    ASSERT_TRUE(sim.Running()) << sim.Error();

    const struct {
        const char* name;
        uint16_t wPort;
        std::vector<std::string> argv;
        int nExit;
        std::vector<std::string> env;
    } cases[] = {
        {"the drive", wUsb, {QUORVANE_CLI_PATH, "--usb", "test"}, 0,
         {std::string(VIRTUAL_USB_ENV) + "=tcp:127.0.0.1:" + std::to_string(wUsb)}},
        {"the control channel", wCtl, {QUORVANE_SIM_PATH, "ctl", "--tcp", std::to_string(wCtl), "status"}, 0, {}},
    };
    for (const auto& c : cases) {
        // Each one connected before the next, as a flood that holds them would.
        std::vector<int> idle;
        const auto tDialEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 300 && std::chrono::steady_clock::now() < tDialEnd; ++i) {
            const int fd = Dial(c.wPort, false);
            pollfd p{fd, POLLOUT, 0};
            int nError = 1;
            socklen_t nLen = sizeof nError;
            if (fd >= 0 && ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 &&
                nError == 0)
                idle.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
        // Far more than the simulator has descriptors.
        EXPECT_GE(idle.size(), 200u) << c.name;
        const ProcessResult r = RunProcess(c.argv, 30000, c.env);
        EXPECT_EQ(r.nExit, c.nExit) << c.name << ": " << r.strOut << r.strErr;

        // Every idle one is let go; none waits for the test's time-out.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        size_t nClosed = 0;
        std::vector<bool> closed(idle.size(), false);
        while (nClosed < idle.size() && std::chrono::steady_clock::now() < tEnd) {
            std::vector<pollfd> pfds;
            for (size_t i = 0; i < idle.size(); ++i)
                if (!closed[i]) pfds.push_back({idle[i], POLLIN, 0});
            if (::poll(pfds.data(), pfds.size(), 500) <= 0) continue;
            for (const pollfd& p : pfds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char ach[256];
                const ssize_t n = ::recv(p.fd, ach, sizeof ach, MSG_DONTWAIT);
                if (n > 0) continue;  // its refusal; the close follows
                const size_t i = static_cast<size_t>(std::find(idle.begin(), idle.end(), p.fd) - idle.begin());
                closed[i] = true;
                ++nClosed;
            }
        }
        EXPECT_EQ(nClosed, idle.size()) << c.name;
        for (int fd : idle) ::close(fd);
    }
    EXPECT_EQ(sim.Stop(), 0);
}

// A listener whose queue is full never completes a connect; the kernel would
// retry for minutes. Both clients give up by their deadline.
TEST(TcpGate, AConnectToAListenerThatNeverAcceptsEnds)
{
    uint16_t wPort = 0;
    const int fdListen = Listen(&wPort, 0);
    ASSERT_GE(fdListen, 0);
    std::vector<int> fill;
    for (int i = 0; i < 8; ++i) fill.push_back(Dial(wPort, false));
    ScopedEnv noSecretFile(VIRTUAL_USB_SECRET_ENV, nullptr);
    const struct {
        const char* name;
        std::vector<std::string> argv;
        int nExit;
    } cases[] = {
        {"the host's drive", {QUORVANE_CLI_PATH, "--usb", "test"}, 3},
        {"quorvane-sim ctl", {QUORVANE_SIM_PATH, "ctl", "--tcp", std::to_string(wPort), "status"}, 1},
    };
    for (const auto& c : cases) {
        const ProcessResult r =
            RunProcess(c.argv, 60000, {std::string(VIRTUAL_USB_ENV) + "=tcp:127.0.0.1:" + std::to_string(wPort)});
        EXPECT_FALSE(r.bTimedOut) << c.name;
        EXPECT_EQ(r.nExit, c.nExit) << c.name << ": " << r.strErr;
    }
    for (int fd : fill)
        if (fd >= 0) ::close(fd);
    ::close(fdListen);
}

// A drive is one host's at a time: a second Module of this process is told
// so before it dials, and a host elsewhere is refused by the simulator.
TEST(VirtualDriveOwner, ANamedDriveIsOneModulesAlone)
{
    const std::string strSocket = "/tmp/quorvane-owner-" + std::to_string(::getpid()) + ".sock";
    const uint16_t wPort = FreePort();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string strDrive;
    } cases[] = {
        {"TCP", {"--manual", "--usb-tcp", std::to_string(wPort)}, "tcp:127.0.0.1:" + std::to_string(wPort)},
        {"unix socket", {"--manual", "--usb-socket", strSocket}, strSocket},
    };
    for (const auto& c : cases) {
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.Running()) << sim.Error();
        quorvane::Module first = quorvane::Module::openUsb(c.strDrive);
        std::string strSecond;
        try {
            quorvane::Module second = quorvane::Module::openUsb(c.strDrive);
            strSecond = "opened";
        } catch (const quorvane::Error& e) {
            strSecond = e.text();
        }
        EXPECT_NE(strSecond.find("The virtual drive at " + c.strDrive +
                                 " is already open on another connection of this program"),
                  std::string::npos)
            << c.name << ": " << strSecond;
        EXPECT_EQ(first.templateCount(), 0) << c.name << ": the first is still served";
        if (c.strDrive.compare(0, 4, "tcp:") == 0) {
            const ProcessResult r = RunProcess({QUORVANE_CLI_PATH, "--usb", "test"}, 30000,
                                               {std::string(VIRTUAL_USB_ENV) + "=" + c.strDrive});
            EXPECT_EQ(r.nExit, 3) << c.name;
            EXPECT_NE(r.strErr.find("refused us: busy: the drive on " + c.strDrive + " serves another host now"),
                      std::string::npos)
                << c.name << ": " << r.strErr;
        }
        // Closed, it is free again, at once.
        first.close();
        quorvane::Module again = quorvane::Module::openUsb(c.strDrive);
        EXPECT_EQ(again.templateCount(), 0) << c.name;
    }
}

}  // namespace
