/*
 * Reaches drives through Windows drive letters and keeps their HANDLEs in a table, so that callers
 * hold only small int indexes. A path from ListCandidates goes to Open, whose result is then
 * passed to Request and finally to Close. Request wraps the CDB and the caller's buffer in one
 * pass-through structure, sends it with a blocking IoControl, and reads the outcome back from that
 * same structure. System calls made by the back end go through the IWin32DriveApi it was
 * constructed with.
 */
#include "scsi/ScsiPassThroughWin32.h"

#include <cstring>
#include <string>

namespace {

class CSystemDriveApi : public IWin32DriveApi {
public:
    UINT DriveType(const wchar_t* pszRoot) override { return GetDriveTypeW(pszRoot); }
    HANDLE OpenDrive(const wchar_t* pszPath) override
    {
        // Sharing both ways lets the open succeed while others, such as a mounted file system,
        // hold the volume; a narrower share mode would fail with a sharing violation.
        return CreateFileW(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    BOOL IoControl(HANDLE hDevice, DWORD dwCode, void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen,
                   DWORD* pdwReturned) override
    {
        return DeviceIoControl(hDevice, dwCode, pIn, dwInLen, pOut, dwOutLen, pdwReturned, nullptr);
    }
    void CloseDrive(HANDLE hDevice) override { CloseHandle(hDevice); }
};

// Widens char by char with no code page conversion, which suits ASCII paths such as the ones
// ListCandidates builds.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

IWin32DriveApi& SystemDriveApi()
{
    static CSystemDriveApi api;
    return api;
}

void BuildPassThroughRequest(ScsiPassThroughRequest* pReq, const uint8_t* pbyCdb, ScsiDirection direction,
                             uint8_t* pbyBuf, int nLen, int nTimeoutSec)
{
    std::memset(pReq, 0, sizeof(*pReq));
    SCSI_PASS_THROUGH_DIRECT& spt = pReq->spt;
    // The structure's own size, as the system checks it for this process's
    // pointer width (44 bytes in a 32-bit process, 56 in a 64-bit one).
    spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    spt.PathId = 0;
    spt.TargetId = 1;
    spt.Lun = 0;
    spt.CdbLength = 6;
    spt.SenseInfoLength = 0;
    spt.DataIn = direction == ScsiDirection::Read ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    spt.DataTransferLength = static_cast<ULONG>(nLen);
    spt.TimeOutValue = static_cast<ULONG>(nTimeoutSec);
    // Only the pointer is stored, so the buffer must stay valid until the IoControl call returns.
    spt.DataBuffer = pbyBuf;
    spt.SenseInfoOffset = offsetof(ScsiPassThroughRequest, abySense);
    std::memcpy(spt.Cdb, pbyCdb, 6);
}

CScsiPassThroughBackend::CScsiPassThroughBackend(IWin32DriveApi& api) : m_api(api) {}

std::vector<ScsiCandidate> CScsiPassThroughBackend::ListCandidates()
{
    std::vector<ScsiCandidate> out;
    for (wchar_t c = L'C'; c <= L'Z'; ++c) {
        const wchar_t szRoot[] = {c, L':', 0};
        const UINT nType = m_api.DriveType(szRoot);
        if (nType != DRIVE_REMOVABLE && nType != DRIVE_CDROM) continue;
        std::string strPath = "\\\\.\\";
        strPath += static_cast<char>(c);
        strPath += ':';
        out.push_back({strPath, nType == DRIVE_CDROM ? ScsiDriveKind::CdRom : ScsiDriveKind::Removable});
    }
    return out;
}

int CScsiPassThroughBackend::Open(const std::string& strPath)
{
    const HANDLE h = m_api.OpenDrive(Widen(strPath).c_str());
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return -1;
    // The lowest freed slot is reused before the table grows: with 0, 1 and 2 open, Close(1) makes
    // the next Open return 1.
    for (size_t i = 0; i < m_ahDrives.size(); ++i) {
        if (m_ahDrives[i] == INVALID_HANDLE_VALUE) {
            m_ahDrives[i] = h;
            return static_cast<int>(i);
        }
    }
    m_ahDrives.push_back(h);
    return static_cast<int>(m_ahDrives.size() - 1);
}

bool CScsiPassThroughBackend::Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction,
                                      uint8_t* pbyBuf, int nLen, int nTimeoutSec, int* pnTransferred)
{
    if (hDevice < 0 || static_cast<size_t>(hDevice) >= m_ahDrives.size() || !pbyCdb || nLen < 0) return false;
    const HANDLE h = m_ahDrives[static_cast<size_t>(hDevice)];
    if (h == INVALID_HANDLE_VALUE) return false;
    ScsiPassThroughRequest req;
    BuildPassThroughRequest(&req, pbyCdb, direction, pbyBuf, nLen, nTimeoutSec);
    DWORD dwReturned = 0;
    // The request is both input and output, because the driver writes the status and the moved
    // length back into it.
    if (!m_api.IoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &req, sizeof(req), &req, sizeof(req), &dwReturned))
        return false;
    // A successful IoControl only means the request was carried out; a device that rejected the
    // command shows it here.
    if (req.spt.ScsiStatus != 0) return false;
    if (pnTransferred) *pnTransferred = static_cast<int>(req.spt.DataTransferLength);
    return true;
}

void CScsiPassThroughBackend::Close(int hDevice)
{
    if (hDevice < 0 || static_cast<size_t>(hDevice) >= m_ahDrives.size()) return;
    // The slot is emptied rather than erased, since erasing would shift the indexes of drives
    // still open. A second Close of an emptied slot does nothing.
    HANDLE& h = m_ahDrives[static_cast<size_t>(hDevice)];
    if (h != INVALID_HANDLE_VALUE) m_api.CloseDrive(h);
    h = INVALID_HANDLE_VALUE;
}

// The system's SCSI generic interface on this OS.
IScsiBackend& SgIoBackend()
{
    static CScsiPassThroughBackend backend;
    return backend;
}
