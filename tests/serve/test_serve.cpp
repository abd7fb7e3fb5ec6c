// SPDX-License-Identifier: Apache-2.0
//
// quorvane-serve against quorvane-sim, spoken to as a web page would: HTTP
// on the loopback, the token in a header, JSON bodies.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Png.h"
#include "ScopedEnv.h"
#include "SimProcess.h"
#include "LoopbackPort.h"

using json = nlohmann::json;

namespace {

// One quorvane-serve on a port of its own, with a private config folder.
class ServeProcess {
public:
    explicit ServeProcess(const std::string& configJson = {}, bool withStatic = false)
    {
        char tmpl[] = "/tmp/quorvane-serve-test-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        std::vector<std::string> args{QUORVANE_SERVE_PATH, "--listen", "0"};
        if (withStatic) {
            ::mkdir((m_dir + "/js").c_str(), 0700);
            std::ofstream(m_dir + "/js/demo.html") << "<!doctype html><title>demo</title>";
            std::ofstream(m_dir + "/js/quorvane.js") << "export const x = 1;";
            std::ofstream(m_dir + "/js/secret.txt") << "not for pages";
            args.push_back("--static");
            args.push_back(m_dir + "/js");
        }
        if (!configJson.empty()) {
            std::ofstream(m_dir + "/serve.json") << configJson;
            args.push_back("--config");
            args.push_back(m_dir + "/serve.json");
        }
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_reader = std::thread([this, fd = fds[0]] {
            char buf[512];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_log.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
        });
        const std::string mark = "listening on http://127.0.0.1:";
        for (int i = 0; i < 500 && m_port == 0; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto at = m_log.find(mark);
                if (at != std::string::npos && m_log.find('\n', at) != std::string::npos)
                    m_port = std::atoi(m_log.c_str() + at + mark.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(m_dir + "/quorvane/serve-token");
        std::getline(in, m_token);
    }
    ~ServeProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable()) m_reader.join();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // The signal, then at most `seconds` for the process to end: its exit
    // status, or -1 when it had to be killed.
    int terminate(int seconds, int signal = SIGTERM)
    {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, signal);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    const std::string& token() const { return m_token; }
    const std::string& dir() const { return m_dir; }
    std::string log()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_token;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_log;
};

struct Answer {
    int status = 0;
    json body;
    httplib::Headers headers;
};

class Serve : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Running()) << m_sim.Error();
        ASSERT_GT(m_serve.port(), 0) << m_serve.log();
        ASSERT_EQ(m_serve.token().size(), 64u);
    }

    httplib::Headers auth() const { return {{"Authorization", "Bearer " + m_serve.token()}}; }

    httplib::Client client(int readSeconds = 30) const
    {
        httplib::Client c("127.0.0.1", m_serve.port());
        c.set_read_timeout(readSeconds, 0);
        return c;
    }

    static Answer answer(const httplib::Result& r)
    {
        Answer a;
        if (!r) {
            a.body = {{"client_error", httplib::to_string(r.error())}};
            return a;
        }
        a.status = r->status;
        a.headers = r->headers;
        if (!r->body.empty()) a.body = json::parse(r->body, nullptr, false);
        return a;
    }

    Answer call(const std::string& method, const std::string& path, const json& body = json::object(),
                httplib::Headers headers = {})
    {
        if (headers.empty()) headers = auth();
        auto c = client();
        const std::string text = body.dump();
        if (method == "GET") return answer(c.Get(path.c_str(), headers));
        if (method == "POST") return answer(c.Post(path.c_str(), headers, text, "application/json"));
        if (method == "PUT") return answer(c.Put(path.c_str(), headers, text, "application/json"));
        return answer(c.Delete(path.c_str(), headers));
    }

    std::string open()
    {
        const auto a = call("POST", "/v1/modules", {{"port", m_sim.PtyPath()}, {"baud", 57600}});
        EXPECT_EQ(a.status, 201) << a.body.dump();
        return a.body.value("id", "");
    }

    SimProcess m_sim;
    ServeProcess m_serve;
};

std::vector<uint8_t> decode64(const std::string& s)
{
    std::vector<uint8_t> out;
    int bits = 0;
    uint32_t acc = 0;
    for (char c : s) {
        const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = std::strchr(t, c);
        if (c == '=' || !p) continue;
        acc = (acc << 6) | static_cast<uint32_t>(p - t);
        if ((bits += 6) >= 8) out.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
    }
    return out;
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Checks every chunk's CRC, and inflates the stored blocks into the rows.
std::vector<uint8_t> unpng(const std::vector<uint8_t>& f, int* w, int* h)
{
    const uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (f.size() < 8 || !std::equal(sig, sig + 8, f.begin())) return {};
    std::vector<uint8_t> z;
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t n = be32(&f[at]);
        const std::string type(f.begin() + at + 4, f.begin() + at + 8);
        if (serve::crc32(&f[at + 4], n + 4) != be32(&f[at + 8 + n])) return {};
        if (type == "IHDR") {
            *w = static_cast<int>(be32(&f[at + 8]));
            *h = static_cast<int>(be32(&f[at + 12]));
        }
        if (type == "IDAT") z.insert(z.end(), f.begin() + at + 8, f.begin() + at + 8 + n);
        at += 12 + n;
    }
    std::vector<uint8_t> raw;
    for (size_t at = 2; at + 5 <= z.size();) {
        const size_t n = z[at + 1] | (z[at + 2] << 8);
        raw.insert(raw.end(), z.begin() + at + 5, z.begin() + at + 5 + n);
        const bool last = z[at] & 1;
        at += 5 + n;
        if (last) {
            if (serve::adler32(raw.data(), raw.size()) != be32(&z[at])) return {};
            break;
        }
    }
    return raw;
}

