/*
 * Probes a connected module twice, first for whether its slots end where the manifest says, then
 * for whether its RAM buffer takes one of the backup's templates, and returns the first
 * disagreement as text.
 */
#include "module/ManifestCheck.h"

#include <cstdio>

#include "protocol/Communication.h"
#include "protocol/Protocol.h"

std::string ModuleMismatch(CCommunication& comm, const Manifest& m, const std::vector<uint8_t>* pProbe,
                           int* pnResult)
{
    char sz[160];
    // Takes the code when the caller gives no pnResult, so the writes below need no null test.
    int nIgnored = 0;
    int& nResultOut = pnResult ? *pnResult : nIgnored;
    nResultOut = 0;
    if (m.nCapacity > 0) {
        // Slots exist up to the capacity and no further.
        int nOccupied = 0;
        const int nLast = comm.GetStatus(static_cast<uint16_t>(m.nCapacity), &nOccupied);
        // With a capacity of 500, slot 500 must answer 0 and slot 501 must not. At 0xFFFF no
        // higher number fits the argument, so 1 counts as a refusal.
        const int nBeyond =
            m.nCapacity < 0xFFFF ? comm.GetStatus(static_cast<uint16_t>(m.nCapacity + 1), &nOccupied) : 1;
        if (pnResult && (nLast == RES_COMM_FAIL || nBeyond == RES_COMM_FAIL)) {
            nResultOut = RES_COMM_FAIL;
            return {};
        }
        if (nLast != 0 || nBeyond == 0) {
            std::snprintf(sz, sizeof sz, "the module's capacity is not the backup's (%d)", m.nCapacity);
            return sz;
        }
    }
    if (pProbe) {
        // A module takes only templates of its own size into a RAM buffer.
        const std::vector<uint8_t>& bytes = *pProbe;
        const int nResult = comm.DownTemplate(0, bytes.data(), static_cast<int>(bytes.size()));
        if (pnResult && nResult == RES_COMM_FAIL) {
            nResultOut = RES_COMM_FAIL;
            return {};
        }
        // Only these two answers speak about the size; another refusal passes as no mismatch.
        if (nResult == RES_INVALID_TEMPLATE_DATA || nResult == RES_INVALID_PARAMETER) {
            std::snprintf(sz, sizeof sz, "the module refuses templates of %d bytes, the backup's size",
                          static_cast<int>(bytes.size()));
            nResultOut = nResult;
            return sz;
        }
    }
    return {};
}
