#include "SimControl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "SimSocket.h"
#include "scsi/VirtualDriveFrame.h"
#include "scsi/VirtualScsiHandshake.h"
#include "scsi/VirtualScsi.h"

namespace {

// Bounds everything a client has sent so far, secret line included: 4096 bytes are still accepted,
// one more ends the connection.
constexpr size_t kMaxLine = 4096;

// "tcp:127.0.0.1:PORT" or a port alone; 0 when it is neither.
uint16_t TcpPort(const std::string& s)
{
    std::string strPort = s;
    if (s.compare(0, 4, "tcp:") == 0) {
        const size_t nColon = s.rfind(':');
        const std::string strHost = s.substr(4, nColon - 4);
        if (strHost != "127.0.0.1" && strHost != "localhost") return 0;
        strPort = s.substr(nColon + 1);
    }
    // Five digits at most keep atol far from overflow; "70000" gets past this test and fails the
    // range check below.
    if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long n = std::atol(strPort.c_str());
    return n > 0 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

}  // namespace

CSimControlServer::CSimControlServer(CSimModule& module, CSimLoop& loop) : m_module(module), m_loop(loop) {}

// Close erases the client's entry, so the loop takes the first one afresh each time instead of
// walking the map. The socket and advert files go only when the unix listener was opened.
CSimControlServer::~CSimControlServer()
{
    while (!m_clients.empty()) Close(m_clients.begin()->first);
    for (int fd : {m_fdListen, m_fdTcp}) {
        if (fd < 0) continue;
        m_loop.Unwatch(fd);
        SimCloseSocket(fd);
    }
    if (m_fdListen >= 0) Unadvertise();
}

bool CSimControlServer::OpenTcp(uint16_t wPort, const std::string& strSecret, std::string* pstrError)
{
    uint16_t wBound = 0;
    m_fdTcp = SimTcpListen(wPort, &wBound, pstrError);
    if (m_fdTcp < 0) {
        *pstrError = "control " + *pstrError;
        return false;
    }
    m_strTcp = "tcp:127.0.0.1:" + std::to_string(wBound);
    m_strSecret = strSecret;
    m_gate.SetSecret(strSecret);
    if (!m_secretFile.Write(VirtualDriveSecretDefaultPath(wBound), strSecret, true, pstrError)) return false;
    m_loop.Watch(m_fdTcp, POLLIN, [this](short) { OnAccept(m_fdTcp); });
    return true;
}

void CSimControlServer::OnAccept(int fdListen)
{
    if (!m_bTimer) {
        m_bTimer = true;
        m_loop.AddTimer(
            [this]() -> std::optional<CSimGate::Time> {
                std::optional<CSimGate::Time> tNext;
                for (const auto& [fd, t] : m_since)
                    if (!tNext || t < *tNext) tNext = t;
                if (tNext) *tNext += CSimGate::kTimeToProve;
                return tNext;
            },
            [this] { DropSlowClients(); });
    }
    for (;;) {
        const int fd = SimAccept(fdListen);
        if (fd < 0) return;
        Client c;
        c.bAdmitted = fdListen != m_fdTcp;
        int fdDrop = -1;
        if (!c.bAdmitted && !m_gate.Add(fd, &fdDrop)) {
            SimCloseSocket(fd);
            continue;
        }
        if (fdDrop < 0 && static_cast<int>(m_clients.size()) >= kMaxClients) {
            fdDrop = m_since.begin()->first;
            for (const auto& [fdOther, t] : m_since)
                if (t < m_since[fdDrop]) fdDrop = fdOther;
        }
        if (fdDrop >= 0) DropClient(fdDrop);
        m_clients[fd] = c;
        m_since[fd] = std::chrono::steady_clock::now();
        m_loop.Watch(fd, POLLIN, [this, fd](short n) { OnClient(fd, n); });
    }
}

void CSimControlServer::DropClient(int fd)
{
    const auto it = m_clients.find(fd);
    if (it == m_clients.end()) return;
    if (it->second.bAdmitted) Close(fd);
    else Refuse(fd, HandshakeRefusalSlow());
}

void CSimControlServer::DropSlowClients()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> slow;
    for (const auto& [fd, t] : m_since)
        if (t + CSimGate::kTimeToProve <= now) slow.push_back(fd);
    for (int fd : slow) DropClient(fd);
}

