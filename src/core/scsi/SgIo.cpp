#include "scsi/SgIo.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int SCSI_TYPE_DISK = 0;
constexpr int SCSI_TYPE_CDROM = 5;

// First line of a sysfs attribute, without its line break; empty if unreadable.
std::string ReadAttr(const fs::path& path)
{
    std::ifstream in(path);
    std::string str;
    if (!in || !std::getline(in, str)) return {};
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r' || str.back() == ' ')) str.pop_back();
    return str;
}

int ReadIntAttr(const fs::path& path)
{
    const std::string str = ReadAttr(path);
    if (str.empty()) return -1;
    try {
        return std::stoi(str);
    } catch (...) {
        return -1;
    }
}

// Entries of dir whose names start with prefix, in the kernel's own order
// (sda before sdaa, sg2 before sg10).
std::vector<std::string> ListNames(const fs::path& dir, const std::string& strPrefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string strName = it->path().filename().string();
        if (strName.compare(0, strPrefix.size(), strPrefix) == 0 && strName.size() > strPrefix.size())
            names.push_back(strName);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// A direct-access device counts when one of its block devices is removable.
bool IsRemovable(const fs::path& deviceDir)
{
    if (ReadIntAttr(deviceDir / "removable") == 1) return true;
    for (const std::string& strBlock : ListNames(deviceDir / "block", ""))
        if (ReadIntAttr(deviceDir / "block" / strBlock / "removable") == 1) return true;
    return false;
}

}  // namespace

CSgIoBackend::CSgIoBackend(std::string strSysRoot, std::string strDevRoot)
    : m_strSysRoot(std::move(strSysRoot)), m_strDevRoot(std::move(strDevRoot))
{
}

std::vector<ScsiCandidate> CSgIoBackend::ListCandidates()
{
    std::vector<ScsiCandidate> candidates;
    const fs::path sys(m_strSysRoot), dev(m_strDevRoot);

    // The generic devices carry vendor commands without a filter of their own.
    const fs::path sgClass = sys / "class" / "scsi_generic";
    std::error_code ec;
    if (fs::is_directory(sgClass, ec)) {
        for (const std::string& strName : ListNames(sgClass, "sg")) {
            const fs::path deviceDir = sgClass / strName / "device";
            const int nType = ReadIntAttr(deviceDir / "type");
            if (nType == SCSI_TYPE_CDROM)
                candidates.push_back({(dev / strName).string(), ScsiDriveKind::CdRom});
            else if (nType == SCSI_TYPE_DISK && IsRemovable(deviceDir))
                candidates.push_back({(dev / strName).string(), ScsiDriveKind::Removable});
        }
        return candidates;
    }

    // Without the sg driver, the block devices take SG_IO themselves.
    const fs::path block = sys / "block";
    for (const std::string& strName : ListNames(block, "sd"))
        if (ReadIntAttr(block / strName / "removable") == 1)
            candidates.push_back({(dev / strName).string(), ScsiDriveKind::Removable});
    for (const std::string& strName : ListNames(block, "sr"))
        candidates.push_back({(dev / strName).string(), ScsiDriveKind::CdRom});
    return candidates;
}

int CSgIoBackend::Open(const std::string& strPath)
{
    // Non-blocking so that a CD-ROM drive without a medium still opens.
    return ::open(strPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

void BuildSgIoHdr(sg_io_hdr_t* pHdr, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf,
                  int nLen, int nTimeoutSec)
{
    std::memset(pHdr, 0, sizeof *pHdr);
    pHdr->interface_id = 'S';
    pHdr->cmd_len = 6;
    pHdr->cmdp = const_cast<unsigned char*>(pbyCdb);
    pHdr->mx_sb_len = 0;
    pHdr->sbp = nullptr;
    if (nLen <= 0) {
        pHdr->dxfer_direction = SG_DXFER_NONE;
    } else {
        pHdr->dxfer_direction = direction == ScsiDirection::Read ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        pHdr->dxfer_len = static_cast<unsigned>(nLen);
        pHdr->dxferp = pbyBuf;
    }
    pHdr->timeout = static_cast<unsigned>(nTimeoutSec > 0 ? nTimeoutSec : 0) * 1000u;
}

int SgIoTransferred(const sg_io_hdr_t& hdr, int nLen)
{
    // A residue past the request cannot be trusted for any of it.
    if (hdr.resid >= nLen) return 0;
    return hdr.resid > 0 ? nLen - hdr.resid : nLen;
}

bool SgIoSucceeded(const sg_io_hdr_t& hdr)
{
    return hdr.status == 0 && hdr.host_status == 0 && hdr.driver_status == 0;
}

bool CSgIoBackend::Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf,
                           int nLen, int nTimeoutSec, int* pnTransferred)
{
    if (hDevice < 0 || !pbyCdb || nLen < 0 || (nLen > 0 && !pbyBuf)) return false;
    sg_io_hdr_t hdr;
    BuildSgIoHdr(&hdr, pbyCdb, direction, pbyBuf, nLen, nTimeoutSec);
    // Not retried on EINTR: the command may already have reached the device.
    if (::ioctl(hDevice, SG_IO, &hdr) != 0) return false;
    if (!SgIoSucceeded(hdr)) return false;
    if (pnTransferred) *pnTransferred = SgIoTransferred(hdr, nLen);
    return true;
}

void CSgIoBackend::Close(int hDevice)
{
    if (hDevice >= 0) ::close(hDevice);
}

IScsiBackend& SgIoBackend()
{
    static CSgIoBackend backend;
    return backend;
}
