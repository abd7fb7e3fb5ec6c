// Linux SG_IO back end: SCSI generic requests on removable disks and CD-ROM
// drives found in sysfs.
#pragma once

#include <scsi/sg.h>

#include "scsi/Scsi.h"

class CSgIoBackend : public IScsiBackend {
public:
    // The roots are parameters so that a fake tree can stand in for the system's.
    explicit CSgIoBackend(std::string strSysRoot = "/sys", std::string strDevRoot = "/dev");

    std::vector<ScsiCandidate> ListCandidates() override;
    int Open(const std::string& strPath) override;
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override;
    void Close(int hDevice) override;

private:
    std::string m_strSysRoot;
    std::string m_strDevRoot;
};

// Fills hdr for one request with a 6-byte CDB; no sense data is asked for.
void BuildSgIoHdr(sg_io_hdr_t* pHdr, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf,
                  int nLen, int nTimeoutSec);
// Bytes the request really moved: its length less the residue the driver reports.
int SgIoTransferred(const sg_io_hdr_t& hdr, int nLen);
// Good status: nothing went wrong in the SCSI target, the host adapter or the driver.
bool SgIoSucceeded(const sg_io_hdr_t& hdr);