void CSimControlServer::Close(int fd)
{
    m_gate.Remove(fd);
    m_since.erase(fd);
    m_loop.Unwatch(fd);
    SimCloseSocket(fd);
    m_clients.erase(fd);
}

void CSimControlServer::Refuse(int fd, const std::string& strReply)
{
    // Skips six characters, the length of the "error " prefix that PresentSecret also strips.
    std::fprintf(stderr, "quorvane-sim: refused a client of the control channel on %s: %s", m_strTcp.c_str(),
                 strReply.c_str() + 6);
    SimSetBlocking(fd, 1);
    SimSendAll(fd, strReply);
    Close(fd);
}

void CSimControlServer::OnClient(int fd, short)
{
    const auto itClient = m_clients.find(fd);
    if (itClient == m_clients.end()) return;
    Client& c = itClient->second;
    std::string& in = c.in;
    char buf[512];
    bool bEnd = false;
    for (;;) {
        const long n = SimRecv(fd, buf, sizeof buf);
        if (n > 0) {
            in.append(buf, static_cast<size_t>(n));
            if (in.size() > kMaxLine) return c.bAdmitted ? Close(fd) : Refuse(fd, HandshakeRefusalNoProof());
            continue;
        }
        if (n == 0) bEnd = true;
        else if (n == SIM_IO_ERROR) return Close(fd);
        break;
    }
    if (!c.bAdmitted) {
        if (in.empty() && bEnd) return Close(fd);  // it left without a word
        std::string strOut;
        const CHandshakeServer::Step step = m_gate.Feed(fd, in, bEnd, &strOut);
        if (step == CHandshakeServer::Step::Refused) return Refuse(fd, strOut);
        if (step == CHandshakeServer::Step::Proven) {
            c.bAdmitted = true;
            strOut += m_gate.OkLine(fd);
        }
        if (!strOut.empty() && SimSend(fd, strOut.data(), strOut.size()) != static_cast<long>(strOut.size()))
            return Close(fd);
        if (!c.bAdmitted) return;
    }
    const size_t nl = in.find('\n');
    if (nl == std::string::npos && !bEnd) return;
    std::string line = in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Ending the run is the loop's business, not the module's: a script that
    // started us can stop us cleanly where it cannot send Ctrl-C (Windows).
    const bool bQuit = line == "quit";
    const std::string reply = (bQuit ? std::string("ok") : m_module.Control(line)) + "\n";
    // Replies are small; a client that does not read them is not waited for.
    SimSetBlocking(fd, 1);
    SimSendAll(fd, reply);
    Close(fd);
    if (bQuit) m_loop.Stop();
}

namespace {

// Proves the secret on a fresh TCP connection, and has the simulator prove
// it; false with the reason.
bool ProveSecret(int fd, const std::string& strAddress, const std::string& strSecretFile, uint16_t wPort,
                 std::string* pstrWhy)
{
    const std::string strFile = strSecretFile.empty() ? VirtualDriveSecretPath(wPort) : strSecretFile;
    std::string strSecret;
    if (!ReadVirtualDriveSecret(strFile, &strSecret, pstrWhy)) {
        *pstrWhy = "not connecting to " + strAddress + ": " + *pstrWhy;
        return false;
    }
    std::string strWhy;
    const HandshakeEnd end = RunClientHandshake(
        strSecret, [fd](const std::string& s) { return SimSendAll(fd, s); },
        [fd](uint8_t* pby) { return SimRecv(fd, pby, 1) == 1; }, &strWhy);
    std::fill(strSecret.begin(), strSecret.end(), '\0');
    switch (end) {
    case HandshakeEnd::Admitted:
        return true;
    case HandshakeEnd::Refused:
        *pstrWhy = "the simulator on " + strAddress + " refused us: " + strWhy + " (the secret came from " + strFile + ")";
        return false;
    case HandshakeEnd::Unproven:
        *pstrWhy = "not connecting to " + strAddress + ": whoever listens there " + strWhy + " in " + strFile +
                   " (not the simulator that wrote it?); refused";
        return false;
    case HandshakeEnd::NoAnswer:
        break;
    }
    *pstrWhy = "no answer to our handshake from " + strAddress;
    return false;
}

}  // namespace

