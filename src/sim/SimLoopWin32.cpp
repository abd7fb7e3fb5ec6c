/*
 * Does the rounds of Run with WSAPoll: wait for a socket or the nearest deadline, dispatch from a
 * copy of the watch list, then run due timers.
 */
#include "SimLoop.h"

#include <windows.h>

bool CSimLoop::Run()
{
    std::vector<WSAPOLLFD> pfds;
    std::vector<unsigned> generations;
    while (!m_bStop) {
        const std::optional<Time> tNext = NextDeadline();
        INT nTimeoutMs = -1;
        if (tNext) {
            // Rounded up, so a timer is never woken for just before its time.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*tNext - std::chrono::steady_clock::now());
            // 1200 us left becomes (1200 + 999) / 1000 = 2 ms; a deadline already past gives 0.
            const long long ms = left.count() > 0 ? (left.count() + 999) / 1000 : 0;
            nTimeoutMs = static_cast<INT>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
        }
        pfds.clear();
        generations.clear();
        for (const auto& [fd, e] : m_fds) {
            WSAPOLLFD p{};
            // Through unsigned first, so a negative int is not sign-extended into a wider SOCKET.
            p.fd = static_cast<SOCKET>(static_cast<unsigned>(fd));
            p.events = e.nEvents;
            pfds.push_back(p);
            generations.push_back(e.nGeneration);
        }
        // WSAPoll fails on an empty array, so with nothing watched the round just sleeps.
        if (pfds.empty()) {
            ::Sleep(nTimeoutMs < 0 ? INFINITE : static_cast<DWORD>(nTimeoutMs));
        } else if (::WSAPoll(pfds.data(), static_cast<ULONG>(pfds.size()), nTimeoutMs) == SOCKET_ERROR) {
            return false;
        }
        for (size_t i = 0; i < pfds.size() && !m_bStop; ++i)
            if (pfds[i].revents)
                Dispatch(static_cast<int>(pfds[i].fd), generations[i], pfds[i].revents);
        RunDue();
    }
    return true;
}
