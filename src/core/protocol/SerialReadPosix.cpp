#include <algorithm>
#include <chrono>

#include "util/LinkStop.h"
#include "protocol/SerialRead.h"

LONG ReadSerialUnlessStopped(CLink& link, uint8_t* pbyDest, size_t nCount, DWORD* pdwRead, unsigned uTimeoutMs)
{
    *pdwRead = 0;
    if (nCount == 0) return link.g_serial.Read(pbyDest, 0, pdwRead, nullptr, uTimeoutMs);
    const auto tEnd = link.Now() + std::chrono::milliseconds(uTimeoutMs);
    auto msLeft = [&tEnd, &link] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - link.Now()).count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    // Here a read that times out has taken nothing off the line, so the wait
    // for the first byte can go in short slices that look at the stop request.
    for (;;) {
        if (link.StopRequested()) return ERROR_TIMEOUT_;
        const int nLeft = msLeft();
        DWORD dwOne = 0;
        const LONG lError = link.g_serial.Read(pbyDest, 1, &dwOne, nullptr,
                                          static_cast<DWORD>(std::min(nLeft, LINK_STOP_POLL_MS)));
        if (lError == 0 && dwOne == 1) break;
        if (lError != 0 && lError != ERROR_TIMEOUT_) return lError;
        if (nLeft <= LINK_STOP_POLL_MS) return ERROR_TIMEOUT_;
    }
    // The rest is on its way: read it as one piece within what is left.
    DWORD dwRest = 0;
    const LONG lError =
        nCount > 1 ? link.g_serial.Read(pbyDest + 1, nCount - 1, &dwRest, nullptr, static_cast<DWORD>(std::max(msLeft(), 1)))
                   : 0;
    *pdwRead = 1 + dwRest;
    return lError;
}
