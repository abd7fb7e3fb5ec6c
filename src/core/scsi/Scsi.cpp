#include "scsi/Scsi.h"

#include <cstdlib>

#include "scsi/VirtualScsi.h"

#include <map>
#include <mutex>
#include <set>

namespace {
IScsiBackend* g_pInstalledBackend = nullptr;

// The system's drives first, then the virtual drives that running simulators
// advertise, so the demo's USB mode needs no setting. Each handle goes back to
// the back end that opened it.
class CScanScsiBackend : public IScsiBackend {
public:
    std::vector<ScsiCandidate> ListCandidates() override
    {
        std::vector<ScsiCandidate> candidates = SgIoBackend().ListCandidates();
        m_virtualPaths.clear();
        for (const VirtualDriveAdvert& advert : ListVirtualDrives()) {
            candidates.push_back({advert.strSocket, ScsiDriveKind::Removable});
            m_virtualPaths.insert(advert.strSocket);
        }
        return candidates;
    }
    int Open(const std::string& strPath) override
    {
        IScsiBackend& backend = m_virtualPaths.count(strPath) ? VirtualScsiBackend() : SgIoBackend();
        const int h = backend.Open(strPath);
        if (h >= 0) m_owners[h] = &backend;
        return h;
    }
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override
    {
        return Owner(hDevice).Request(hDevice, pbyCdb, direction, pbyBuf, nLen, nTimeoutSec, pnTransferred);
    }
    void Close(int hDevice) override
    {
        Owner(hDevice).Close(hDevice);
        m_owners.erase(hDevice);
    }

private:
    IScsiBackend& Owner(int hDevice)
    {
        const auto it = m_owners.find(hDevice);
        return it != m_owners.end() ? *it->second : SgIoBackend();
    }
    std::set<std::string> m_virtualPaths;
    std::map<int, IScsiBackend*> m_owners;
};

IScsiBackend& ScanBackend()
{
    static CScanScsiBackend backend;
    return backend;
}

// Handles of virtual drives that connections named themselves; connections
// on other threads open and close theirs meanwhile.
std::mutex g_namedMutex;
std::set<int> g_namedHandles;

}  // namespace

IScsiBackend& VirtualScsiBackend()
{
    static CVirtualScsiBackend backend;
    return backend;
}

IScsiBackend& CurrentScsiBackend()
{
    if (g_pInstalledBackend) return *g_pInstalledBackend;
    const char* pszVirtual = std::getenv(VIRTUAL_USB_ENV);
    if (pszVirtual && *pszVirtual) return VirtualScsiBackend();
    return ScanBackend();
}

void SetScsiBackend(IScsiBackend* pBackend) { g_pInstalledBackend = pBackend; }

int OpenNamedVirtualDrive(const std::string& strAddress)
{
    const int h = VirtualScsiBackend().Open(strAddress);
    if (h >= 0) {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        g_namedHandles.insert(h);
    }
    return h;
}

IScsiBackend& ScsiBackendFor(int hDevice)
{
    {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        if (g_namedHandles.count(hDevice)) return VirtualScsiBackend();
    }
    return CurrentScsiBackend();
}

void CloseScsiHandle(int hDevice)
{
    IScsiBackend* pBackend = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        // Forgotten before it is closed: once closed, its number may be another's.
        if (g_namedHandles.erase(hDevice)) pBackend = &VirtualScsiBackend();
    }
    (pBackend ? *pBackend : CurrentScsiBackend()).Close(hDevice);
}

std::string UsbNoModuleText()
{
    const char* pszVirtual = std::getenv(VIRTUAL_USB_ENV);
    if (!g_pInstalledBackend && pszVirtual && *pszVirtual) return VirtualDriveFailureText();
    return "No removable drive answered the module's inquiry (is the module plugged in, or the simulator running?)";
}
