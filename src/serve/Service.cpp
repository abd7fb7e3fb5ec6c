// SPDX-License-Identifier: Apache-2.0
#include "Service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <quorvane/Module.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Png.h"
#include "ServePlatform.h"

namespace serve {

using json = nlohmann::json;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr int kDefaultWait = 30;
constexpr int kMaxWait = 120;
// Requests on one connection before it is closed.
constexpr size_t kRequestsEach = 100;

void log(const std::string& line)
{
    std::fprintf(stderr, "quorvane-serve: %s\n", line.c_str());
    std::fflush(stderr);
}

// An answer that ends a handler early.
struct Refusal {
    int status;
    json body;
};

Refusal refusal(int status, const std::string& kind, const std::string& message)
{
    return {status, json{{"error", kind}, {"code", 0}, {"text", ""}, {"message", message}}};
}

std::string base64(const std::vector<uint8_t>& in)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        const uint32_t v = in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

std::vector<uint8_t> unbase64(const std::string& in)
{
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4 != 0) throw refusal(400, "bad_input", "data is not base64");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if ((v[k] = val(c)) < 0 || pad) {
                throw refusal(400, "bad_input", "data is not base64");
            }
        }
        const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(w >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

bool sameSecret(const std::string& a, const std::string& b)
{
    // Time does not tell how much of a guess was right.
    unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// Subscribers of a module's events.
class Events {
public:
    struct Queue {
        std::deque<std::string> items;
        bool closed = false;
    };

    std::shared_ptr<Queue> subscribe()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto q = std::make_shared<Queue>();
        // A stream that comes after the close would wait out its first keep-alive.
        q->closed = m_closed;
        m_queues.push_back(q);
        return q;
    }
    void unsubscribe(const std::shared_ptr<Queue>& q)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queues.erase(std::remove(m_queues.begin(), m_queues.end(), q), m_queues.end());
    }
    void send(const std::string& name, const json& data)
    {
        const std::string item = "event: " + name + "\ndata: " + data.dump() + "\n\n";
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& q : m_queues)
            if (q->items.size() < 256) q->items.push_back(item);
        m_cv.notify_all();
    }
    void closeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        for (auto& q : m_queues) q->closed = true;
        m_cv.notify_all();
    }
    // Waits up to `wait` for items; returns them (empty on time-out).
    std::string take(const std::shared_ptr<Queue>& q, std::chrono::milliseconds wait, bool* closed)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, wait, [&] { return !q->items.empty() || q->closed; });
        std::string out;
        for (auto& s : q->items) out += s;
        q->items.clear();
        *closed = q->closed;
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<Queue>> m_queues;
    bool m_closed = false;
};

struct Held {
    std::string id;
    std::string port;
    bool usb = false;
    int capacity = 0;
    quorvane::Module module;
    std::atomic<bool> busy{false};
    Events events;

    explicit Held(quorvane::Module m) : module(std::move(m)) {}
    json describe() const
    {
        return {{"id", id}, {"port", port}, {"usb", usb}, {"capacity", capacity}, {"secure", module.isSecure()},
                {"busy", busy.load()}};
    }
};

// Marks a module busy for one request; a second request meanwhile is refused.
class BusyGuard {
public:
    explicit BusyGuard(Held& h) : m_held(h)
    {
        bool expected = false;
        if (!h.busy.compare_exchange_strong(expected, true))
            throw refusal(409, "busy", "the module is busy with another request");
    }
    ~BusyGuard() { m_held.busy = false; }

private:
    Held& m_held;
};

const char* kindName(quorvane::ErrorKind k)
{
    switch (k) {
    case quorvane::ErrorKind::Module: return "module";
    case quorvane::ErrorKind::Link: return "link";
    case quorvane::ErrorKind::Cancelled: return "cancelled";
    case quorvane::ErrorKind::BadInput: return "bad_input";
    case quorvane::ErrorKind::File: return "file";
    case quorvane::ErrorKind::Timeout: return "timeout";
    }
    return "module";
}

