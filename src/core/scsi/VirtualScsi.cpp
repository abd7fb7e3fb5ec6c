#include "scsi/VirtualScsi.h"

#include <cstdlib>
#include <cstring>

#include "scsi/VirtualDriveFrame.h"

bool ParseVirtualDriveTcp(const std::string& strAddress, uint16_t* pwPort)
{
    static const char kPrefix[] = "tcp:127.0.0.1:";
    const size_t nPrefix = sizeof(kPrefix) - 1;
    if (strAddress.compare(0, nPrefix, kPrefix) != 0) return false;
    const std::string strPort = strAddress.substr(nPrefix);
    if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long nPort = std::strtol(strPort.c_str(), nullptr, 10);
    if (nPort < 1 || nPort > 65535) return false;
    if (pwPort) *pwPort = static_cast<uint16_t>(nPort);
    return true;
}

std::vector<ScsiCandidate> CVirtualScsiBackend::ListCandidates()
{
    const char* pszPath = std::getenv(VIRTUAL_USB_ENV);
    if (!pszPath || !*pszPath) return {};
    return {{pszPath, ScsiDriveKind::Removable}};
}

int CVirtualScsiBackend::Open(const std::string& strPath)
{
    // Only the loopback address: the drive's frames are neither authenticated
    // nor encrypted, so they never leave this machine.
    if (strPath.compare(0, 4, "tcp:") == 0) {
        uint16_t wPort = 0;
        return ParseVirtualDriveTcp(strPath, &wPort) ? VirtualDriveConnectTcp(wPort) : -1;
    }
    return VirtualDriveConnectUnix(strPath);
}

bool CVirtualScsiBackend::Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction,
                                  uint8_t* pbyBuf, int nLen, int nTimeoutSec, int* pnTransferred)
{
    if (hDevice < 0 || !pbyCdb || nLen < 0 || static_cast<uint32_t>(nLen) > VDRIVE_MAX_DATA ||
        (nLen > 0 && !pbyBuf))
        return false;
    const auto tDeadline = VirtualDriveClock::now() + std::chrono::seconds(nTimeoutSec > 0 ? nTimeoutSec : 0);

    VirtualDriveRequest req;
    std::memcpy(req.abCdb, pbyCdb, 6);
    req.byDirection = direction == ScsiDirection::Read ? VDRIVE_DIR_READ : VDRIVE_DIR_WRITE;
    req.dwLength = static_cast<uint32_t>(nLen);
    uint8_t abHeader[VDRIVE_REQUEST_HEADER];
    EncodeRequestHeader(req, abHeader);

    // Once a request is abandoned half way, a late reply would pass for the
    // answer to the next one: the connection is shut for good instead.
    auto abandon = [hDevice] {
        VirtualDriveShutdown(hDevice);
        return false;
    };
    if (!VirtualDriveSend(hDevice, abHeader, sizeof abHeader, tDeadline)) return abandon();
    if (direction == ScsiDirection::Write && nLen > 0 &&
        !VirtualDriveSend(hDevice, pbyBuf, static_cast<size_t>(nLen), tDeadline))
        return abandon();

    uint8_t abReply[VDRIVE_REPLY_HEADER];
    if (!VirtualDriveRecv(hDevice, abReply, sizeof abReply, tDeadline)) return abandon();
    VirtualDriveReply rep;
    DecodeReplyHeader(abReply, &rep);
    if (rep.dwLength > static_cast<uint32_t>(nLen)) return abandon();
    if (rep.byStatus != VDRIVE_STATUS_GOOD) return rep.dwLength == 0 ? false : abandon();
    if (direction == ScsiDirection::Read && rep.dwLength > 0 &&
        !VirtualDriveRecv(hDevice, pbyBuf, rep.dwLength, tDeadline))
        return abandon();
    if (pnTransferred) *pnTransferred = static_cast<int>(rep.dwLength);
    return true;
}

void CVirtualScsiBackend::Close(int hDevice)
{
    if (hDevice >= 0) VirtualDriveClose(hDevice);
}
