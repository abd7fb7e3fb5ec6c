// The few socket calls the simulator's TCP and unix-socket front ends need,
// over BSD sockets or Winsock. A socket is an int on both: the loop keys its
// handlers by it, and Winsock handles fit in 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sockets ready to use (Winsock started); false with the reason otherwise.
bool SimSocketsStart(std::string* pstrError);

// A non-blocking listener on 127.0.0.1:wPort (0: a free port); -1 on failure.
// *pwBound gets the port it listens on.
int SimTcpListen(uint16_t wPort, uint16_t* pwBound, std::string* pstrError);
// A connected socket to 127.0.0.1:wPort with send and receive time-outs; -1 on failure.
int SimTcpConnect(uint16_t wPort, int nTimeoutSec, std::string* pstrError);

// A waiting client, non-blocking, or -1 when none waits.
int SimAccept(int fdListen);
enum : long { SIM_IO_AGAIN = -1, SIM_IO_ERROR = -2 };
// Bytes moved, 0 for an orderly close (receive), or SIM_IO_AGAIN / SIM_IO_ERROR.
long SimRecv(int fd, void* pv, size_t n);
long SimSend(int fd, const void* pv, size_t n);
// Blocking from now on, giving up on a send after nSec.
void SimSetBlocking(int fd, int nSec);
void SimCloseSocket(int fd);
// The last failure of a socket call, as text.
std::string SimSocketError();

// Sends all of s; false when the peer is gone or a time-out struck.
bool SimSendAll(int fd, const std::string& s);

// A file holding the simulator's TCP secret, taken away again when it stops.
class CSimSecretFile {
public:
    CSimSecretFile() = default;
    ~CSimSecretFile();
    CSimSecretFile(const CSimSecretFile&) = delete;
    CSimSecretFile& operator=(const CSimSecretFile&) = delete;

    // bReplace: a file an earlier run left at strPath goes first; otherwise
    // an existing file is refused.
    bool Write(const std::string& strPath, const std::string& strSecret, bool bReplace, std::string* pstrError);
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};
