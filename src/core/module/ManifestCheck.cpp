#include "module/ManifestCheck.h"

#include <cstdio>

#include "protocol/Communication.h"
#include "protocol/Protocol.h"

std::string ModuleMismatch(CCommunication& comm, const Manifest& m, const std::vector<uint8_t>* pProbe)
{
    char sz[160];
    if (m.nCapacity > 0) {
        // Slots exist up to the capacity and no further.
        int nOccupied = 0;
        const bool bLastExists = comm.GetStatus(static_cast<uint16_t>(m.nCapacity), &nOccupied) == 0;
        const bool bBeyondExists = m.nCapacity < 0xFFFF &&
                                   comm.GetStatus(static_cast<uint16_t>(m.nCapacity + 1), &nOccupied) == 0;
        if (!bLastExists || bBeyondExists) {
            std::snprintf(sz, sizeof sz, "the module's capacity is not the backup's (%d)", m.nCapacity);
            return sz;
        }
    }
    if (pProbe) {
        // A module takes only templates of its own size into a RAM buffer.
        const std::vector<uint8_t>& bytes = *pProbe;
        const int nResult = comm.DownTemplate(0, bytes.data(), static_cast<int>(bytes.size()));
        if (nResult == RES_INVALID_TEMPLATE_DATA || nResult == RES_INVALID_PARAMETER) {
            std::snprintf(sz, sizeof sz, "the module refuses templates of %d bytes, the backup's size",
                          static_cast<int>(bytes.size()));
            return sz;
        }
    }
    return {};
}
