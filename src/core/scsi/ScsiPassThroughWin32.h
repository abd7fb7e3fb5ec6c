// Windows back end of the USB drive transport: SCSI pass-through requests on
// the removable and CD-ROM drive letters. The system calls go through a small
// interface so a test can stand in for a drive.
#pragma once

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <vector>

#include "scsi/Scsi.h"

// The pass-through structure, a filler and a sense area. The sense area stays
// unused (no sense data is asked for), but drivers expect its offset filled.
struct ScsiPassThroughRequest {
    SCSI_PASS_THROUGH_DIRECT spt;
    ULONG ulFiller;
    UCHAR abySense[32];
};

// Zeroes the request and fills it for one 6-byte-CDB request.
void BuildPassThroughRequest(ScsiPassThroughRequest* pReq, const uint8_t* pbyCdb, ScsiDirection direction,
                             uint8_t* pbyBuf, int nLen, int nTimeoutSec);

class IWin32DriveApi {
public:
    virtual ~IWin32DriveApi() = default;
    virtual UINT DriveType(const wchar_t* pszRoot) = 0;
    virtual HANDLE OpenDrive(const wchar_t* pszPath) = 0;
    virtual BOOL IoControl(HANDLE hDevice, DWORD dwCode, void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen,
                           DWORD* pdwReturned) = 0;
    virtual void CloseDrive(HANDLE hDevice) = 0;
};

// The real calls: GetDriveTypeW, CreateFileW, DeviceIoControl, CloseHandle.
IWin32DriveApi& SystemDriveApi();

class CScsiPassThroughBackend : public IScsiBackend {
public:
    explicit CScsiPassThroughBackend(IWin32DriveApi& api = SystemDriveApi());

    // "\\.\X:" for each letter C to Z whose drive is removable or a CD-ROM.
    std::vector<ScsiCandidate> ListCandidates() override;
    int Open(const std::string& strPath) override;
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override;
    void Close(int hDevice) override;

private:
    IWin32DriveApi& m_api;
    std::vector<HANDLE> m_ahDrives;  // the int handles index this table
};
