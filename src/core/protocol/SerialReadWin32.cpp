#include "util/LinkStop.h"
#include "protocol/SerialRead.h"

LONG ReadSerialUnlessStopped(CLink& link, uint8_t* pbyDest, size_t nCount, DWORD* pdwRead, unsigned uTimeoutMs)
{
    // Not cut into slices here: a read that times out is cancelled, and a byte
    // landing during the cancel would be lost. The request is looked at
    // before each read, and the read itself is bounded.
    *pdwRead = 0;
    if (link.StopRequested()) return ERROR_TIMEOUT_;
    return link.g_serial.Read(pbyDest, nCount, pdwRead, nullptr, uTimeoutMs);
}
