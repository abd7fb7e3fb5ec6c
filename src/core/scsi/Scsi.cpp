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
// the back end that opened it. Links on several threads scan and use their
// drives at once, and a module answers whoever asks: a drive one link has open
// is busy to the others, as a serial port is. The lock is held while the
// shared tables are read or changed, never during a request.
class CScanScsiBackend : public IScsiBackend {
public:
    std::vector<ScsiCandidate> ListCandidates() override
    {
        std::vector<ScsiCandidate> candidates = SgIoBackend().ListCandidates();
        const std::vector<VirtualDriveAdvert> adverts = ListVirtualDrives();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Earlier scans' drives are kept: another thread may be opening one of them now.
        for (const VirtualDriveAdvert& advert : adverts) {
            candidates.push_back({advert.strSocket, ScsiDriveKind::Removable});
            m_virtualPaths.insert(advert.strSocket);
        }
        return candidates;
    }
    int Open(const std::string& strPath) override
    {
        IScsiBackend* pBackend = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_busy.count(strPath)) return -1;
            m_busy.insert(strPath);
            pBackend = m_virtualPaths.count(strPath) ? &VirtualScsiBackend() : &SgIoBackend();
        }
        const int h = pBackend->Open(strPath);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (h < 0) m_busy.erase(m_busy.find(strPath));
        else m_owners[h] = {pBackend, strPath};
        return h;
    }
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override
    {
        return Owner(hDevice).Request(hDevice, pbyCdb, direction, pbyBuf, nLen, nTimeoutSec, pnTransferred);
    }
    void Close(int hDevice) override
    {
        IScsiBackend* pBackend = &SgIoBackend();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Forgotten before it is closed: once closed, its number may be another's.
            const auto it = m_owners.find(hDevice);
            if (it != m_owners.end()) {
                pBackend = it->second.pBackend;
                m_busy.erase(m_busy.find(it->second.strPath));
                m_owners.erase(it);
            }
        }
        pBackend->Close(hDevice);
    }

    // A drive a link opened by its name: busy to the scans while it is open.
    // False when it is busy already: a drive answers one link at a time.
    bool MarkBusy(const std::string& strPath)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_busy.count(strPath)) return false;
        m_busy.insert(strPath);
        return true;
    }
    void MarkFree(const std::string& strPath)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_busy.find(strPath);
        if (it != m_busy.end()) m_busy.erase(it);
    }

private:
    struct OpenDrive {
        IScsiBackend* pBackend;
        std::string strPath;
    };
    IScsiBackend& Owner(int hDevice)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_owners.find(hDevice);
        return it != m_owners.end() ? *it->second.pBackend : SgIoBackend();
    }
    std::mutex m_mutex;
    std::set<std::string> m_virtualPaths;
    std::multiset<std::string> m_busy;  // drives open on links of this process
    std::map<int, OpenDrive> m_owners;
};

CScanScsiBackend& ScanBackend()
{
    static CScanScsiBackend backend;
    return backend;
}

// Handles of virtual drives that connections named themselves; connections
// on other threads open and close theirs meanwhile.
std::mutex g_namedMutex;
std::map<int, std::string> g_namedHandles;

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
    // Busy before it opens, so that no scan probes it meanwhile.
    if (!ScanBackend().MarkBusy(strAddress)) {
        MarkVirtualDriveBusy(strAddress);
        return -1;
    }
    const int h = VirtualScsiBackend().Open(strAddress);
    if (h < 0) {
        ScanBackend().MarkFree(strAddress);
        return h;
    }
    std::lock_guard<std::mutex> lock(g_namedMutex);
    g_namedHandles[h] = strAddress;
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
    std::string strNamed;
    bool bNamed = false;
    {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        // Forgotten before it is closed: once closed, its number may be another's.
        const auto it = g_namedHandles.find(hDevice);
        if (it != g_namedHandles.end()) {
            bNamed = true;
            strNamed = it->second;
            g_namedHandles.erase(it);
        }
    }
    if (!bNamed) return CurrentScsiBackend().Close(hDevice);
    ScanBackend().MarkFree(strNamed);
    VirtualScsiBackend().Close(hDevice);
}

std::string UsbNoModuleText()
{
    const char* pszVirtual = std::getenv(VIRTUAL_USB_ENV);
    if (!g_pInstalledBackend && pszVirtual && *pszVirtual) return VirtualDriveFailureText();
    return "No removable drive answered the module's inquiry (is the module plugged in, or the simulator running?)";
}