int kindStatus(quorvane::ErrorKind k)
{
    switch (k) {
    case quorvane::ErrorKind::Module: return 422;
    case quorvane::ErrorKind::Link: return 502;
    case quorvane::ErrorKind::Cancelled: return 499;
    case quorvane::ErrorKind::BadInput: return 400;
    case quorvane::ErrorKind::File: return 500;
    case quorvane::ErrorKind::Timeout: return 504;
    }
    return 500;
}

json parseBody(const httplib::Request& req)
{
    if (req.body.empty()) return json::object();
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw refusal(400, "bad_input", "the body is not a JSON object");
    return j;
}

int intField(const json& j, const char* name, int def, int lo, int hi)
{
    if (!j.contains(name)) return def;
    const json& v = j[name];
    if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
        throw refusal(400, "bad_input", std::string(name) + " must be a whole number from " + std::to_string(lo) +
                                            " to " + std::to_string(hi));
    return v.get<int>();
}

bool boolField(const json& j, const char* name, bool def)
{
    if (!j.contains(name)) return def;
    if (!j[name].is_boolean()) throw refusal(400, "bad_input", std::string(name) + " must be true or false");
    return j[name].get<bool>();
}

int slotOf(const std::string& s)
{
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
        throw refusal(400, "bad_input", "the slot must be a number");
    return std::stoi(s);
}

json matchJson(const quorvane::MatchResult& r)
{
    if (!r.matched) return {{"matched", false}};
    return {{"matched", true}, {"slot", r.slot}, {"learn", r.learn}, {"time_ms", r.time.count()}};
}

// The sockets of the connections, through the calls POSIX and Winsock share.
using Clock = std::chrono::steady_clock;

int waitReady(socket_t sock, bool forRead, long ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::select(static_cast<int>(sock + 1), forRead ? &set : nullptr, forRead ? nullptr : &set, nullptr, &tv);
}

void closeSocket(socket_t sock)
{
    shutdownBoth(sock);
    httplib::detail::close_socket(sock);
}

// Wakes the watcher from its wait: a loopback datagram socket that sends to
// itself. Without one the watcher looks again every few milliseconds.
class Wakeup {
public:
    Wakeup()
    {
        m_sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (m_sock == INVALID_SOCKET) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
            ::connect(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            httplib::detail::close_socket(m_sock);
            m_sock = INVALID_SOCKET;
        }
    }
    ~Wakeup()
    {
        if (valid()) httplib::detail::close_socket(m_sock);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool valid() const { return m_sock != INVALID_SOCKET; }
    socket_t sock() const { return m_sock; }
    void ring()
    {
        if (valid()) httplib::detail::send_socket(m_sock, "", 1, 0);
    }
    void drain()
    {
        char buf[64];
        while (valid() && waitReady(m_sock, true, 0) > 0 && httplib::detail::read_socket(m_sock, buf, sizeof buf, 0) > 0) {
        }
    }

private:
    socket_t m_sock = INVALID_SOCKET;
};

// One connection as httplib reads and writes it, buffered as httplib's own.
// What was read from a connection and not yet parsed. It lives as long as the
// connection: a client may send its next request before the answer to this
// one, and those bytes must wait for the next request, not go with the stream.
struct ReadBuffer {
    char data[4096];
    size_t at = 0;
    size_t have = 0;
    bool pending() const { return at < have; }
};

class SocketStream final : public httplib::Stream {
public:
    // The request must be in within readSeconds, however slowly it trickles:
    // a byte now and then must not hold a worker for ever.
    SocketStream(socket_t sock, ReadBuffer& buf, int readSeconds, int writeSeconds)
        : m_sock(sock), m_buf(buf), m_readEnd(Clock::now() + std::chrono::seconds(readSeconds)),
          m_writeMs(writeSeconds * 1000L)
    {
    }
    bool is_readable() const override
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_readEnd - Clock::now()).count();
        return left > 0 && waitReady(m_sock, true, static_cast<long>(left)) > 0;
    }
    // Only whether a write can go out: a client that shut its sending side
    // after its request still reads the answer.
    bool is_writable() const override { return waitReady(m_sock, false, m_writeMs) > 0; }
    ssize_t read(char* ptr, size_t size) override
    {
        if (!m_buf.pending()) {
            if (!is_readable()) return -1;
            const ssize_t n = httplib::detail::read_socket(m_sock, m_buf.data, sizeof m_buf.data, 0);
            if (n <= 0) return n;
            m_buf.at = 0;
            m_buf.have = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, m_buf.have - m_buf.at);
        std::memcpy(ptr, m_buf.data + m_buf.at, n);
        m_buf.at += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable()) return -1;
        return httplib::detail::send_socket(m_sock, ptr, size, 0);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return m_sock; }

