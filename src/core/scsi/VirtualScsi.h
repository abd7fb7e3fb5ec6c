// Virtual USB drive: each SCSI request goes over a stream socket to the
// simulated module, which answers as the drive would. The address is a unix
// socket's path (quorvane-sim --usb-socket) or tcp:127.0.0.1:PORT
// (quorvane-sim --usb-tcp), the only form on Windows.
//
// Who is on the other end matters: the drive carries templates and keys. A
// unix socket is used only when it and the program listening on it are the
// user's own; on TCP, where any local user may connect, both sides prove that
// they know the secret the simulator keeps in a file of the user's
// (VirtualScsiHandshake.h) before any frame goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "scsi/Scsi.h"

class CVirtualScsiBackend : public IScsiBackend {
public:
    // The one candidate is the socket named by QUORVANE_VIRTUAL_USB at the time of the scan.
    std::vector<ScsiCandidate> ListCandidates() override;
    // Connects to the socket; the handle is the connection.
    int Open(const std::string& strPath) override;
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override;
    void Close(int hDevice) override;
};

// A running simulator's virtual drive, as it announces itself.
struct VirtualDriveAdvert {
    int nPid = 0;
    std::string strSocket;
};

// <simulator advert directory>/<pid>.usb, holding the line "usb=<socket path>".
std::string VirtualDriveAdvertPath(int nPid);
// The virtual drives of the simulators still running, by pid.
std::vector<VirtualDriveAdvert> ListVirtualDrives();

// "tcp:127.0.0.1:PORT" with PORT 1 to 65535; any other host is refused.
bool ParseVirtualDriveTcp(const std::string& strAddress, uint16_t* pwPort);

// Names the file holding the secret of the simulator a TCP client dials; unset,
// each port's secret is in VirtualDriveSecretDefaultPath.
constexpr const char* VIRTUAL_USB_SECRET_ENV = "QUORVANE_VIRTUAL_USB_SECRET";
// Where a simulator listening on 127.0.0.1:wPort keeps its secret: in the
// simulator advert directory on Linux, %LOCALAPPDATA%\Quorvane on Windows.
std::string VirtualDriveSecretDefaultPath(uint16_t wPort);
// The file a client of wPort reads: QUORVANE_VIRTUAL_USB_SECRET, else the default.
std::string VirtualDriveSecretPath(uint16_t wPort);
// A new secret from the system's random source.
bool NewVirtualDriveSecret(std::string* pstrSecret);
// Creates strPath anew (an existing file is refused) readable by the user
// alone, holding strSecret and our pid; missing folders are made private.
bool WriteVirtualDriveSecret(const std::string& strPath, const std::string& strSecret, std::string* pstrWhy);
// The secret in strPath, which must be a regular file of the user's that
// nobody else may read, of a simulator that still runs as the user (one left
// by a simulator that is gone is removed). False with a reason naming the
// file (never its content).
bool ReadVirtualDriveSecret(const std::string& strPath, std::string* pstrSecret, std::string* pstrWhy);

// A secret file's text: the secret's line, then optionally "pid=N" (0 when
// absent); false for anything else.
bool ParseVirtualDriveSecretText(const std::string& strText, std::string* pstrSecret, int* pnPid);

// Bounds of a TCP connect and of the handshake after it.
constexpr int VDRIVE_CONNECT_SECONDS = 5;
constexpr int VDRIVE_HANDSHAKE_SECONDS = 5;

// A named drive this program has open already: the next failure text says so.
void MarkVirtualDriveBusy(const std::string& strAddress);

// Why a socket could not be reached, when it was not refused.
enum class VirtualDriveMiss { None, BadPath, NoFile, NoListener, Other };
// A connected unix socket, when the socket file and the program listening on
// it belong to the user running us; -1 otherwise, with the reason. *pbRefused
// tells a refusal on those grounds from a socket that is simply not there;
// *pMiss, when given, tells which of the other failures it was.
int ConnectOwnUnixSocket(const std::string& strPath, std::string* pstrWhy, bool* pbRefused,
                         VirtualDriveMiss* pMiss = nullptr);
// The forms QUORVANE_VIRTUAL_USB may take on this system, for the operator.
const char* VirtualDriveAddressForms();
// Why the last connect on this thread to a virtual drive (the one named in
// QUORVANE_VIRTUAL_USB, or with bNamed a connection's own) found no module,
// and what to do: one line for the operator.
std::string VirtualDriveFailureText(bool bNamed = false);

// The connection, one implementation per OS. Handles are >= 0, -1 on failure.
using VirtualDriveClock = std::chrono::steady_clock;
using VirtualDriveDeadline = VirtualDriveClock::time_point;
// A connection to 127.0.0.1:wPort, or -1 when none is made by tDeadline.
int VirtualDriveConnectTcp(uint16_t wPort, VirtualDriveDeadline tDeadline);
int VirtualDriveOwnPid();
bool VirtualDriveSend(int hConn, const uint8_t* p, size_t n, VirtualDriveDeadline tDeadline);
bool VirtualDriveRecv(int hConn, uint8_t* p, size_t n, VirtualDriveDeadline tDeadline);
// Ends both directions: a late reply can never pass for the next request's.
void VirtualDriveShutdown(int hConn);
void VirtualDriveClose(int hConn);
