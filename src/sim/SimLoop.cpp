#include "SimLoop.h"

#include <cerrno>
#include <poll.h>
#include <time.h>

void CSimLoop::Watch(int fd, short nEvents, FdHandler fn)
{
    m_fds[fd] = Entry{nEvents, std::move(fn), ++m_nGeneration};
}

void CSimLoop::SetEvents(int fd, short nEvents)
{
    auto it = m_fds.find(fd);
    if (it != m_fds.end()) it->second.nEvents = nEvents;
}

void CSimLoop::Unwatch(int fd) { m_fds.erase(fd); }

void CSimLoop::AddTimer(Deadline fnNext, std::function<void()> fnRun)
{
    m_timers.push_back({std::move(fnNext), std::move(fnRun)});
}

bool CSimLoop::Run()
{
    std::vector<pollfd> pfds;
    std::vector<unsigned> generations;
    while (!m_bStop) {
        std::optional<Time> tNext;
        for (const auto& t : m_timers) {
            const auto when = t.fnNext();
            if (when && (!tNext || *when < *tNext)) tNext = *when;
        }
        timespec ts{};
        timespec* pts = nullptr;
        if (tNext) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*tNext - std::chrono::steady_clock::now());
            const long long ns = left.count() > 0 ? left.count() : 0;
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            pts = &ts;
        }
        pfds.clear();
        generations.clear();
        for (const auto& [fd, e] : m_fds) {
            pfds.push_back({fd, e.nEvents, 0});
            generations.push_back(e.nGeneration);
        }
        const int r = ::ppoll(pfds.data(), pfds.size(), pts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t i = 0; i < pfds.size() && !m_bStop; ++i) {
            if (!pfds[i].revents) continue;
            auto it = m_fds.find(pfds[i].fd);
            // Closed (or closed and reused) by an earlier handler of this round.
            if (it == m_fds.end() || it->second.nGeneration != generations[i]) continue;
            FdHandler fn = it->second.fn;
            fn(pfds[i].revents);
        }
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < m_timers.size() && !m_bStop; ++i) {
            const auto when = m_timers[i].fnNext();
            if (when && *when <= now) m_timers[i].fnRun();
        }
    }
    return true;
}