private:
    // We listen on 127.0.0.1 only.
    void address(bool peer, std::string& ip, int& port) const
    {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const int r = peer ? ::getpeername(m_sock, reinterpret_cast<sockaddr*>(&a), &n)
                           : ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &n);
        if (r != 0 || a.sin_family != AF_INET) return;
        const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
        ip = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
        port = ntohs(a.sin_port);
    }

    socket_t m_sock;
    ReadBuffer& m_buf;
    Clock::time_point m_readEnd;
    long m_writeMs;
};

// The connections the service holds. httplib's own pool gives every
// connection a worker for its whole life and queues the rest without end, so
// idle ones could take every worker and a flood every descriptor. Here a
// worker has a connection only while it answers a request; one watcher waits
// for the next request on all the idle ones. When all places are taken, a new
// connection takes the place of the one idle longest (one that never sent a
// request first); when none is idle it is refused.
class Connections final : public httplib::TaskQueue {
public:
    using Answer = std::function<bool(httplib::Stream&, bool last, bool& closed)>;

    Connections(size_t workers, size_t most, int idleSeconds, size_t requestsEach, Answer answer)
        : m_most(std::min<size_t>(most, FD_SETSIZE - 1)), m_idle(std::chrono::seconds(idleSeconds)), m_idleSeconds(idleSeconds),
          m_requestsEach(requestsEach), m_answer(std::move(answer))
    {
        for (size_t i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
        m_threads.emplace_back([this] { watch(); });
    }
    ~Connections() override { shutdown(); }

    // httplib's accept loop hands each new connection over through here.
    void enqueue(std::function<void()> fn) override { fn(); }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping && m_threads.empty()) return;
            m_stopping = true;
            // Wakes a worker in a read or write, and the client too.
            for (auto& c : m_conns) shutdownBoth(c->sock);
        }
        m_readyCv.notify_all();
        m_watchCv.notify_all();
        m_wakeup.ring();
        for (auto& t : m_threads) t.join();
        m_threads.clear();
        for (auto& c : m_conns) httplib::detail::close_socket(c->sock);
        m_conns.clear();
        m_ready.clear();
    }

    void adopt(socket_t sock)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!selectCanWatch(sock) || m_stopping || (m_conns.size() >= m_most && !evictOne())) {
            lock.unlock();
            refuse(sock);
            return;
        }
        auto c = std::make_shared<Conn>();
        c->sock = sock;
        c->since = Clock::now();
        m_conns.push_back(c);
        m_watchCv.notify_one();
        m_wakeup.ring();
    }

