// A small poll loop: file descriptors (sockets on Windows) with handlers, and timed work that each
// part reports as its next deadline. Front ends and the control channel all
// run on it, one thread, so the module needs no locks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "SimPollFlags.h"

class CSimLoop {
public:
    using Time = std::chrono::steady_clock::time_point;
    using FdHandler = std::function<void(short nRevents)>;
    using Deadline = std::function<std::optional<Time>()>;

    // Adds or replaces the handler of fd.
    void Watch(int fd, short nEvents, FdHandler fn);
    void SetEvents(int fd, short nEvents);
    void Unwatch(int fd);
    // fnRun is called once fnNext's time has come; fnNext is asked every round.
    void AddTimer(Deadline fnNext, std::function<void()> fnRun);

    void Stop() { m_bStop = true; }
    bool Stopped() const { return m_bStop; }
    // Runs until Stop; false when polling itself failed.
    bool Run();

private:
    std::optional<Time> NextDeadline() const;
    void RunDue();
    void Dispatch(int fd, unsigned nGeneration, short nRevents);

    struct Entry {
        short nEvents;
        FdHandler fn;
        unsigned nGeneration;
    };
    struct Timer {
        Deadline fnNext;
        std::function<void()> fnRun;
    };
    std::map<int, Entry> m_fds;
    std::vector<Timer> m_timers;
    unsigned m_nGeneration = 0;
    bool m_bStop = false;
};
