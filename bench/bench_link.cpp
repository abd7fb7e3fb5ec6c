// Host cost of the serial exchange, against a module played on a pty.
//  - host time per command exchange: round trip minus the peer's own time
//  - image upload 256 x 360 with the peer pacing its bytes at a baud rate:
//    host elapsed time / wire time of the bytes moved (10 bits a byte)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol/Communication.h"
#include "protocol/ModulePacket.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Builds the framed answer to one command; the second argument stays 0 here and in ResponseData,
// so the peer never plays a refusal.
Bytes Response(uint16_t wCode, const Bytes& values = {})
{
    return MakeResponsePacket(wCode, 0, values.data(), values.size());
}

Bytes ResponseData(uint16_t wCode, const Bytes& data)
{
    return MakeResponseDataPacket(wCode, 0, data.data(), data.size());
}

// Plays the module's side of the link on its own thread. The constructor builds the whole image
// answer in advance, Run collects commands and picks the answer, and Write sends it at full speed
// or at the paced rate. A benchmark connects to Path() and subtracts PeerSeconds() or compares
// with ImageBytes().
class Peer {
public:
    explicit Peer(uint32_t dwPaceBaud) : m_dwBaud(dwPaceBaud)
    {
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(m_fd);
        ::unlockpt(m_fd);
        // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
        // binary packets.
        termios tio;
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_fd, TCSANOW, &tio);
        m_strPath = ::ptsname(m_fd);
        Bytes img(256 * 360);
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i);
        // The size goes low byte first: 00 01 is 256 and 68 01 is 360.
        m_image = Response(CMD_UP_IMAGE, {0x00, 0x01, 0x68, 0x01});
        // Splits 92,160 pixels into 186 packets: 185 of 496 pixels and a last one of 400. Each
        // starts with its chunk number, low byte first.
        for (size_t off = 0, k = 0; off < img.size(); off += 496, ++k) {
            Bytes d{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
            d.insert(d.end(), img.begin() + static_cast<long>(off),
                     img.begin() + static_cast<long>(std::min(img.size(), off + 496)));
            Bytes pkt = ResponseData(CMD_UP_IMAGE, d);
            m_image.insert(m_image.end(), pkt.begin(), pkt.end());
        }
        // Started last, because Run reads the descriptor and the image without a lock.
        m_thread = std::thread([this] { Run(); });
    }
    ~Peer()
    {
        m_bStop = true;
        // Joining before the close keeps Run from using a closed descriptor; an answer being
        // written is finished first.
        m_thread.join();
        ::close(m_fd);
    }
    const std::string& Path() const { return m_strPath; }
    double PeerSeconds() const { return m_peerNs.load() / 1e9; }
    size_t ImageBytes() const { return m_image.size(); }
    void ResetPeerTime() { m_peerNs = 0; }

private:
    void Write(const Bytes& b)
    {
        if (!m_dwBaud) {
            for (size_t n = 0; n < b.size();) {
                ssize_t w = ::write(m_fd, b.data() + n, b.size() - n);
                if (w > 0) n += static_cast<size_t>(w);
            }
            return;
        }
        // Each byte leaves no earlier than its due time on the wire.
        const auto t0 = Clock::now();
        // Ten bits a byte, in nanoseconds: about 10,851 at 921,600 baud.
        const double dNsPerByte = 10e9 / m_dwBaud;
        size_t nSent = 0;
        while (nSent < b.size()) {
            auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            // The extra 1 lets the first byte leave at once. Counting from t0 rather than from the
            // last write means a late wake-up is made up by a larger piece, so the average rate
            // holds.
            size_t nDue = std::min(b.size(), static_cast<size_t>(elapsed / dNsPerByte) + 1);
            if (nDue > nSent) {
                ssize_t w = ::write(m_fd, b.data() + nSent, nDue - nSent);
                if (w > 0) nSent += static_cast<size_t>(w);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    void Run()
    {
        Bytes pending;
        while (!m_bStop) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The 20 ms timeout bounds how long an idle thread takes to notice m_bStop.
            if (::poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) continue;
            uint8_t ab[1024];
            ssize_t n = ::read(m_fd, ab, sizeof ab);
            if (n <= 0) continue;
            pending.insert(pending.end(), ab, ab + n);
            // Commands are cut at 26 bytes with the code at offset 4; a partial one waits in
            // pending for the next read.
            while (pending.size() >= 26) {
                // The clock starts once the command is complete, so waiting for the host is not
                // counted as peer time.
                auto tIn = Clock::now();
                uint16_t wCode = GetU16(&pending[4]);
                pending.erase(pending.begin(), pending.begin() + 26);
                Write(wCode == CMD_UP_IMAGE ? m_image : Response(wCode));
                m_peerNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - tIn).count();
            }
        }
    }

    // 0 means no pacing.
    uint32_t m_dwBaud;
    int m_fd = -1;
    std::string m_strPath;
    Bytes m_image;
    std::atomic<bool> m_bStop{false};
    std::atomic<long long> m_peerNs{0};
    std::thread m_thread;
};

void BM_CommandExchangeHostTime(benchmark::State& state)
{
    Peer peer(0);
    CCommunication comm;
    if (comm.Connect(COMM_MODE_SERIAL, peer.Path(), 7, 0, 0) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    double dTotal = 0;
    // Drops whatever peer time Connect caused, since dTotal covers only the loop.
    peer.ResetPeerTime();
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (comm.TestConnection() != 0) state.SkipWithError("exchange failed");
        dTotal += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // For example, 0.10 s in total less 0.04 s of peer time over 2,000 exchanges gives 30 us.
    const double dHostUs = (dTotal - peer.PeerSeconds()) / static_cast<double>(state.iterations()) * 1e6;
    state.counters["host_us_per_exchange"] = dHostUs;
    comm.Disconnect();
}
BENCHMARK(BM_CommandExchangeHostTime)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ImageUploadVsWire(benchmark::State& state)
{
    const uint32_t dwBaud = static_cast<uint32_t>(state.range(0));
    Peer peer(dwBaud);
    CCommunication comm;
    int nBaudIndex = 0;
    for (int i = 0; i < 8; ++i)
        if (BAUD_RATE_TABLE[i] == dwBaud) nBaudIndex = i;
    if (comm.Connect(COMM_MODE_SERIAL, peer.Path(), nBaudIndex, 0, 0) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    static uint8_t dest[100000];
    // The 26 bytes are the command. With the answer's 94,790 bytes this comes to about 1.03 s at
    // 921,600 baud and 8.23 s at 115,200.
    const double dWire = (26.0 + static_cast<double>(peer.ImageBytes())) * 10.0 / dwBaud;
    double dTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int w = 0, h = 0;
        if (comm.UpImage(0, dest, &w, &h, sizeof dest) != 0) state.SkipWithError("upload failed");
        dTotal += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["wire_s"] = dWire;
    state.counters["ratio_to_wire"] = dTotal / static_cast<double>(state.iterations()) / dWire;
    comm.Disconnect();
}
BENCHMARK(BM_ImageUploadVsWire)->Arg(115200)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageUploadVsWire)->Arg(921600)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