TEST(ServePng, ChecksumsAreTheStandardOnes)
{
    const std::string s = "123456789", w = "Wikipedia";
    EXPECT_EQ(serve::crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xCBF43926u);
    EXPECT_EQ(serve::adler32(reinterpret_cast<const uint8_t*>(w.data()), w.size()), 0x11E60398u);
}

TEST(ServePng, ImagesOverOneStoredBlockSplitAndReadBack)
{
    // 300 x 300 rows are 90300 bytes: two stored blocks.
    std::vector<uint8_t> px(300 * 300);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
    int w = 0, h = 0;
    const auto raw = unpng(serve::greyPng(300, 300, px), &w, &h);
    ASSERT_EQ(raw.size(), 300u * 301u);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 300);
    EXPECT_EQ(raw[0], 0);
    EXPECT_TRUE(std::equal(px.begin() + 300, px.begin() + 600, raw.begin() + 302));
}

TEST_F(Serve, EveryOperationRunsOnTheSimulator)
{
    const auto ports = call("GET", "/v1/ports");
    ASSERT_EQ(ports.status, 200);
    EXPECT_NE(std::find(ports.body["ports"].begin(), ports.body["ports"].end(), m_sim.PtyPath()),
              ports.body["ports"].end())
        << ports.body.dump();
    EXPECT_TRUE(ports.body["drives"].is_array());

    const std::string id = open();
    ASSERT_EQ(id, "m1");
    const std::string m = "/v1/modules/" + id;
    const auto list = call("GET", "/v1/modules");
    ASSERT_EQ(list.body["modules"].size(), 1u);
    EXPECT_EQ(list.body["modules"][0]["port"], m_sim.PtyPath());
    EXPECT_GT(list.body["modules"][0]["capacity"].get<int>(), 0);

    EXPECT_EQ(call("POST", m + "/test").body, json({{"ok", true}}));
    EXPECT_EQ(call("POST", m + "/enroll", {{"slot", 5}, {"presses", 2}, {"timeout", 10}}).body, json({{"slot", 5}}));
    const auto v = call("POST", m + "/verify", {{"slot", 5}, {"timeout", 10}});
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body["matched"], true);
    EXPECT_EQ(v.body["slot"], 5);
    const auto i = call("POST", m + "/identify", {{"timeout", 10}});
    EXPECT_EQ(i.body["matched"], true) << i.body.dump();
    EXPECT_EQ(i.body["slot"], 5);

    const auto raw = call("POST", m + "/image", {{"format", "raw"}});
    ASSERT_EQ(raw.status, 200);
    const int w = raw.body["width"], h = raw.body["height"];
    EXPECT_EQ(decode64(raw.body["data"]).size(), static_cast<size_t>(w * h));
    const auto png = call("POST", m + "/image", {{"format", "png"}, {"quarter", true}});
    ASSERT_EQ(png.status, 200);
    int pw = 0, ph = 0;
    const auto rows = unpng(decode64(png.body["data"]), &pw, &ph);
    EXPECT_EQ(pw, png.body["width"].get<int>());
    EXPECT_EQ(ph, png.body["height"].get<int>());
    EXPECT_EQ(rows.size(), static_cast<size_t>(ph * (pw + 1)));

    EXPECT_EQ(call("GET", m + "/templates").body, json({{"count", 1}, {"slots", {5}}}));
    const auto t = call("GET", m + "/templates/5");
    ASSERT_EQ(t.status, 200);
    EXPECT_EQ(t.body["slot"], 5);
    EXPECT_FALSE(decode64(t.body["data"]).empty());
    // The module refuses a finger it holds already.
    EXPECT_EQ(call("PUT", m + "/templates/9", {{"data", t.body["data"]}}).body.value("error", ""), "module");
    EXPECT_EQ(call("DELETE", m + "/templates/5").status, 204);
    const auto put = call("PUT", m + "/templates/9", {{"data", t.body["data"]}});
    EXPECT_EQ(put.status, 204) << put.body.dump();
    EXPECT_EQ(call("GET", m + "/templates").body, json({{"count", 1}, {"slots", {9}}}));
    // The template put back is the finger enrolled.
    EXPECT_EQ(call("POST", m + "/verify", {{"slot", 9}}).body["matched"], true);

    EXPECT_EQ(call("DELETE", m).status, 204);
    EXPECT_EQ(call("GET", "/v1/modules").body["modules"].size(), 0u);
    EXPECT_EQ(call("POST", m + "/test").status, 404);
    EXPECT_EQ(m_serve.log().find(m_serve.token()), std::string::npos);
}

