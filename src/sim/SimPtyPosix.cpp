#include "SimPty.h"

#include "protocol/Protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Wake-ups while pacing come about this far apart at high rates; each byte
// still leaves at or after its own due time.
constexpr auto kPaceBatch = std::chrono::microseconds(500);
constexpr auto kResumeDelay = std::chrono::milliseconds(2);
constexpr size_t kMaxWrite = 1024;
constexpr auto kReleaseDelay = std::chrono::milliseconds(5);

uint32_t SpeedToBaud(speed_t sp)
{
    static const struct { speed_t sp; uint32_t baud; } kTable[] = {
        {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
        {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const auto& e : kTable)
        if (e.sp == sp) return e.baud;
    return 0;
}

std::chrono::nanoseconds ByteTime(uint32_t dwBaud)
{
    // Start bit, 8 data bits, stop bit.
    return std::chrono::nanoseconds(10'000'000'000LL / dwBaud);
}

}  // namespace

CSimPty::CSimPty(CSimModule& module, CSimLoop& loop, bool bPace) : m_module(module), m_loop(loop), m_bPace(bPace) {}

CSimPty::~CSimPty()
{
    if (m_fdNotify >= 0) {
        m_loop.Unwatch(m_fdNotify);
        ::close(m_fdNotify);
    }
    if (m_fdSlave >= 0) ::close(m_fdSlave);
    if (m_fdMaster >= 0) {
        m_loop.Unwatch(m_fdMaster);
        ::close(m_fdMaster);
    }
}

bool CSimPty::Open(std::string* pstrError)
{
    auto fail = [&](const char* pszWhat) {
        if (pstrError) *pstrError = std::string(pszWhat) + ": " + std::strerror(errno);
        return false;
    };
    m_fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fdMaster < 0) return fail("posix_openpt");
    if (::grantpt(m_fdMaster) != 0 || ::unlockpt(m_fdMaster) != 0) return fail("unlockpt");
    char szName[128];
    if (::ptsname_r(m_fdMaster, szName, sizeof szName) != 0) return fail("ptsname");
    m_strPath = szName;
    ::fcntl(m_fdMaster, F_SETFL, ::fcntl(m_fdMaster, F_GETFL) | O_NONBLOCK);

    m_fdSlave = ::open(szName, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_fdSlave < 0) return fail("open slave");
    // Raw from the start: no echo of the host's bytes, no line editing.
    termios tio;
    if (::tcgetattr(m_fdSlave, &tio) != 0) return fail("tcgetattr");
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(m_fdSlave, TCSANOW, &tio) != 0) return fail("tcsetattr");

    m_fdNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fdNotify >= 0 && ::inotify_add_watch(m_fdNotify, szName, IN_OPEN | IN_CLOSE) >= 0) {
        m_loop.Watch(m_fdNotify, POLLIN, [this](short) { OnNotify(); });
    } else if (m_fdNotify >= 0) {
        ::close(m_fdNotify);
        m_fdNotify = -1;
    }

    m_loop.Watch(m_fdMaster, POLLIN, [this](short n) { OnMaster(n); });
    m_loop.AddTimer([this] { return NextWake(); }, [this] { Pump(); });
    m_loop.AddTimer([this] { return m_tRelease; }, [this] {
        m_tRelease.reset();
        ReleaseExclusive();
    });
    m_loop.AddTimer([this] { return m_framer.Deadline(); }, [this] {
        for (const auto& pkt : m_framer.Expire(std::chrono::steady_clock::now())) Answer(pkt);
        Pump();
    });
    return true;
}

// A host that opened the port exclusively keeps a pseudo-terminal locked
// after it closes it (the slave outlives its users while we hold the master),
// and its next open would fail. Exclusivity between hosts stays with their
// own file lock.
void CSimPty::ReleaseExclusive()
{
    if (m_fdSlave >= 0) ::ioctl(m_fdSlave, TIOCNXCL);
}

