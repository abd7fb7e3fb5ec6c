// The USB front end: the module as a removable drive taking vendor SCSI
// commands, reached over a unix socket or loopback TCP by hosts that set
// QUORVANE_VIRTUAL_USB.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "SimGate.h"
#include "SimLoop.h"
#include "SimModule.h"
#include "SimSocket.h"
#include "scsi/VirtualDriveFrame.h"

class CSimVirtualDrive {
public:
    CSimVirtualDrive(CSimModule& module, CSimLoop& loop);
    ~CSimVirtualDrive();  // removes the socket and its advert
    CSimVirtualDrive(const CSimVirtualDrive&) = delete;
    CSimVirtualDrive& operator=(const CSimVirtualDrive&) = delete;

    // Listens on strSocket and advertises it next to the simulator's advert.
    bool Open(const std::string& strSocket, std::string* pstrError);
    // Listens on 127.0.0.1:wPort (0: any free port) instead, for hosts without
    // unix sockets; the address is then "tcp:127.0.0.1:PORT". Only clients
    // that prove they know strSecret are served, one host at a time; it is
    // kept for them in the port's default secret file.
    bool OpenTcp(uint16_t wPort, const std::string& strSecret, std::string* pstrError);
    const std::string& SecretPath() const { return m_secretFile.Path(); }
    const std::string& SocketPath() const { return m_strSocket; }
    // The replies a host that got in would read for the bytes it sent, as
    // served on a connection, but without one (fuzzing); *pbBad when a header
    // was one that closes the connection.
    std::vector<uint8_t> ServeStream(std::vector<uint8_t> in, bool* pbBad);

private:
    struct Client {
        bool bAdmitted = false;  // a TCP client, once it proved the secret
        std::string strHandshake;  // what it sent before that
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        size_t nOutDone = 0;
    };

    bool Listening(std::string* pstrError);
    // Tells hosts on this machine where the drive is; Unadvertise takes that
    // and our own unix socket away.
    bool Advertise(std::string* pstrError);
    void Unadvertise();
    void OnAccept();
    void OnClient(int fd, short nRevents);
    void CloseClient(int fd);
    // Runs a TCP client's handshake; false once the client is closed.
    bool Admit(int fd, Client& c, bool bEnd);
    // Lets a client go with a last line, said on stderr too.
    void Refuse(int fd, Client& c, const std::string& strLine);
    // Sends what it can of the client's reply; false when the client is gone.
    bool Flush(int fd, Client& c);
    // Takes the request at the front of in, if it is whole, and appends its reply.
    enum class Taken { None, Reply, Bad };
    Taken TakeRequest(std::vector<uint8_t>& in, std::vector<uint8_t>* pOut);
    // One request of the host; the reply's status and, for reads, its data.
    uint8_t Serve(const VirtualDriveRequest& req, const uint8_t* pbyData, std::vector<uint8_t>* pOut);
    // The bytes a read of 26 (response) or 8 (header) bytes delivers now.
    void DeliverHead(size_t nHead, size_t nAsked, std::vector<uint8_t>* pOut);

    CSimModule& m_module;
    CSimLoop& m_loop;
    int m_fdListen = -1;
    std::string m_strSocket;
    dev_t m_devSocket = 0;
    ino_t m_inoSocket = 0;
    std::string m_strAdvert;
    std::map<int, Client> m_clients;
    std::string m_strSecret;  // empty on a unix socket
    CSimSecretFile m_secretFile;
    CSimGate m_gate;
    int m_fdHost = -1;  // the TCP host being served

    // What the drive holds for the host: answer packets, not before m_tReady,
    // and the rest of the packet whose header has gone out.
    std::deque<Packet> m_pending;
    SimTime m_tReady{};
    std::vector<uint8_t> m_body;
};