TEST_F(Serve, ErrorsSayWhatKindTheyAre)
{
    const std::string m = "/v1/modules/" + open();
    struct Case {
        const char* method;
        std::string path;
        json body;
        int status;
        const char* kind;
    } cases[] = {
        {"POST", m + "/verify", {{"slot", 0}}, 400, "bad_input"},
        {"POST", m + "/verify", json::object(), 400, "bad_input"},
        {"POST", m + "/verify", {{"slot", 1}, {"timeout", 121}}, 400, "bad_input"},
        {"POST", m + "/enroll", {{"slot", "five"}}, 400, "bad_input"},
        {"POST", m + "/image", {{"format", "jpeg"}}, 400, "bad_input"},
        {"PUT", m + "/templates/3", {{"data", "not base64!"}}, 400, "bad_input"},
        {"GET", m + "/templates/x", json::object(), 400, "bad_input"},
        {"POST", "/v1/modules", json::object(), 400, "bad_input"},
        {"POST", "/v1/modules/m77/test", json::object(), 404, "not_found"},
        {"GET", m + "/templates/7", json::object(), 422, "module"},
        {"POST", "/v1/modules", {{"port", "/dev/quorvane-none"}}, 502, "link"},
        {"POST", "/v1/modules", {{"port", m_sim.PtyPath()}}, 409, "busy"},
    };
    for (const auto& c : cases) {
        const auto a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.dump() << " -> " << a.body.dump();
        EXPECT_EQ(a.body.value("error", ""), c.kind) << c.path << " " << a.body.dump();
    }
    // A module's refusal carries its result code and the dialog's words.
    const auto a = call("GET", m + "/templates/7");
    EXPECT_NE(a.body["code"].get<int>(), 0);
    EXPECT_FALSE(a.body["text"].get<std::string>().empty());
    const auto bad = answer(client().Post("/v1/modules", auth(), "{not json", "application/json"));
    EXPECT_EQ(bad.status, 400);
}

TEST_F(Serve, EnrollTellsItsStepsAsEvents)
{
    const std::string m = "/v1/modules/" + open();
    std::mutex mutex;
    std::string stream;
    std::atomic<bool> stop{false};
    auto events = client();
    std::thread reader([&] {
        events.Get((m + "/events").c_str(), auth(), [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            stream.append(data, n);
            return !stop && stream.find("event: idle") == std::string::npos;
        });
    });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stream.find(": ready") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(call("POST", m + "/enroll", {{"slot", 2}, {"presses", 2}}).status, 200);
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stream.find("event: idle") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    reader.join();
    for (const char* e : {"event: press\ndata: {\"press\":1,\"presses\":2}",
                          "event: press\ndata: {\"press\":2,\"presses\":2}",
                          "event: wait\ndata: {\"finger\":\"place\"}", "event: wait\ndata: {\"finger\":\"lift\"}",
                          "event: idle\ndata: {}"})
        EXPECT_NE(stream.find(e), std::string::npos) << e << "\n" << stream;
    EXPECT_LT(stream.find("\"press\":1"), stream.find("\"press\":2"));
}

// Waits (a few seconds at most) until the module list says the one module is busy.
bool becomesBusy(const std::function<json()>& list)
{
    for (int i = 0; i < 200; ++i) {
        const json l = list();
        if (l.contains("modules") && l["modules"].size() == 1 && l["modules"][0].value("busy", false)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// GET /v1/modules on a connection of its own.
std::string readModules(ServeProcess& s)
{
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(5, 0);
    const auto r = c.Get("/v1/modules", {{"Authorization", "Bearer " + s.token()}});
    return r ? r->body : "{}";
}

// A socket connected to the service and nothing more; -1 when it cannot be.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request with the token on a socket of the test's own.
bool sendRequest(int fd, int port, const std::string& token, const std::string& method, const std::string& path,
                 const std::string& body = {}, const std::string& headers = {})
{
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\n" + headers;
    if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// What the service sends on fd within `ms`: up to the end of one answer with
// a Content-Length, up to `until` when given, or up to the close.
std::string readAnswer(int fd, int ms, const std::string& until = {})
{
    std::string in;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!until.empty() && in.find(until) != std::string::npos) return in;
        const auto head = in.find("\r\n\r\n");
        const auto length = in.find("Content-Length: ");
        if (until.empty() && head != std::string::npos && length != std::string::npos && length < head &&
            in.size() >= head + 4 + std::stoul(in.substr(length + 16)))
            return in;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return in;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return in;
        in.append(buf, static_cast<size_t>(n));
    }
}

// Whether the service has closed fd (or reset it), reading away whatever it
// said first.
bool closedByService(int fd)
{
    for (;;) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (n < 0) return false;
    }
}

// Puts a verify on the wire and leaves it waiting for a finger; returns the
// socket, so the test can close it.
int startWaitingVerify(int port, const std::string& token, const std::string& path, int timeout)
{
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    const std::string body = "{\"slot\":1,\"timeout\":" + std::to_string(timeout) + "}";
    if (!sendRequest(fd, port, token, "POST", path, body)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Serve, ASecondRequestIsBusyAtOnceAndTheFirstEndsAtItsDeadline)
{
    const std::string m = "/v1/modules/" + open();
    ASSERT_EQ(m_sim.Control("store 1 1"), "ok");
    ASSERT_EQ(m_sim.Control("auto off"), "ok");
    Answer first;
    std::thread waiting([&] { first = call("POST", m + "/verify", {{"slot", 1}, {"timeout", 3}}); });
    EXPECT_TRUE(becomesBusy([&] { return call("GET", "/v1/modules").body; }));
    const auto second = call("POST", m + "/test");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body.value("error", ""), "busy");
    waiting.join();
    EXPECT_EQ(first.status, 504) << first.body.dump() << m_serve.log();
    EXPECT_EQ(first.body.value("error", ""), "timeout");
    EXPECT_EQ(call("POST", m + "/test").status, 200);
}

TEST_F(Serve, AClientThatGoesAwayCancelsItsFingerWait)
{
    const std::string m = "/v1/modules/" + open();
    ASSERT_EQ(m_sim.Control("store 1 1"), "ok");
    ASSERT_EQ(m_sim.Control("auto off"), "ok");
    const int fd = startWaitingVerify(m_serve.port(), m_serve.token(), m + "/verify", 120);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(becomesBusy([&] { return call("GET", "/v1/modules").body; }));
    EXPECT_EQ(call("POST", m + "/test").status, 409);
    ::close(fd);
    // Without the cancel the module would stay busy for two minutes.
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = call("POST", m + "/test").status;
    }
    EXPECT_EQ(status, 200);
    EXPECT_NE(m_serve.log().find("the client went away"), std::string::npos) << m_serve.log();
    // The module is idle: a finger now verifies.
    ASSERT_EQ(m_sim.Control("auto on"), "ok");
    EXPECT_EQ(call("POST", m + "/verify", {{"slot", 1}}).body["matched"], true);
}