bool SendControlLine(const std::string& strSocket, const std::string& strLine, std::string* pstrReply,
                     const std::string& strSecretFile)
{
    std::string strError;
    const uint16_t wPort = strSocket.compare(0, 4, "tcp:") == 0 ? TcpPort(strSocket) : 0;
    if (strSocket.compare(0, 4, "tcp:") == 0 && !wPort) {
        *pstrReply = "bad control address " + strSocket;
        return false;
    }
    const int fd = wPort ? SimTcpConnect(wPort, 5, &strError) : ConnectControlSocket(strSocket, &strError);
    if (fd < 0) {
        *pstrReply = strError;
        return false;
    }
    if (wPort && !ProveSecret(fd, strSocket, strSecretFile, wPort, &strError)) {
        SimCloseSocket(fd);
        *pstrReply = strError;
        return false;
    }
    std::string reply;
    bool bOk = SimSendAll(fd, strLine + "\n");
    char buf[1024];
    while (bOk) {
        const long n = SimRecv(fd, buf, sizeof buf);
        if (n < 0) bOk = false;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    SimCloseSocket(fd);
    if (!bOk) {
        *pstrReply = "no reply from " + strSocket;
        return false;
    }
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    *pstrReply = reply;
    return true;
}

// argv must hold only the words after "ctl", as parsing starts at index 0. Returns 2 for bad usage
// and 1 when the command could not be delivered or was not answered with "ok".
int RunControlClient(int argc, char** argv)
{
    std::string strSocket, strCommand, strSecretFile;
    int nPid = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Options count only before the first command word. One without a value fails this test
        // and is reported as unknown further down.
        if (strCommand.empty() && (a == "--ctl" || a == "--pid" || a == "--tcp" || a == "--secret-file") &&
            i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--secret-file") {
                strSecretFile = v;
            } else if (a == "--ctl") {
                strSocket = v;
            } else if (a == "--pid") {
                nPid = std::atoi(v.c_str());
            } else {
                if (!TcpPort(v)) {
                    std::fprintf(stderr, "quorvane-sim ctl: --tcp takes a port, 1 to 65535, not '%s'\n", v.c_str());
                    return 2;
                }
                strSocket = "tcp:127.0.0.1:" + std::to_string(TcpPort(v));
            }
            continue;
        }
        if (strCommand.empty() && (a == "-h" || a == "--help")) {
            std::printf("usage: quorvane-sim ctl [--ctl SOCKET | --pid PID | --tcp PORT [--secret-file FILE]]\n"
                        "                        COMMAND...\n"
                        "\n"
                        "Over TCP the simulator wants its secret first: ctl reads it from --secret-file,\n"
                        "else from the file the simulator keeps for that port.\n"
                        "\ncommands:\n%s",
                        CSimModule::ControlHelp());
            return 0;
        }
        if (strCommand.empty() && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "quorvane-sim ctl: unknown option '%s'\n", a.c_str());
            return 2;
        }
        // Joins the words with single spaces, so a command may be quoted as one argument or given
        // as several.
        strCommand += (strCommand.empty() ? "" : " ") + a;
    }
    if (strCommand.empty()) {
        std::fprintf(stderr, "quorvane-sim ctl: no command (try: quorvane-sim ctl help)\n");
        return 2;
    }
    std::string strError;
    if (!SimSocketsStart(&strError)) {
        std::fprintf(stderr, "quorvane-sim ctl: %s\n", strError.c_str());
        return 1;
    }
    if (strSocket.empty()) {
        // FindControlSocket has already printed why it failed, so only its status is passed on.
        const int nStatus = FindControlSocket(nPid, &strSocket);
        if (nStatus != 0) return nStatus;
    }
    std::string reply;
    if (!SendControlLine(strSocket, strCommand, &reply, strSecretFile)) {
        std::fprintf(stderr, "quorvane-sim ctl: %s\n", reply.c_str());
        return 1;
    }
    std::printf("%s\n", reply.c_str());
    // An "error ..." answer is printed like any other; only the exit status tells a script that
    // the command failed.
    return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}