private:
    enum class State { Idle, Ready, Busy };
    struct Conn {
        socket_t sock;
        State state = State::Idle;
        Clock::time_point since;
        bool spoke = false;    // has sent a request
        bool dropped = false;  // closed to make room
        size_t served = 0;
        ReadBuffer buf;
    };

    bool evictOne()
    {
        std::shared_ptr<Conn> pick;
        for (auto& c : m_conns) {
            // One whose request is in already is not idle, only not seen yet.
            if (c->state != State::Idle || c->dropped || waitReady(c->sock, true, 0) > 0) continue;
            if (!pick || (pick->spoke && !c->spoke) || (pick->spoke == c->spoke && c->since < pick->since)) pick = c;
        }
        if (!pick) return false;
        // The watcher may have it in its wait; it skips what is dropped.
        pick->dropped = true;
        closeLocked(pick);
        return true;
    }

    // On the accept thread, so it must not wait on the client: the answer
    // goes out before the request is read.
    void refuse(socket_t sock)
    {
        const std::string body = json{{"error", "busy"}, {"code", 0}, {"text", ""},
                                      {"message", "too many connections to the service"}}
                                     .dump();
        const std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        httplib::detail::send_socket(sock, text.data(), text.size(), 0);
        closeSocket(sock);
    }

    void closeLocked(const std::shared_ptr<Conn>& c)
    {
        closeSocket(c->sock);
        m_conns.erase(std::remove(m_conns.begin(), m_conns.end(), c), m_conns.end());
    }

    void work()
    {
        for (;;) {
            std::shared_ptr<Conn> c;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_readyCv.wait(lock, [this] { return m_stopping || !m_ready.empty(); });
                if (m_stopping) return;
                c = m_ready.front();
                m_ready.pop_front();
                c->state = State::Busy;
            }
            const bool last = ++c->served >= m_requestsEach;
            bool closed = false;
            SocketStream stream(c->sock, c->buf, m_idleSeconds, kWriteSeconds);
            const bool ok = m_answer(stream, last, closed);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
            if (!ok || closed || last) {
                closeLocked(c);
                continue;
            }
            c->spoke = true;
            c->since = Clock::now();
            // The next request is in already: the socket may never be readable for it.
            if (c->buf.pending()) {
                c->state = State::Ready;
                m_ready.push_back(c);
                m_readyCv.notify_one();
                continue;
            }
            c->state = State::Idle;
            m_watchCv.notify_one();
            m_wakeup.ring();
        }
    }

    void watch()
    {
        std::vector<std::shared_ptr<Conn>> idle;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_stopping) return;
                const auto now = Clock::now();
                for (auto c : std::vector<std::shared_ptr<Conn>>(m_conns))
                    if (c->state == State::Idle && now - c->since > m_idle) closeLocked(c);
                idle.clear();
                for (auto& c : m_conns)
                    if (c->state == State::Idle) idle.push_back(c);
                if (idle.empty()) {
                    m_watchCv.wait(lock);
                    continue;
                }
            }
            fd_set set;
            FD_ZERO(&set);
            socket_t top = 0;
            for (auto& c : idle) {
                FD_SET(c->sock, &set);
                top = std::max(top, c->sock);
            }
            if (m_wakeup.valid()) {
                FD_SET(m_wakeup.sock(), &set);
                top = std::max(top, m_wakeup.sock());
            }
            // Often enough to drop the idle ones in time; connections that
            // come or go idle meanwhile ring.
            timeval tv{0, m_wakeup.valid() ? 200000 : 10000};
            const int n = ::select(static_cast<int>(top + 1), &set, nullptr, nullptr, &tv);
            if (n <= 0) continue;
            if (m_wakeup.valid() && FD_ISSET(m_wakeup.sock(), &set)) m_wakeup.drain();
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& c : idle) {
                if (c->dropped || !FD_ISSET(c->sock, &set)) continue;
                c->state = State::Ready;
                m_ready.push_back(c);
                m_readyCv.notify_one();
            }
        }
    }

    static constexpr int kWriteSeconds = 5;

    const size_t m_most;
    const Clock::duration m_idle;
    const int m_idleSeconds;
    const size_t m_requestsEach;
    const Answer m_answer;
    std::mutex m_mutex;
    std::condition_variable m_readyCv;
    std::condition_variable m_watchCv;
    std::vector<std::shared_ptr<Conn>> m_conns;
    std::deque<std::shared_ptr<Conn>> m_ready;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
    Wakeup m_wakeup;
};

// httplib's server with our connections in place of its pool.
class HttpServer final : public httplib::Server {
public:
    Connections* connections = nullptr;
    bool answer(httplib::Stream& stream, bool last, bool& closed)
    {
        return process_request(stream, last, closed, nullptr);
    }
    // httplib listens with a backlog of 5: a burst of connections would have
    // the rest wait a second for their SYN to be sent again, pages among them.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        if (connections) connections->adopt(sock);
        else closeSocket(sock);
        return true;
    }
};

}  // namespace

struct Service::Impl {
    Settings settings;
    HttpServer server;
    std::atomic<bool> stopping{false};
    std::mutex mutex;  // the module table
    std::map<std::string, std::shared_ptr<Held>> modules;
    int nextId = 1;

