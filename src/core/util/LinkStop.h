// One stop request for the whole process. A front end raises it when the
// program must end (the CLI on SIGTERM or a second Ctrl-C); every wait on the
// link looks at it and gives up, so the program can clean up and go. The
// dialog's Stop button never raises it: a flow's cancel lets the exchange
// under way finish.
#pragma once

#include <atomic>

namespace link_stop_detail {
// Lock-free, so a signal handler or a console handler's thread may raise it.
inline std::atomic<bool> g_bRaised{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is raised from signal handlers");
// A link that undoes what a stopped operation changed holds the request off
// for its thread: the back ends under it (the virtual drive) look here too.
inline thread_local bool t_bHeld = false;
inline void HoldOnThisThread(bool bHold) { t_bHeld = bHold; }
}  // namespace link_stop_detail

inline void RequestLinkStop() { link_stop_detail::g_bRaised.store(true); }
inline bool LinkStopRequested() { return link_stop_detail::g_bRaised.load(); }
// The request as a wait on this thread must honour it.
inline bool LinkStopRequestedHere() { return !link_stop_detail::t_bHeld && LinkStopRequested(); }
// For tests, which run many links in one process.
inline void ClearLinkStop() { link_stop_detail::g_bRaised.store(false); }

// The longest a wait on the link sleeps before it looks at the request again.
constexpr int LINK_STOP_POLL_MS = 100;
