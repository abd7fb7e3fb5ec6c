// The SCSI generic requests the USB transport needs: list the drives that could
// be the module, open one, send one 6-byte-CDB request, close it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ScsiDriveKind { Removable, CdRom };

// Read: device to host. Write: host to device.
enum class ScsiDirection { Read, Write };

struct ScsiCandidate {
    std::string strPath;
    ScsiDriveKind kind = ScsiDriveKind::Removable;
};

class IScsiBackend {
public:
    virtual ~IScsiBackend() = default;
    // The drives to try, in a stable order.
    virtual std::vector<ScsiCandidate> ListCandidates() = 0;
    // A handle (>= 0), or -1 when the drive cannot be opened for reading and writing.
    virtual int Open(const std::string& strPath) = 0;
    // True when the request went through and the device reported good status;
    // *pnTransferred then holds the bytes actually moved.
    virtual bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf,
                         int nLen, int nTimeoutSec, int* pnTransferred) = 0;
    virtual void Close(int hDevice) = 0;
};

constexpr const char* VIRTUAL_USB_ENV = "QUORVANE_VIRTUAL_USB";

// The back end in force: one installed by SetScsiBackend, else the virtual
// drive while QUORVANE_VIRTUAL_USB is set, else the SG_IO drives followed by
// the virtual drives of the simulators that are running.
IScsiBackend& CurrentScsiBackend();
// Installs a back end (tests); null goes back to the choice by environment.
void SetScsiBackend(IScsiBackend* pBackend);
// Opens the virtual drive at strAddress for one connection, whatever the
// environment names: a handle, or -1. It stays the virtual drive's until
// CloseScsiHandle, so two connections may each have a drive of their own.
int OpenNamedVirtualDrive(const std::string& strAddress);
// The back end a handle belongs to: a named virtual drive's, else the one in force.
IScsiBackend& ScsiBackendFor(int hDevice);
void CloseScsiHandle(int hDevice);
// After a scan found no module: what was tried and what to do, in one line.
std::string UsbNoModuleText();

IScsiBackend& SgIoBackend();
IScsiBackend& VirtualScsiBackend();