TEST_F(Serve, RefusesOtherSitesForgedHostsAndWrongTokens)
{
    const std::string own = "http://127.0.0.1:" + std::to_string(m_serve.port());
    const std::string bearer = "Bearer " + m_serve.token();
    std::string wrong = m_serve.token();
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
        const char* kind;
    } cases[] = {
        {"own origin", {{"Authorization", bearer}, {"Origin", own}}, 200, ""},
        {"other origin", {{"Authorization", bearer}, {"Origin", "https://evil.example"}}, 403, "origin"},
        {"null origin", {{"Authorization", bearer}, {"Origin", "null"}}, 403, "origin"},
        {"forged host", {{"Authorization", bearer}, {"Host", "evil.example:" + std::to_string(m_serve.port())}}, 421, "host"},
        {"host on another port", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, 421, "host"},
        {"no token", {{"Origin", own}}, 401, "token"},
        {"wrong token", {{"Authorization", "Bearer " + wrong}}, 401, "token"},
        {"short token", {{"Authorization", "Bearer " + m_serve.token().substr(0, 63)}}, 401, "token"},
        {"not bearer", {{"Authorization", "Basic " + m_serve.token()}}, 401, "token"},
    };
    for (const auto& c : cases) {
        const auto a = answer(client().Get("/v1/ports", c.headers));
        EXPECT_EQ(a.status, c.status) << c.what;
        if (*c.kind) {
            EXPECT_EQ(a.body.value("error", ""), c.kind) << c.what;
        }
        const bool cors = a.headers.count("Access-Control-Allow-Origin") > 0;
        EXPECT_EQ(cors, std::string(c.what) == "own origin" || std::string(c.what) == "no token") << c.what;
    }

    const auto big = answer(client().Post("/v1/modules", {{"Authorization", bearer}},
                                          std::string(65 * 1024, ' '), "application/json"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body.value("error", ""), "too_large");

    struct stat st {};
    ASSERT_EQ(::stat((m_serve.dir() + "/quorvane/serve-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(m_serve.log().find(m_serve.token()), std::string::npos);
}

TEST(ServeOrigins, OnlyConfiguredOriginsGetCorsAndPrivateNetworkAnswers)
{
    ServeProcess serve(R"({"origins":["https://app.example"]})");
    ASSERT_GT(serve.port(), 0) << serve.log();
    httplib::Client c("127.0.0.1", serve.port());
    const httplib::Headers askPna{{"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Private-Network", "true"}};
    auto with = [&](const char* origin) {
        auto h = askPna;
        h.emplace("Origin", origin);
        return h;
    };
    auto allowed = c.Options("/v1/modules", with("https://app.example"));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 204);
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Private-Network"), "true");
    EXPECT_NE(allowed->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);

    // The configured list replaces the default: the service's own page is not on it.
    for (const std::string& origin :
         std::vector<std::string>{"https://evil.example", "http://127.0.0.1:" + std::to_string(serve.port())}) {
        auto refused = c.Options("/v1/modules", with(origin.c_str()));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << origin;
        EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin")) << origin;
        EXPECT_FALSE(refused->has_header("Access-Control-Allow-Private-Network")) << origin;
    }
}

TEST(ServeStatic, TheDemoPageAndClientNeedNoTokenAndNothingElseIsServed)
{
    ServeProcess serve({}, true);
    ASSERT_GT(serve.port(), 0) << serve.log();
    httplib::Client c("127.0.0.1", serve.port());
    struct Case {
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"/", 200, "text/html"},
        {"/demo.html", 200, "text/html"},
        {"/quorvane.js", 200, "text/javascript"},
        {"/secret.txt", 404, ""},
        {"/../quorvane/serve-token", 404, ""},
        {"/js/demo.html", 404, ""},
    };
    for (const auto& k : cases) {
        const auto r = c.Get(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(k.type, 0), 0u) << k.path;
        EXPECT_EQ(r->body.find(serve.token()), std::string::npos) << k.path;
    }
    const auto forged = c.Get("/", {{"Host", "rebound.example:" + std::to_string(serve.port())}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 421);
}

// One line of /proc/PID/status, as a number.
int procStatus(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atoi(line.c_str() + key.size() + 1);
    return -1;
}

int openFds(pid_t pid)
{
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Whatever its clients are doing, a stop ends the service well before any
// client's time-out would, and cleanly.
TEST(ServeStop, EndsAtOnceWhateverItsClientsAreDoing)
{
    auto keptAlive = [](ServeProcess& s, SimProcess&, const std::string&) {
        const int fd = connectTo(s.port());
        sendRequest(fd, s.port(), s.token(), "GET", "/v1/modules");
        EXPECT_NE(readAnswer(fd, 5000).find("200 OK"), std::string::npos);
        return fd;
    };
    struct Case {
        const char* what;
        // Sets the client up; the socket it leaves open, or -1.
        std::function<int(ServeProcess&, SimProcess&, const std::string& m)> client;
        int signal = SIGTERM;
    } cases[] = {
        {"an idle keep-alive connection", keptAlive},
        {"Ctrl-C with an idle keep-alive connection", keptAlive, SIGINT},
        {"a connection that never sends a byte", [](ServeProcess& s, SimProcess&, const std::string&) {
             const int before = openFds(s.pid());
             const int fd = connectTo(s.port());
             // Taken in by the service, not left in the listen queue.
             for (int i = 0; i < 250 && openFds(s.pid()) <= before; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             EXPECT_GT(openFds(s.pid()), before);
             return fd;
         }},
        {"a finger wait", [](ServeProcess& s, SimProcess& sim, const std::string& m) {
             EXPECT_EQ(sim.Control("store 1 1"), "ok");
             EXPECT_EQ(sim.Control("auto off"), "ok");
             const int fd = startWaitingVerify(s.port(), s.token(), m + "/verify", 120);
             EXPECT_TRUE(becomesBusy([&] { return json::parse(readModules(s)); }));
             return fd;
         }},
        {"an event stream", [](ServeProcess& s, SimProcess&, const std::string& m) {
             const int fd = connectTo(s.port());
             sendRequest(fd, s.port(), s.token(), "GET", m + "/events");
             EXPECT_NE(readAnswer(fd, 5000, ": ready").find(": ready"), std::string::npos);
             return fd;
         }},
        {"a client gone during its finger wait", [](ServeProcess& s, SimProcess& sim, const std::string& m) {
             EXPECT_EQ(sim.Control("store 1 1"), "ok");
             EXPECT_EQ(sim.Control("auto off"), "ok");
             const int fd = startWaitingVerify(s.port(), s.token(), m + "/verify", 120);
             EXPECT_TRUE(becomesBusy([&] { return json::parse(readModules(s)); }));
             ::close(fd);
             for (int i = 0; i < 100 && json::parse(readModules(s))["modules"][0].value("busy", true); ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             return -1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimProcess sim;
        ASSERT_TRUE(sim.Running()) << sim.Error();
        ServeProcess serve;
        ASSERT_GT(serve.port(), 0) << serve.log();
        httplib::Client h("127.0.0.1", serve.port());
        const auto opened = h.Post("/v1/modules", {{"Authorization", "Bearer " + serve.token()}},
                                   json{{"port", sim.PtyPath()}}.dump(), "application/json");
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->status, 201);
        const int fd = c.client(serve, sim, "/v1/modules/m1");
        // Generous: the service's own time-outs are 30 s and more.
        EXPECT_EQ(serve.terminate(5, c.signal), 0) << serve.log();
        EXPECT_NE(serve.log().find("closed m1"), std::string::npos) << serve.log();
        if (fd >= 0) ::close(fd);
    }
}

// Waits (up to `ms`) until the service has closed every socket of fds.
bool allClosedByService(const std::vector<int>& fds, int ms)
{
    for (int waited = 0;; waited += 50) {
        if (std::all_of(fds.begin(), fds.end(), closedByService)) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Another program on the computer opens connections and never speaks: the
// service holds only a few of them, and the pages keep their service.
TEST_F(Serve, AFloodOfSilentConnectionsIsHeldToAFewAndPagesKeepWorking)
{
    const std::string m = "/v1/modules/" + open();
    const int port = m_serve.port();
    const int page = connectTo(port);
    ASSERT_TRUE(sendRequest(page, port, m_serve.token(), "GET", "/v1/modules"));
    ASSERT_NE(readAnswer(page, 5000).find("200 OK"), std::string::npos);
    const int stream = connectTo(port);
    ASSERT_TRUE(sendRequest(stream, port, m_serve.token(), "GET", m + "/events"));
    ASSERT_NE(readAnswer(stream, 5000, ": ready").find(": ready"), std::string::npos);
    const int threads = procStatus(m_serve.pid(), "Threads");
    const int fds = openFds(m_serve.pid());
    ASSERT_GT(threads, 0);

    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(connectTo(port));
        ASSERT_GE(flood.back(), 0) << i;
    }
    // Answered after the service took in every connection before it.
    auto fresh = client(10);
    const auto ports = fresh.Get("/v1/ports", auth());
    ASSERT_TRUE(ports) << httplib::to_string(ports.error());
    EXPECT_EQ(ports->status, 200);
    // The page's connection still answers, and its event stream still tells.
    ASSERT_TRUE(sendRequest(page, port, m_serve.token(), "GET", "/v1/modules"));
    EXPECT_NE(readAnswer(page, 5000).find("200 OK"), std::string::npos);
    EXPECT_EQ(call("POST", m + "/enroll", {{"slot", 3}, {"presses", 1}}).status, 200);
    EXPECT_NE(readAnswer(stream, 5000, "event: idle").find("event: press"), std::string::npos);

    // At most twice max_connections are held.
    const auto open = std::count_if(flood.begin(), flood.end(), [](int fd) { return !closedByService(fd); });
    EXPECT_LE(open, 32);
    EXPECT_LE(procStatus(m_serve.pid(), "Threads"), threads);
    EXPECT_LE(openFds(m_serve.pid()), fds + 32);
    for (int fd : flood) ::close(fd);
    ::close(page);
    ::close(stream);
}

// A client may send its next request before the first is answered; the
// bytes read with the first must not be lost.
TEST_F(Serve, RequestsSentTogetherAreEachAnswered)
{
    const int port = m_serve.port();
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string one = "GET /v1/modules HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + m_serve.token() + "\r\n\r\n";
    const std::string three = one + one + one;
    ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
    // Answers may come in one piece or several: count them in all that came.
    std::string in;
    auto answered = [&in] {
        size_t n = 0;
        for (auto at = in.find("HTTP/1.1 200 OK"); at != std::string::npos; at = in.find("HTTP/1.1 200 OK", at + 1)) ++n;
        return n;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered() < 3 && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(answered(), 3u) << in;
    ::close(fd);
}

TEST(ServeConnections, IdleConnectionsAreDroppedButEventStreamsAreNot)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ServeProcess serve(R"({"idle_seconds":1})");
    ASSERT_GT(serve.port(), 0) << serve.log();
    httplib::Client c("127.0.0.1", serve.port());
    const httplib::Headers auth{{"Authorization", "Bearer " + serve.token()}};
    const auto opened = c.Post("/v1/modules", auth, json{{"port", sim.PtyPath()}}.dump(), "application/json");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 201);

    const int silent = connectTo(serve.port());
    const int kept = connectTo(serve.port());
    ASSERT_TRUE(sendRequest(kept, serve.port(), serve.token(), "GET", "/v1/modules"));
    ASSERT_NE(readAnswer(kept, 5000).find("200 OK"), std::string::npos);
    const int stream = connectTo(serve.port());
    ASSERT_TRUE(sendRequest(stream, serve.port(), serve.token(), "GET", "/v1/modules/m1/events"));
    ASSERT_NE(readAnswer(stream, 5000, ": ready").find(": ready"), std::string::npos);

    EXPECT_TRUE(allClosedByService({silent, kept}, 10000));
    EXPECT_FALSE(closedByService(stream));
    // The stream still tells what happens.
    const auto test = c.Post("/v1/modules/m1/enroll", auth, R"({"slot":1,"presses":1})", "application/json");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->status, 200);
    EXPECT_NE(readAnswer(stream, 5000, "event: idle").find("event: idle"), std::string::npos);
    for (int fd : {silent, kept, stream}) ::close(fd);
}

// A request that trickles in, a byte now and then, has idle_seconds in all:
// otherwise a few such connections would hold every worker.
TEST(ServeConnections, ARequestTricklingInIsDroppedAtItsTime)
{
    ServeProcess serve(R"({"idle_seconds":1,"max_connections":2})");
    ASSERT_GT(serve.port(), 0) << serve.log();
    std::vector<int> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(connectTo(serve.port()));
        ASSERT_GE(slow.back(), 0);
    }
    const std::string head = "GET /v1/ports HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) + "\r\nX-Slow: ";
    bool dropped = false;
    // A byte every 300 ms, each well inside the idle time, for 4 s.
    for (size_t at = 0; at < 4000 / 300 && !dropped; ++at) {
        for (int fd : slow) ::send(fd, at < head.size() ? &head[at] : "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dropped = std::all_of(slow.begin(), slow.end(), [](int fd) {
            pollfd p{fd, POLLIN, 0};
            char c;
            return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
        });
    }
    EXPECT_TRUE(dropped) << "the trickling requests still hold their connections";
    auto c = httplib::Client("127.0.0.1", serve.port());
    c.set_read_timeout(5, 0);
    const auto r = c.Get("/v1/ports", {{"Authorization", "Bearer " + serve.token()}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    for (int fd : slow) ::close(fd);
}

// A client that shuts its sending side once its request is out (nc -N, a
// script) still gets the answer.
TEST_F(Serve, AClientThatShutsItsSendingSideStillReadsTheAnswer)
{
    const int fd = connectTo(m_serve.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRequest(fd, m_serve.port(), m_serve.token(), "GET", "/v1/modules", {}, "Connection: close\r\n"));
    ::shutdown(fd, SHUT_WR);
    EXPECT_NE(readAnswer(fd, 5000).find("200 OK"), std::string::npos);
    ::close(fd);
}

TEST(ServeConnections, WhenEveryPlaceIsAnsweringANewConnectionIsRefused)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    // Two workers, four places.
    ServeProcess serve(R"({"max_connections":2})");
    ASSERT_GT(serve.port(), 0) << serve.log();
    // Closed by the service before the streams come, so it takes no place of theirs.
    const int opener = connectTo(serve.port());
    ASSERT_TRUE(sendRequest(opener, serve.port(), serve.token(), "POST", "/v1/modules",
                            json{{"port", sim.PtyPath()}}.dump(), "Connection: close\r\n"));
    ASSERT_NE(readAnswer(opener, 10000).find(" 201 "), std::string::npos);
    ASSERT_TRUE(allClosedByService({opener}, 5000));
    ::close(opener);
    // Event streams keep their places: two answering, two waiting for a worker.
    std::vector<int> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(connectTo(serve.port()));
        ASSERT_TRUE(sendRequest(streams.back(), serve.port(), serve.token(), "GET", "/v1/modules/m1/events"));
    }
    std::vector<std::string> got(streams.size());
    auto answering = [&] {
        return std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.find(": ready") != std::string::npos; });
    };
    for (int round = 0; round < 50 && answering() < 2; ++round)
        for (size_t i = 0; i < streams.size(); ++i) got[i] += readAnswer(streams[i], 25, ": ready");
    EXPECT_EQ(answering(), 2);

    const int fd = connectTo(serve.port());
    ASSERT_TRUE(sendRequest(fd, serve.port(), serve.token(), "GET", "/v1/ports"));
    const std::string refused = readAnswer(fd, 5000);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
    const auto head = refused.find("\r\n\r\n");
    const auto body = json::parse(head == std::string::npos ? "" : refused.substr(head + 4), nullptr, false);
    ASSERT_TRUE(body.is_object()) << refused;
    EXPECT_EQ(body.value("error", ""), "busy") << refused;
    EXPECT_TRUE(body.contains("code") && body.contains("text") && body.contains("message")) << refused;
    EXPECT_TRUE(allClosedByService({fd}, 5000));
    ::close(fd);

    // Streams whose readers left give their places back soon, well before
    // their first keep-alive comment.
    for (int s : streams) ::close(s);
    httplib::Client c("127.0.0.1", serve.port());
    c.set_read_timeout(5, 0);
    const httplib::Headers auth{{"Authorization", "Bearer " + serve.token()}};
    int status = 0;
    for (int i = 0; i < 40 && status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto r = c.Get("/v1/ports", auth);
        status = r ? r->status : 0;
    }
    EXPECT_EQ(status, 200);
}

// The module behind the simulator's virtual drive, opened by the drive's address.
TEST(ServeUsb, EveryFingerOperationRunsOnTheSimulatorsDrive)
{
    char tmpl[] = "/tmp/quorvane-serve-usb-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string drive = dir + "/drive.sock";
    std::unique_ptr<SimProcess> sim;
    {
        // Advertised where the service does not look: its serial port is no
        // way to this module.
        ScopedEnv hidden("XDG_RUNTIME_DIR", dir.c_str());
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--usb-socket", drive});
    }
    ASSERT_TRUE(sim->Running()) << sim->Error();
    ServeProcess serve;
    ASSERT_GT(serve.port(), 0) << serve.log();
    httplib::Client c("127.0.0.1", serve.port());
    c.set_read_timeout(30, 0);
    const httplib::Headers auth{{"Authorization", "Bearer " + serve.token()}};
    auto post = [&](const std::string& path, const json& body) {
        const auto r = c.Post(path.c_str(), auth, body.dump(), "application/json");
        return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(0, json());
    };
    auto get = [&](const std::string& path) {
        const auto r = c.Get(path.c_str(), auth);
        return r ? json::parse(r->body, nullptr, false) : json();
    };
    const json ports = get("/v1/ports");
    ASSERT_TRUE(ports.contains("ports")) << ports.dump();
    EXPECT_EQ(std::find(ports["ports"].begin(), ports["ports"].end(), sim->PtyPath()), ports["ports"].end());

    const auto opened = post("/v1/modules", {{"usb", drive}});
    ASSERT_EQ(opened.first, 201) << opened.second.dump();
    EXPECT_EQ(opened.second["usb"], true);
    EXPECT_EQ(opened.second["port"], drive);
    EXPECT_EQ(opened.second["capacity"], 3000);
    const std::string m = "/v1/modules/" + opened.second["id"].get<std::string>();
    EXPECT_EQ(get("/v1/modules")["modules"][0]["usb"], true);

    EXPECT_EQ(post(m + "/test", json::object()).second, json({{"ok", true}}));
    EXPECT_EQ(post(m + "/enroll", {{"slot", 4}, {"presses", 2}, {"timeout", 10}}).second, json({{"slot", 4}}));
    EXPECT_EQ(sim->Status("enrolled"), "1");
    const auto v = post(m + "/verify", {{"slot", 4}, {"timeout", 10}});
    EXPECT_EQ(v.first, 200) << v.second.dump();
    EXPECT_EQ(v.second["matched"], true) << v.second.dump();
    EXPECT_EQ(get(m + "/templates"), json({{"count", 1}, {"slots", {4}}}));
    const json templ = get(m + "/templates/4");
    EXPECT_EQ(templ["slot"], 4);
    EXPECT_EQ(decode64(templ.value("data", "")).size(), 498u);
    EXPECT_EQ(serve.terminate(5), 0) << serve.log();
    std::system(("rm -rf '" + dir + "'").c_str());
}

// ---------------------------------------------------------------- start-up: port, log, one per port

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// quorvane-serve with the given arguments in a config folder of its own;
// its stderr in DIR/stderr.
class Started {
public:
    Started(const std::string& dir, std::vector<std::string> args) : m_dir(dir)
    {
        args.insert(args.begin(), QUORVANE_SERVE_PATH);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 2);
            ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Started()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit status once it ended within seconds, else -1 (still running).
    int exitStatus(int seconds)
    {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // True once file holds text after its first bytes from (and the service still runs).
    bool says(const std::string& text, const std::string& file = {}, size_t from = 0)
    {
        for (int i = 0; i < 500; ++i) {
            const std::string now = slurp(file.empty() ? m_dir + "/stderr" : file);
            if (now.size() > from && now.find(text, from) != std::string::npos) return true;
            if (exitStatus(0) >= 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string stderrText() { return slurp(m_dir + "/stderr"); }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

class ServeStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quorvane-serve-start-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string config(const std::string& text)
    {
        const std::string path = m_dir + "/serve-" + std::to_string(++m_configs) + ".json";
        std::ofstream(path) << text;
        return path;
    }
    std::string m_dir;
    int m_configs = 0;
};

TEST_F(ServeStart, ThePortComesFromTheConfigurationListenWinsAndASecondServiceOnItFailsAtOnce)
{
    const int port = FreePort();
    const std::string conf = config("{\"port\": " + std::to_string(port) + "}");
    const std::string mark = "listening on http://127.0.0.1:" + std::to_string(port) + "\n";
    Started first(m_dir, {"--config", conf});
    ASSERT_TRUE(first.says(mark)) << first.stderrText();
    const auto page = httplib::Client("127.0.0.1", port).Get("/v1/ports");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 401);

    ::mkdir((m_dir + "/second").c_str(), 0700);
    Started second(m_dir + "/second", {"--config", conf});
    EXPECT_EQ(second.exitStatus(10), 1) << second.stderrText();
    EXPECT_NE(second.stderrText().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << second.stderrText();

    ::mkdir((m_dir + "/third").c_str(), 0700);
    Started third(m_dir + "/third", {"--config", conf, "--listen", "0"});
    EXPECT_TRUE(third.says("listening on")) << third.stderrText();
    EXPECT_EQ(third.stderrText().find(mark), std::string::npos) << third.stderrText();
    // The first still answers all requests alone.
    EXPECT_EQ(first.exitStatus(0), -1);
}

TEST_F(ServeStart, BadPortsAndBackgroundAreRefusedWithStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--config", config("{\"port\": 0}")}, "\"port\" must be a number from 1 to 65535"},
        {{"--config", config("{\"port\": 65536}")}, "\"port\" must be a number from 1 to 65535"},
        {{"--config", config("{\"port\": -80}")}, "\"port\" must be a number from 1 to 65535"},
        {{"--config", config("{\"port\": \"8731\"}")}, "\"port\" must be a number from 1 to 65535"},
        {{"--config", config("{\"port\": 8731.5}")}, "\"port\" must be a number from 1 to 65535"},
        {{"--background"}, "journal"},
        {{"--log", ""}, "--log takes a file"},
    };
    for (const auto& c : cases) {
        std::remove((m_dir + "/stderr").c_str());
        Started s(m_dir, c.args);
        EXPECT_EQ(s.exitStatus(10), 2) << slurp(c.args.back());
        EXPECT_NE(s.stderrText().find(c.message), std::string::npos) << s.stderrText();
    }
}

TEST_F(ServeStart, LogGoesToItsFileInAFolderMadeForItWithoutTheToken)
{
    const std::string log = m_dir + "/logs/here/serve.log";
    {
        Started s(m_dir, {"--listen", "0", "--log", log});
        ASSERT_TRUE(s.says("listening on http://127.0.0.1:", log)) << s.stderrText() << slurp(log);
        const std::string text = slurp(log);
        const int port = std::atoi(text.c_str() + text.find("127.0.0.1:") + 10);
        // A refused request is logged; the token it lacked is not.
        httplib::Client("127.0.0.1", port).Get("/v1/ports", {{"Authorization", "Bearer nope"}});
        EXPECT_TRUE(s.says("refused GET /v1/ports", log)) << slurp(log);
    }
    std::string token;
    std::getline(std::ifstream(m_dir + "/quorvane/serve-token"), token);
    ASSERT_EQ(token.size(), 64u);
    const std::string first = slurp(log);
    EXPECT_NE(first.find("quorvane-serve: started "), std::string::npos) << first;
    EXPECT_EQ(first.find(token), std::string::npos);
    EXPECT_EQ(slurp(m_dir + "/stderr").find("listening"), std::string::npos) << "the log went to stderr too";

    // A second start appends; a log over 1 MiB moves aside first.
    {
        Started s(m_dir, {"--listen", "0", "--log", log});
        ASSERT_TRUE(s.says("listening", log, first.size()));
    }
    EXPECT_EQ(slurp(log).rfind(first, 0), 0u) << "the earlier lines are kept";
    const std::string big = std::string(1024 * 1024, 'x') + "\n";
    std::ofstream(log, std::ios::trunc) << big;
    {
        Started s(m_dir, {"--listen", "0", "--log", log});
        ASSERT_TRUE(s.says("listening", log));
    }
    EXPECT_EQ(slurp(log + ".1"), big);
    EXPECT_LT(slurp(log).size(), 1024u);
}

}  // namespace
