// The USB transport against quorvane-sim's virtual drive:
//  - image upload (256 x 360) and a 1 MiB firmware download: time per transfer
//    and the requests made, against the pieces the transport prescribes
//  - reference, measured in the same run: one bare full-piece request on the
//    drive. The floor of a transfer is its raw requests at that cost plus the
//    10 ms pause after each poll of the answer; ratio_to_floor = time / floor
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol/Communication.h"
#include "protocol/Usb.h"
#include "scsi/Scsi.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the requests on their way to the virtual drive.
class CCountingScsi : public IScsiBackend {
public:
    std::vector<ScsiCandidate> ListCandidates() override { return Inner().ListCandidates(); }
    int Open(const std::string& strPath) override { return Inner().Open(strPath); }
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override
    {
        ++nRequests;
        if (pbyCdb[1] >= USB_OP_READ_BULK) ++nRawRequests;
        if (pbyCdb[1] == USB_OP_READ_RESPONSE || pbyCdb[1] == USB_OP_READ_HEADER) ++nPolls;
        return Inner().Request(hDevice, pbyCdb, direction, pbyBuf, nLen, nTimeoutSec, pnTransferred);
    }
    void Close(int hDevice) override { Inner().Close(hDevice); }
    void Reset() { nRequests = nRawRequests = nPolls = 0; }

    long nRequests = 0;
    long nRawRequests = 0;
    long nPolls = 0;

private:
    static IScsiBackend& Inner() { return VirtualScsiBackend(); }
};

// quorvane-sim with its virtual drive, for the length of one benchmark.
class CSim {
public:
    CSim()
    {
        m_strSocket = "/tmp/quorvane-bench-usb-" + std::to_string(::getpid()) + ".sock";
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(QUORVANE_SIM_PATH, QUORVANE_SIM_PATH, "--usb-socket", m_strSocket.c_str(), "--place-delay",
                    "0", "--lift-delay", "0", "--seed", "1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The first line (the serial device) comes once both front ends listen.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        }
        ::close(fds[0]);
        ::setenv(VIRTUAL_USB_ENV, m_strSocket.c_str(), 1);
        SetScsiBackend(&scsi);
    }
    ~CSim()
    {
        SetScsiBackend(nullptr);
        ::unsetenv(VIRTUAL_USB_ENV);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Connect(CCommunication& comm) { return m_pid > 0 && comm.Connect(COMM_MODE_USB, "", 0, 0, 1) == 0; }

    CCountingScsi scsi;

private:
    pid_t m_pid = -1;
    std::string m_strSocket;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One bare raw request of a full piece, round trip through the drive: a read
// of the captured image, or a write the drive turns down once it has the data.
double BareRequestSeconds(CCommunication& comm, bool bWrite)
{
    static uint8_t ab[USB_FIRMWARE_CHUNK];
    const uint8_t abRead[6] = {USB_SCSI_OPCODE, USB_OP_READ_BULK, 0, 0, 0, 0};
    const uint8_t abWrite[6] = {USB_SCSI_OPCODE, USB_OP_WRITE_BULK, 0, 0, 0x00, 0xF0};
    const int nRounds = 50;
    const auto t0 = Clock::now();
    for (int i = 0; i < nRounds; ++i) {
        int nLen = USB_BULK_PIECE;
        if (bWrite) UsbScsiWrite(comm.m_hUsb, abWrite, ab, USB_FIRMWARE_CHUNK, 5);
        else UsbScsiRead(comm.m_hUsb, abRead, ab, &nLen, 5);
    }
    return Seconds(Clock::now() - t0) / nRounds;
}

void Report(benchmark::State& state, const CCountingScsi& scsi, double dTotal, double dBare)
{
    const double n = static_cast<double>(state.iterations());
    const double dRaw = static_cast<double>(scsi.nRawRequests) / n;
    const double dPolls = static_cast<double>(scsi.nPolls) / n;
    state.counters["requests_per_transfer"] = static_cast<double>(scsi.nRequests) / n;
    state.counters["raw_requests"] = dRaw;
    state.counters["polls"] = dPolls;
    state.counters["ratio_to_floor"] = dTotal / n / (dRaw * dBare + dPolls * 0.010);
}

void BM_UsbImageUpload(benchmark::State& state)
{
    CSim sim;
    CCommunication comm;
    if (!sim.Connect(comm)) {
        state.SkipWithError("no virtual drive");
        return;
    }
    int nResult = RES_FINGER_NOT_DETECTED;
    for (int i = 0; i < 200 && nResult != 0; ++i) nResult = comm.GetImage();
    if (nResult != 0) {
        state.SkipWithError("no finger image");
        return;
    }
    static uint8_t dest[100000];
    const double dBare = BareRequestSeconds(comm, false);
    sim.scsi.Reset();
    double dTotal = 0;
    for (auto _ : state) {
        int w = 0, h = 0;
        const auto t0 = Clock::now();
        if (comm.UpImage(0, dest, &w, &h, sizeof dest) != 0 || w * h != 256 * 360)
            state.SkipWithError("upload failed");
        dTotal += Seconds(Clock::now() - t0);
    }
    state.counters["prescribed_raw_requests"] = 2;  // 92,160 bytes: 60,000 + 32,160
    Report(state, sim.scsi, dTotal, dBare);
    comm.Disconnect();
}
BENCHMARK(BM_UsbImageUpload)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_UsbFirmwareDownload(benchmark::State& state)
{
    const bool bTagged = state.range(0) != 0;
    CSim sim;
    CCommunication comm;
    if (!sim.Connect(comm)) {
        state.SkipWithError("no virtual drive");
        return;
    }
    std::vector<uint8_t> image(1u << 20);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    if (bTagged) std::memcpy(image.data() + image.size() - 5, "VN417", 5);
    const uint32_t dwChunk = bTagged ? USB_FIRMWARE_CHUNK_VN417 : USB_FIRMWARE_CHUNK;
    const double dBare = BareRequestSeconds(comm, true);
    sim.scsi.Reset();
    double dTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (comm.DownFirmware(image.data(), static_cast<uint32_t>(image.size())) != 0)
            state.SkipWithError("download failed");
        dTotal += Seconds(Clock::now() - t0);
    }
    state.counters["prescribed_raw_requests"] = static_cast<double>((image.size() + dwChunk - 1) / dwChunk);
    Report(state, sim.scsi, dTotal, dBare);
    comm.Disconnect();
}
BENCHMARK(BM_UsbFirmwareDownload)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
