// The control channel: a unix socket taking one line of the control language
// per connection and answering one reply, and the advert that lets hosts and
// `quorvane-sim ctl` find this simulator.
#pragma once

#include <map>
#include <string>

#include "SimLoop.h"
#include "SimModule.h"

class CSimControlServer {
public:
    CSimControlServer(CSimModule& module, CSimLoop& loop);
    ~CSimControlServer();  // removes the socket and the advert
    CSimControlServer(const CSimControlServer&) = delete;
    CSimControlServer& operator=(const CSimControlServer&) = delete;

    // strSocket empty: <advert dir>/<pid>.sock. Writes the advert naming strPty.
    bool Open(const std::string& strSocket, const std::string& strPty, std::string* pstrError);
    const std::string& SocketPath() const { return m_strSocket; }

private:
    void OnAccept();
    void OnClient(int fd, short nRevents);
    void Close(int fd);

    CSimModule& m_module;
    CSimLoop& m_loop;
    int m_fdListen = -1;
    std::string m_strSocket;
    std::string m_strAdvert;
    std::map<int, std::string> m_clients;  // what each has sent so far
};

// Sends one control line and reads the reply (without its last line break).
// False, with the reason in *pstrReply, when the socket cannot be reached.
bool SendControlLine(const std::string& strSocket, const std::string& strLine, std::string* pstrReply);

// `quorvane-sim ctl ...`: finds the simulator (by --ctl, --pid, or the only
// one running), sends the command, prints the reply. Returns the exit status.
int RunControlClient(int argc, char** argv);
