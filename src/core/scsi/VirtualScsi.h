// Virtual USB drive: each SCSI request goes over a unix socket to the
// simulated module (quorvane-sim --usb-socket), which answers as the drive would.
#pragma once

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
