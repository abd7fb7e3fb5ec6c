// The control channel: a unix socket (and, where asked for or where there are
// no unix sockets, loopback TCP) taking one line of the control language per
// connection and answering one reply, and the advert that lets hosts and
// `quorvane-sim ctl` find this simulator.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "SimGate.h"
#include "SimLoop.h"
#include "SimModule.h"
#include "SimSocket.h"

class CSimControlServer {
public:
    CSimControlServer(CSimModule& module, CSimLoop& loop);
    ~CSimControlServer();  // removes the socket and the advert
    CSimControlServer(const CSimControlServer&) = delete;
    CSimControlServer& operator=(const CSimControlServer&) = delete;

    // strSocket empty: <advert dir>/<pid>.sock. Writes the advert naming strPty.
    bool Open(const std::string& strSocket, const std::string& strPty, std::string* pstrError);
    const std::string& SocketPath() const { return m_strSocket; }
    // Also listens on 127.0.0.1:wPort (0: a free port); no advert names it.
    // Its clients present strSecret first, kept for them in the port's
    // default secret file.
    bool OpenTcp(uint16_t wPort, const std::string& strSecret, std::string* pstrError);
    const std::string& TcpAddress() const { return m_strTcp; }
    const std::string& SecretPath() const { return m_secretFile.Path(); }

private:
    void Unadvertise();
    void OnAccept(int fdListen);
    void OnClient(int fd, short nRevents);
    void Close(int fd);
    // Lets a client go that took too long or waited longest when too many did.
    void DropClient(int fd);
    void DropSlowClients();
    // Answers a refused client and lets it go.
    void Refuse(int fd, const std::string& strReply);

    struct Client {
        bool bAdmitted = false;  // on the unix socket from the start; on TCP once it proved the secret
        std::string in;          // what it has sent so far
    };
    // Clients that have sent no whole line within a few seconds are dropped,
    // the longest waiting first when too many wait.
    static constexpr int kMaxClients = 32;

    CSimModule& m_module;
    CSimLoop& m_loop;
    int m_fdListen = -1;
    std::string m_strSocket;
    std::string m_strAdvert;
    int m_fdTcp = -1;
    std::string m_strTcp;
    std::string m_strSecret;
    CSimSecretFile m_secretFile;
    CSimGate m_gate;  // TCP clients still to prove the secret
    std::map<int, Client> m_clients;
    std::map<int, CSimGate::Time> m_since;  // when each client came
    bool m_bTimer = false;
};

// Sends one control line to a unix socket or to "tcp:127.0.0.1:PORT" and reads
// the reply (without its last line break). On TCP the secret comes from
// strSecretFile, or else the port's default secret file. False, with the
// reason in *pstrReply, when it cannot be reached or refuses us.
bool SendControlLine(const std::string& strSocket, const std::string& strLine, std::string* pstrReply,
                     const std::string& strSecretFile = std::string());

// `quorvane-sim ctl ...`: finds the simulator (by --ctl, --pid, --tcp, or the
// only one running), sends the command, prints the reply. Returns the exit status.
int RunControlClient(int argc, char** argv);

// Per system: a connected unix control socket (-1 and the reason when there is
// none), and the control socket of the simulator with nPid (0: the only one
// running); a non-zero exit status after saying why it found none.
int ConnectControlSocket(const std::string& strSocket, std::string* pstrError);
int FindControlSocket(int nPid, std::string* pstrSocket);