    std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(settings.port); }

    bool originAllowed(const std::string& origin) const
    {
        if (settings.origins.empty()) return origin == ownOrigin() || origin == "http://localhost:" + std::to_string(settings.port);
        return settings.origins.count(origin) > 0;
    }

    bool hostAllowed(const std::string& host) const
    {
        const std::string p = ":" + std::to_string(settings.port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }

    void answer(httplib::Response& res, int status, const json& body)
    {
        res.status = status;
        if (status == 204) return;
        res.set_content(body.dump(), "application/json");
    }

    std::shared_ptr<Held> find(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = modules.find(id);
        if (it == modules.end()) throw refusal(404, "not_found", "no module " + id);
        return it->second;
    }

    // Runs one request's work, turning what it throws into the error body.
    void guarded(httplib::Response& res, const std::function<void()>& work)
    {
        try {
            work();
        } catch (const Refusal& r) {
            answer(res, r.status, r.body);
        } catch (const quorvane::Error& e) {
            answer(res, kindStatus(e.kind()),
                   {{"error", kindName(e.kind())}, {"code", e.code()}, {"text", e.text()}, {"message", e.what()}});
        } catch (const std::exception& e) {
            answer(res, 500, {{"error", "file"}, {"code", 0}, {"text", ""}, {"message", e.what()}});
        }
    }

    // A finger operation: busy, deadline, events, and a cancel when the
    // client's connection goes away.
    template <typename F>
    void fingerOp(const httplib::Request& req, httplib::Response& res, const std::string& what, F&& op)
    {
        guarded(res, [&] {
            const auto held = find(req.matches[1]);
            const json body = parseBody(req);
            const int seconds = intField(body, "timeout", kDefaultWait, 1, kMaxWait);
            BusyGuard busy(*held);
            quorvane::FingerWait wait;
            wait.timeout = std::chrono::seconds(seconds);

            std::atomic<bool> done{false};
            bool gone = false;
            const int localPort = settings.port;
            const int peerPort = req.remote_port;
            std::thread watch([&] {
                while (!done) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // A wait that began after stop() cancelled the modules ends here.
                    if (!done && stopping) {
                        wait.cancel.cancel();
                        return;
                    }
                    if (!done && peerGone(localPort, peerPort)) {
                        gone = true;
                        wait.cancel.cancel();
                        return;
                    }
                }
            });
            auto& events = held->events;
            held->module.setFingerWaitCallback([&events](bool waiting) {
                if (waiting) events.send("wait", {{"finger", "place"}});
            });
            held->module.setProgressObserver([&events](const quorvane::Progress& p) {
                events.send("progress", {{"done", p.done}, {"total", p.total}});
            });
            struct Finish {
                std::atomic<bool>& done;
                std::thread& watch;
                Held& held;
                ~Finish()
                {
                    done = true;
                    watch.join();
                    held.module.setFingerWaitCallback({});
                    held.module.setProgressObserver({});
                    held.events.send("idle", json::object());
                }
            } finish{done, watch, *held};
            try {
                answer(res, 200, op(*held, body, wait));
            } catch (const quorvane::Error& e) {
                if (gone) log(what + " on " + held->id + " cancelled: the client went away");
                throw;
            }
        });
    }

    void routes()
    {
        auto& s = server;

        s.Get("/v1/ports", [this](const httplib::Request&, httplib::Response& res) {
            guarded(res, [&] {
                json ports = json::array(), drives = json::array();
                for (const auto& p : quorvane::listSerialPorts())
                    if (p.present) ports.push_back(p.path);
                for (const auto& d : quorvane::listUsbDrives()) drives.push_back(d.path);
                answer(res, 200, {{"ports", ports}, {"drives", drives}});
            });
        });

        s.Post("/v1/modules", [this](const httplib::Request& req, httplib::Response& res) {
            guarded(res, [&] {
                const json body = parseBody(req);
                quorvane::OpenOptions o;
                o.secure = boolField(body, "secure", false);
                if (body.contains("usb")) {
                    o.transport = quorvane::Transport::Usb;
                    if (body["usb"].is_string()) o.port = body["usb"].get<std::string>();
                    else if (!(body["usb"].is_boolean() && body["usb"].get<bool>()))
                        throw refusal(400, "bad_input", "usb must be true or a drive's address");
                } else if (body.contains("port") && body["port"].is_string() && !body["port"].get<std::string>().empty()) {
                    o.port = body["port"].get<std::string>();
                    o.baud = static_cast<uint32_t>(intField(body, "baud", 57600, 9600, 921600));
                } else {
                    throw refusal(400, "bad_input", "give a port or usb");
                }
                // Two Modules on one port would fight over it.
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    for (const auto& [id, h] : modules)
                        if (!o.port.empty() && h->port == o.port) throw refusal(409, "busy", o.port + " is open as " + id);
                }
                auto held = std::make_shared<Held>(quorvane::Module::open(o));
                held->usb = o.transport == quorvane::Transport::Usb;
                held->port = held->module.options().port.empty() ? o.port : held->module.options().port;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    held->id = "m" + std::to_string(nextId++);
                    modules[held->id] = held;
                }
                held->capacity = held->module.options().capacity;
                log("opened " + held->id + " on " + held->port);
                answer(res, 201, held->describe());
            });
        });

        s.Get("/v1/modules", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            json list = json::array();
            for (const auto& [id, h] : modules) list.push_back(h->describe());
            answer(res, 200, {{"modules", list}});
        });

        s.Delete(R"(/v1/modules/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
            guarded(res, [&] {
                const auto held = find(req.matches[1]);
                BusyGuard busy(*held);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    modules.erase(held->id);
                }
                held->module.close();
                held->events.closeAll();
                log("closed " + held->id);
                answer(res, 204, {});
            });
        });

        s.Post(R"(/v1/modules/([A-Za-z0-9]+)/test)", [this](const httplib::Request& req, httplib::Response& res) {
            guarded(res, [&] {
                const auto held = find(req.matches[1]);
                BusyGuard busy(*held);
                held->module.test();
                answer(res, 200, {{"ok", true}});
            });
        });

        s.Post(R"(/v1/modules/([A-Za-z0-9]+)/enroll)", [this](const httplib::Request& req, httplib::Response& res) {
            fingerOp(req, res, "enroll", [](Held& h, const json& body, const quorvane::FingerWait& wait) {
                const int slot = intField(body, "slot", 0, 1, 100000);
                if (!body.contains("slot")) throw refusal(400, "bad_input", "slot is missing");
                const int presses = intField(body, "presses", 3, 1, 10);
                auto& events = h.events;
                h.module.enroll(slot, presses,
                                [&events](quorvane::EnrollStep step, int press, int of, const std::string&) {
                                    if (step == quorvane::EnrollStep::LiftFinger) {
                                        events.send("wait", {{"finger", "lift"}});
                                        return;
                                    }
                                    events.send("press", {{"press", press}, {"presses", of}});
                                    events.send("wait", {{"finger", "place"}});
                                },
                                wait);
                return json{{"slot", slot}};
            });
        });

        s.Post(R"(/v1/modules/([A-Za-z0-9]+)/verify)", [this](const httplib::Request& req, httplib::Response& res) {
            fingerOp(req, res, "verify", [](Held& h, const json& body, const quorvane::FingerWait& wait) {
                if (!body.contains("slot")) throw refusal(400, "bad_input", "slot is missing");
                const int slot = intField(body, "slot", 0, 1, 100000);
                json j = matchJson(h.module.verify(slot, wait));
                j["slot"] = slot;
                return j;
            });
        });

        s.Post(R"(/v1/modules/([A-Za-z0-9]+)/identify)", [this](const httplib::Request& req, httplib::Response& res) {
            fingerOp(req, res, "identify", [](Held& h, const json&, const quorvane::FingerWait& wait) {
                return matchJson(h.module.identify(wait));
            });
        });

        s.Post(R"(/v1/modules/([A-Za-z0-9]+)/image)", [this](const httplib::Request& req, httplib::Response& res) {
            fingerOp(req, res, "image", [](Held& h, const json& body, const quorvane::FingerWait& wait) {
                const bool quarter = boolField(body, "quarter", false);
                std::string format = "png";
                if (body.contains("format")) {
                    if (!body["format"].is_string()) throw refusal(400, "bad_input", "format is png or raw");
                    format = body["format"].get<std::string>();
                }
                if (format != "png" && format != "raw") throw refusal(400, "bad_input", "format is png or raw");
                const auto img =
                    h.module.captureImage(quarter ? quorvane::ImageKind::Quarter : quorvane::ImageKind::Full, wait);
                const auto bytes = format == "png" ? greyPng(img.width, img.height, img.pixels) : img.pixels;
                return json{{"width", img.width}, {"height", img.height}, {"format", format}, {"data", base64(bytes)}};
            });
        });

        s.Get(R"(/v1/modules/([A-Za-z0-9]+)/templates)", [this](const httplib::Request& req, httplib::Response& res) {
            guarded(res, [&] {
                const auto held = find(req.matches[1]);
                BusyGuard busy(*held);
                const auto slots = held->module.enrolledSlots();
                answer(res, 200, {{"count", slots.size()}, {"slots", slots}});
            });
        });

        s.Get(R"(/v1/modules/([A-Za-z0-9]+)/templates/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  guarded(res, [&] {
                      const auto held = find(req.matches[1]);
                      const int slot = slotOf(req.matches[2]);
                      BusyGuard busy(*held);
                      answer(res, 200, {{"slot", slot}, {"data", base64(held->module.getTemplate(slot))}});
                  });
              });

        s.Put(R"(/v1/modules/([A-Za-z0-9]+)/templates/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  guarded(res, [&] {
                      const auto held = find(req.matches[1]);
                      const int slot = slotOf(req.matches[2]);
                      const json body = parseBody(req);
                      if (!body.contains("data") || !body["data"].is_string())
                          throw refusal(400, "bad_input", "data is missing");
                      const auto templ = unbase64(body["data"].get<std::string>());
                      BusyGuard busy(*held);
                      held->module.putTemplate(slot, templ);
                      answer(res, 204, {});
                  });
              });

        s.Delete(R"(/v1/modules/([A-Za-z0-9]+)/templates/([^/]+))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     guarded(res, [&] {
                         const auto held = find(req.matches[1]);
                         const int slot = slotOf(req.matches[2]);
                         BusyGuard busy(*held);
                         held->module.deleteTemplate(slot);
                         answer(res, 204, {});
                     });
                 });

        s.Get(R"(/v1/modules/([A-Za-z0-9]+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
            guarded(res, [&] {
                const auto held = find(req.matches[1]);
                auto q = held->events.subscribe();
                // Sent at once, so a reader knows it is subscribed before it starts an operation.
                q->items.push_back(": ready\n\n");
                res.set_header("Cache-Control", "no-store");
                res.set_chunked_content_provider(
                    "text/event-stream",
                    [held, q, localPort = settings.port, peerPort = req.remote_port](size_t, httplib::DataSink& sink) {
                        bool closed = false;
                        std::string items;
                        // A reader that went away gives its worker back within a second.
                        for (int i = 0; i < 10 && items.empty() && !closed; ++i) {
                            items = held->events.take(q, std::chrono::seconds(1), &closed);
                            if (items.empty() && !closed && peerGone(localPort, peerPort)) return false;
                        }
                        if (items.empty()) items = ": keep-alive\n\n";
                        if (!sink.write(items.data(), items.size()) || closed) {
                            if (closed) sink.done();
                            return closed;
                        }
                        return true;
                    },
                    [held, q](bool) { held->events.unsubscribe(q); });
            });
        });

        if (!settings.staticDir.empty()) {
            auto file = [this](const std::string& name, const char* type) {
                return [this, name, type](const httplib::Request&, httplib::Response& res) {
                    std::ifstream in(settings.staticDir + "/" + name, std::ios::binary);
                    if (!in) {
                        answer(res, 404, {{"error", "not_found"}, {"code", 0}, {"text", ""}, {"message", name}});
                        return;
                    }
                    std::ostringstream ss;
                    ss << in.rdbuf();
                    res.set_header("Cache-Control", "no-store");
                    res.set_content(ss.str(), type);
                };
            };
            s.Get("/", file("demo.html", "text/html; charset=utf-8"));
            s.Get("/demo.html", file("demo.html", "text/html; charset=utf-8"));
            s.Get("/quorvane.js", file("quorvane.js", "text/javascript; charset=utf-8"));
        }
    }

    void security()
    {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            auto refuse = [&](int status, const std::string& kind, const std::string& message) {
                answer(res, status, {{"error", kind}, {"code", 0}, {"text", ""}, {"message", message}});
                log("refused " + req.method + " " + req.path + ": " + kind);
                return httplib::Server::HandlerResponse::Handled;
            };
            if (!hostAllowed(req.get_header_value("Host"))) return refuse(421, "host", "Host must be 127.0.0.1 or localhost");
            const bool hasOrigin = req.has_header("Origin");
            const std::string origin = req.get_header_value("Origin");
            if (hasOrigin && !originAllowed(origin)) return refuse(403, "origin", "this page's origin is not allowed");
            if (hasOrigin) {
                res.set_header("Access-Control-Allow-Origin", origin);
                res.set_header("Vary", "Origin");
            }
            if (req.method == "OPTIONS") {
                res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
                res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
                res.set_header("Access-Control-Max-Age", "600");
                if (hasOrigin && req.get_header_value("Access-Control-Request-Private-Network") == "true")
                    res.set_header("Access-Control-Allow-Private-Network", "true");
                res.status = 204;
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path.rfind("/v1/", 0) == 0) {
                const std::string auth = req.get_header_value("Authorization");
                const std::string prefix = "Bearer ";
                if (auth.compare(0, prefix.size(), prefix) != 0 || !sameSecret(auth.substr(prefix.size()), settings.token))
                    return refuse(401, "token", "a valid token is needed");
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_socket_options([](socket_t sock) { listenAlone(sock); });
        server.set_payload_max_length(kMaxBody);
        server.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
            if (res.status == 413) answer(res, 413, {{"error", "too_large"}, {"code", 0}, {"text", ""}, {"message", "the body is over 64 KiB"}});
            else if (res.body.empty() && res.status == 404) answer(res, 404, {{"error", "not_found"}, {"code", 0}, {"text", ""}, {"message", "no such route"}});
        });
        server.set_read_timeout(settings.idleSeconds, 0);
        // What the answers' Keep-Alive header tells.
        server.set_keep_alive_timeout(settings.idleSeconds);
        server.set_keep_alive_max_count(kRequestsEach);
        // A head and a body in two writes would otherwise wait out the peer's delayed ack.
        server.set_tcp_nodelay(true);
        const size_t workers = static_cast<size_t>(settings.maxConnections);
        server.new_task_queue = [this, workers] {
            auto* c = new Connections(workers, 2 * workers, settings.idleSeconds, kRequestsEach,
                                      [this](httplib::Stream& s, bool last, bool& closed) {
                                          return server.answer(s, last, closed);
                                      });
            server.connections = c;
            return c;
        };
    }
};

Service::Service(Settings settings) : m_impl(std::make_unique<Impl>())
{
    m_impl->settings = std::move(settings);
}

Service::~Service() = default;

bool Service::run()
{
    auto& s = *m_impl;
    s.security();
    s.routes();
    if (s.settings.port == 0) {
        const int port = s.server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return false;
        s.settings.port = port;
    } else if (!s.server.bind_to_port("127.0.0.1", s.settings.port)) {
        return false;
    }
    s.server.widenBacklog();
    log("listening on http://127.0.0.1:" + std::to_string(s.settings.port));
    const bool ok = s.stopping || s.server.listen_after_bind();
    // No request runs any more.
    s.server.connections = nullptr;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [id, h] : s.modules) {
        h->events.closeAll();
        h->module.close();
        log("closed " + id);
    }
    s.modules.clear();
    return ok;
}

void Service::stop()
{
    // Event streams and finger waits would each hold the stop back.
    m_impl->stopping = true;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        for (auto& [id, h] : m_impl->modules) {
            h->module.cancel();
            h->events.closeAll();
        }
    }
    m_impl->server.stop();
}

}  // namespace serve
