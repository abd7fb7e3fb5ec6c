// Virtual USB drive: each SCSI request goes over a stream socket to the
// simulated module, which answers as the drive would. The address is a unix
// socket's path (quorvane-sim --usb-socket) or tcp:127.0.0.1:PORT
// (quorvane-sim --usb-tcp), the only form on Windows.
#pragma once

#include <chrono>
#include <cstddef>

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

// The connection, one implementation per OS. Handles are >= 0, -1 on failure.
using VirtualDriveClock = std::chrono::steady_clock;
using VirtualDriveDeadline = VirtualDriveClock::time_point;
int VirtualDriveConnectUnix(const std::string& strPath);
int VirtualDriveConnectTcp(uint16_t wPort);
bool VirtualDriveSend(int hConn, const uint8_t* p, size_t n, VirtualDriveDeadline tDeadline);
bool VirtualDriveRecv(int hConn, uint8_t* p, size_t n, VirtualDriveDeadline tDeadline);
// Ends both directions: a late reply can never pass for the next request's.
void VirtualDriveShutdown(int hConn);
void VirtualDriveClose(int hConn);
