#include "scsi/Scsi.h"

#include <cstdlib>

#include "scsi/VirtualScsi.h"

namespace {
IScsiBackend* g_pInstalledBackend = nullptr;
}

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
    return SgIoBackend();
}

void SetScsiBackend(IScsiBackend* pBackend) { g_pInstalledBackend = pBackend; }
