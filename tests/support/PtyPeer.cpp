#include "PtyPeer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

PtyPeer::PtyPeer()
{
    m_fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fdMaster < 0 || ::grantpt(m_fdMaster) != 0 || ::unlockpt(m_fdMaster) != 0) std::abort();
    // Raw mode stops the terminal from echoing or translating bytes, which would corrupt binary
    // packets.
    termios tio;
    ::tcgetattr(m_fdMaster, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_fdMaster, TCSANOW, &tio);
    m_strPath = ::ptsname(m_fdMaster);
    // Started last, because Run() uses the descriptor straight away.
    m_thread = std::thread([this] { Run(); });
}

PtyPeer::~PtyPeer()
{
    m_bStop = true;
    // The join comes before the close, so the reader never polls a descriptor closed here.
    m_thread.join();
    if (m_fdMaster >= 0) ::close(m_fdMaster);
}

void PtyPeer::SetHandler(Handler fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(fn);
}

void PtyPeer::Send(const Bytes& bytes)
{
    size_t nDone = 0;
    // A write may take only part of the bytes, so the loop carries on from there. Interrupted or
    // full writes are retried; other errors drop the rest.
    while (nDone < bytes.size()) {
        ssize_t n = ::write(m_fdMaster, bytes.data() + nDone, bytes.size() - nDone);
        if (n > 0) nDone += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

bool PtyPeer::SendWithin(const Bytes& bytes, std::chrono::milliseconds wait)
{
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        pollfd pfd{m_fdMaster, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0 || !(pfd.revents & POLLOUT)) return false;
        ssize_t n = ::write(m_fdMaster, bytes.data() + nDone, bytes.size() - nDone);
        if (n > 0) nDone += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
    return true;
}

std::vector<Bytes> PtyPeer::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void PtyPeer::ClearReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

void PtyPeer::Hangup()
{
    m_bHungUp = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The reader thread notices the flag and stops touching the descriptor.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(m_fdMaster);
    // Tells the destructor that the descriptor is already closed.
    m_fdMaster = -1;
}

void PtyPeer::Run()
{
    // Outlives each read, so a packet that arrives in pieces is put together here.
    Bytes pending;
    while (!m_bStop) {
        if (m_bHungUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd pfd{m_fdMaster, POLLIN, 0};
        // The 10 ms limit lets the loop notice the stop flag on a quiet line.
        int r = ::poll(&pfd, 1, 10);
        if (r <= 0) continue;
        if (!(pfd.revents & POLLIN)) {
            // No slave open right now: nothing to read.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        uint8_t ab[4096];
        ssize_t n = ::read(m_fdMaster, ab, sizeof ab);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        pending.insert(pending.end(), ab, ab + n);
        for (;;) {
            // Resynchronise on a host prefix.
            size_t i = 0;
            // The last byte is kept even if it matches nothing, as it may be the first half of a
            // prefix.
            while (i + 1 < pending.size() &&
                   !((pending[i] == 0x55 && pending[i + 1] == 0xAA) ||
                     (pending[i] == 0x5A && pending[i + 1] == 0xA5)))
                ++i;
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(i));
            if (pending.size() < 8) break;
            // A 55 AA packet is always 26 bytes. The other kind carries its length at offset 6,
            // plus 10 bytes around it: a length of 4 makes 14.
            size_t nLen = pending[0] == 0x55 ? 26 : static_cast<size_t>(GetU16(&pending[6])) + 10;
            if (pending.size() < nLen) break;
            Bytes packet(pending.begin(), pending.begin() + static_cast<long>(nLen));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(nLen));
            Handler fn;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(packet);
                // The handler is copied and then called without the lock, so it may itself call
                // Received() or SetHandler().
                fn = m_handler;
            }
            if (fn) Send(fn(packet));
        }
    }
}

// The delay runs on the reader thread, so packets that arrive meanwhile wait their turn.
PtyPeer::Handler AnswerAfter(std::chrono::milliseconds delay, PtyPeer::Handler fn)
{
    return [delay, fn](const Bytes& packet) {
        std::this_thread::sleep_for(delay);
        return fn(packet);
    };
}
