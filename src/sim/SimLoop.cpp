#include "SimLoop.h"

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

std::optional<CSimLoop::Time> CSimLoop::NextDeadline() const
{
    std::optional<Time> tNext;
    for (const auto& t : m_timers) {
        const auto when = t.fnNext();
        if (when && (!tNext || *when < *tNext)) tNext = *when;
    }
    return tNext;
}

void CSimLoop::RunDue()
{
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_timers.size() && !m_bStop; ++i) {
        const auto when = m_timers[i].fnNext();
        if (when && *when <= now) m_timers[i].fnRun();
    }
}

void CSimLoop::Dispatch(int fd, unsigned nGeneration, short nRevents)
{
    auto it = m_fds.find(fd);
    // Closed (or closed and reused) by an earlier handler of this round.
    if (it == m_fds.end() || it->second.nGeneration != nGeneration) return;
    FdHandler fn = it->second.fn;
    fn(nRevents);
}