void CSimPty::OnNotify()
{
    if (m_fdNotify < 0) return;
    alignas(inotify_event) char buf[4096];
    bool bSawClose = false;
    for (;;) {
        const ssize_t n = ::read(m_fdNotify, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->mask & IN_OPEN) {
                ++m_nOpeners;
                // The opener sets its exclusive mode right after opening.
                m_tRelease = std::chrono::steady_clock::now() + kReleaseDelay;
            }
            if (e->mask & IN_CLOSE) {
                --m_nOpeners;
                bSawClose = true;
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    // Judged after the whole batch: a host that reconnects closes and opens
    // at once, and is not gone.
    if (m_nOpeners <= 0) {
        m_nOpeners = 0;
        if (bSawClose) HostGone();
    }
}

void CSimPty::HostGone()
{
    ReleaseExclusive();
    // Nobody waits for these any more, and a new host must not read them.
    DropOutput();
    m_framer.Reset();
    ::tcflush(m_fdSlave, TCIFLUSH);
}

void CSimPty::OnMaster(short nRevents)
{
    if ((nRevents & POLLOUT) && m_bBlocked) {
        m_bBlocked = false;
        m_loop.SetEvents(m_fdMaster, POLLIN);
        // Room can appear because the host purged its input, and its next
        // command follows at once: give it the chance to arrive (and make the
        // rest stale) before writing on.
        m_tResume = std::chrono::steady_clock::now() + kResumeDelay;
    }
    Pump();
}

void CSimPty::DropOutput()
{
    m_out.clear();
    if (m_bBlocked) {
        m_bBlocked = false;
        m_loop.SetEvents(m_fdMaster, POLLIN);
    }
}

void CSimPty::ReadMaster()
{
    // Opens and closes that came before these bytes are taken into account
    // first, or a reconnect's close could flush the answer to its first command.
    OnNotify();
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_fdMaster, buf, sizeof buf);
        if (n <= 0) break;
        ReleaseExclusive();
        if (m_bStrictBaud) {
            const uint32_t dwHost = TermiosBaud();
            if (dwHost && dwHost != m_module.LineBaud()) continue;
        }
        for (const auto& pkt : m_framer.Feed(buf, static_cast<size_t>(n), std::chrono::steady_clock::now()))
            Answer(pkt);
    }
}

void CSimPty::Answer(const std::vector<uint8_t>& pkt)
{
    // A host sends a command only once it has all it wanted of the last
    // answer or has given up on it: what is still queued is stale.
    if (GetU16(pkt.data()) == PREFIX_COMMAND) DropOutput();
    const SimReply reply = m_module.OnPacket(pkt.data(), pkt.size());
    if (reply.packets.empty()) return;
    Out o;
    for (const auto& p : reply.packets) o.bytes.insert(o.bytes.end(), p.begin(), p.end());
    o.tNotBefore = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.nDelayMs);
    o.dwBaud = reply.dwLineBaud;
    m_out.push_back(std::move(o));
}

uint32_t CSimPty::TermiosBaud() const
{
    termios tio;
    if (::tcgetattr(m_fdMaster, &tio) != 0) return 0;
    return SpeedToBaud(::cfgetospeed(&tio));
}

void CSimPty::Pump()
{
    for (;;) {
        // Input first, between every two writes: a purge or a new command
        // may have made the queue stale.
        ReadMaster();
        if (m_out.empty() || m_bBlocked) return;
        const SimTime now = std::chrono::steady_clock::now();
        if (now < m_tResume) return;
        Out& o = m_out.front();
        if (!o.bStarted) {
            if (now < o.tNotBefore) return;
            o.bStarted = true;
            if (m_bPace) {
                // The host sets the rate on its side of the pty; our own
                // parameter only stands in when it has set nothing we know.
                const uint32_t dwTermios = TermiosBaud();
                o.dwBaud = dwTermios ? dwTermios : o.dwBaud;
                o.tStart = std::max(o.tNotBefore, m_tLineFree);
            } else {
                o.dwBaud = 0;
            }
        }
        size_t nDue = o.bytes.size() - o.nDone;
        if (o.dwBaud) {
            const auto elapsed = now - o.tStart;
            const size_t nSent = elapsed.count() <= 0 ? 0 : static_cast<size_t>(elapsed / ByteTime(o.dwBaud));
            const size_t nUpTo = std::min(nSent, o.bytes.size());
            nDue = nUpTo > o.nDone ? nUpTo - o.nDone : 0;
            if (nDue == 0) return;
        }
        // Small writes: bytes of a write still under way when the host purges
        // its input land behind the purge.
        nDue = std::min(nDue, kMaxWrite);
        const ssize_t n = ::write(m_fdMaster, o.bytes.data() + o.nDone, nDue);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                m_bBlocked = true;
                m_loop.SetEvents(m_fdMaster, POLLIN | POLLOUT);
                return;
            }
            DropOutput();  // the line is gone
            return;
        }
        o.nDone += static_cast<size_t>(n);
        if (o.nDone < o.bytes.size()) {
            if (static_cast<size_t>(n) < nDue) {
                m_bBlocked = true;
                m_loop.SetEvents(m_fdMaster, POLLIN | POLLOUT);
                return;
            }
            continue;
        }
        if (o.dwBaud) m_tLineFree = o.tStart + ByteTime(o.dwBaud) * static_cast<long>(o.bytes.size());
        m_out.pop_front();
    }
}

std::optional<SimTime> CSimPty::NextWake() const
{
    if (m_out.empty() || m_bBlocked) return std::nullopt;
    const Out& o = m_out.front();
    if (!o.bStarted || !o.dwBaud) return std::max(o.tNotBefore, m_tResume);
    const auto byteTime = ByteTime(o.dwBaud);
    const long nBatch = std::max<long>(1, static_cast<long>(kPaceBatch / byteTime));
    // The last batch of a packet ends with the packet, not at a batch boundary.
    const size_t nNext = std::min(o.bytes.size(), o.nDone + static_cast<size_t>(nBatch));
    return std::max(m_tResume, o.tStart + byteTime * static_cast<long>(nNext));
}

