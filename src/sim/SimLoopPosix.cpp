/*
 * Waits in ppoll for the watched descriptors, with the nearest timer deadline as the timeout, then
 * passes ready ones to Dispatch and ends the round with RunDue.
 */
#include "SimLoop.h"

#include <cerrno>
#include <time.h>

bool CSimLoop::Run()
{
    std::vector<pollfd> pfds;
    std::vector<unsigned> generations;
    while (!m_bStop) {
        const std::optional<Time> tNext = NextDeadline();
        timespec ts{};
        timespec* pts = nullptr;
        if (tNext) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*tNext - std::chrono::steady_clock::now());
            const long long ns = left.count() > 0 ? left.count() : 0;
            // 1.5 s left is 1500000000 ns, which splits into 1 s and 500000000 ns.
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            pts = &ts;
        }
        pfds.clear();
        generations.clear();
        // Handlers may change m_fds while events are dispatched, so the round walks a copy; the
        // generation tells Dispatch which registration was polled.
        for (const auto& [fd, e] : m_fds) {
            pfds.push_back({fd, e.nEvents, 0});
            generations.push_back(e.nGeneration);
        }
        const int r = ::ppoll(pfds.data(), pfds.size(), pts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t i = 0; i < pfds.size() && !m_bStop; ++i)
            if (pfds[i].revents) Dispatch(pfds[i].fd, generations[i], pfds[i].revents);
        RunDue();
    }
    return true;
}
