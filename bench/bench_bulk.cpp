// Bulk template backup (Up Multi Tmpl) and restore (Down Multi Tmpl) of 3,000
// templates at 921,600 baud, against quorvane-sim pacing its bytes.
// Reported: elapsed time / the floor the link allows, that is the wire time
// of every byte moved (10 bits a byte, both directions) plus the pauses the
// protocol prescribes (10 ms between a template command and its data).
// Goal: at most 1.10 for each. BM_BulkBackupSparse: 10 templates in the
// 3,000 slots, against their own transfers; goal: at most 2.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/TransferProgress.h"
#include "flows/Flows.h"
#include "protocol/Packet.h"

namespace {

using Clock = std::chrono::steady_clock;

// QUORVANE_BENCH_TEMPLATES may ask for fewer, for a quick look.
const int TEMPLATES = [] {
    const char* psz = std::getenv("QUORVANE_BENCH_TEMPLATES");
    const int n = psz ? std::atoi(psz) : 0;
    return n > 0 && n <= 3000 ? n : 3000;
}();
constexpr int BAUD_INDEX_921600 = 7;
constexpr double BAUD = 921600.0;
constexpr double DOWN_TEMPLATE_PAUSE_MS = 10.0;

// Counts the bytes of every packet sent and received.
class CByteCounter : public IProtocolWindow {
public:
    void OnProtocolMessage(unsigned nMsg, int, int) override
    {
        if (nMsg == WM_PROTOCOL_SEND) m_llSent += m_pLink->g_nPacketLen;
        if (nMsg == WM_PROTOCOL_RECEIVE) m_llReceived += m_pLink->g_nPacketLen;
    }
    const CLink* m_pLink = nullptr;
    long long m_llSent = 0;
    long long m_llReceived = 0;
};

// A UI that answers the folder box and otherwise stays silent.
class CQuietUi : public FlowUi {
public:
    void ReadControls(FlowControls& c) override { c = m_controls; }
    void WriteControls(const FlowControls& c) override { m_controls.strResult = c.strResult; }
    void Pump() override {}
    bool IsClosing() const override { return false; }
    FlowAnswer MessageBox(const std::string& strText, const std::string&, FlowIcon, FlowButtons) override
    {
        std::fprintf(stderr, "message: %s\n", strText.c_str());
        return FlowAnswer::Ok;
    }
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool ChooseOpenFile(const FileDialogSpec&, std::string&) override { return false; }
    bool ChooseSaveFile(const FileDialogSpec&, std::string&) override { return false; }
    bool ChooseFolder(const std::string&, std::string& strPath) override
    {
        strPath = m_strFolder;
        return true;
    }
    void EnableCommandControls(bool) override {}
    void EnableControl(int, bool) override {}
    void SetImage(const uint8_t*, int, int, bool) override {}
    void ClearImage() override {}
    void ShowParamValueList(bool) override {}
    void SelectParamValue(int) override {}
    void SetDateTime(const FlowDateTime&) override {}

    FlowControls m_controls;
    std::string m_strFolder;
};

std::string ControlLine(const std::string& strSocket, const std::string& strLine)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", strSocket.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error: socket";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "error: connect";
    }
    const std::string out = strLine + "\n";
    std::string reply;
    if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
        char buf[512];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

// The simulator, the folder and a connected engine, shared by both benchmarks.
struct Rig {
    pid_t pid = -1;
    std::string strPty, strSocket, strTop, strFolder;
    CQuietUi ui;
    std::unique_ptr<CFlows> flows;
    CByteCounter counter;
    bool bFilled = false;
    bool bBackedUp = false;
    std::string strError;

    Rig()
    {
        char szDir[] = "/tmp/quorvane-bench-bulk-XXXXXX";
        if (!::mkdtemp(szDir)) {
            strError = "mkdtemp";
            return;
        }
        strTop = szDir;
        strFolder = strTop + "/templates";
        strSocket = std::string(szDir) + "/sim.sock";
        ::mkdir(strFolder.c_str(), 0700);
        if (!StartSim()) return;
        flows = std::make_unique<CFlows>(ui);
        flows->m_comm.g_nFpCount = 3000;
        flows->InitControls();
        ui.m_controls.strPortName = strPty;
        ui.m_controls.nBaudIndex = BAUD_INDEX_921600;
        ui.m_controls.strUserId = "1";
        ui.m_strFolder = strFolder;
        flows->OnConnect();
        if (!flows->IsConnected()) strError = "could not connect to quorvane-sim";
        counter.m_pLink = &flows->m_comm;
        flows->m_comm.g_hMainWnd = &counter;
    }

    ~Rig()
    {
        if (flows) flows->m_comm.g_hMainWnd = nullptr;
        if (flows && flows->IsConnected()) flows->OnDisconnect();
        flows.reset();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        ::nftw(strTop.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 8,
               FTW_DEPTH | FTW_PHYS);
    }

    bool StartSim()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(fds[1], STDOUT_FILENO);
            // QUORVANE_BENCH_UNPACED=1: the host's and simulator's own costs alone.
            const bool bPace = !std::getenv("QUORVANE_BENCH_UNPACED");
            ::execl(QUORVANE_SIM_PATH, QUORVANE_SIM_PATH, "--capacity", "3000", "--seed", "7", "--ctl",
                    strSocket.c_str(), bPace ? "--pace" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) return Fail("fork");
        // Its first line is the pty.
        for (char c; ;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 15000) <= 0 || ::read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            strPty += c;
        }
        ::close(fds[0]);
        if (strPty.empty()) return Fail("quorvane-sim printed no pty");
        for (int i = 0; i < 200 && ControlLine(strSocket, "status").rfind("ok", 0) != 0; ++i)
            ::usleep(10000);
        return true;
    }

    bool Fail(const char* psz)
    {
        strError = psz;
        return false;
    }

    // Fills the module through the restore flow: a few fingers stored by the
    // simulator, backed up, and their files repeated up to the count (the
    // restore turns the duplication check off, so repeats are welcome).
    bool Fill()
    {
        if (bFilled) return true;
        const int nSeeds = 20;
        for (int i = 1; i <= nSeeds; ++i)
            if (ControlLine(strSocket, "store " + std::to_string(i) + " " + std::to_string(i)) != "ok")
                return Fail("store refused");
        const std::string strSeeds = strTop + "/seeds", strFill = strTop + "/fill";
        ::mkdir(strSeeds.c_str(), 0700);
        ::mkdir(strFill.c_str(), 0700);
        ui.m_strFolder = strSeeds;
        flows->OnUpMultiTemplate();
        for (int i = 1; i <= TEMPLATES; ++i) {
            const std::string strFrom = ops::BulkFileName(strSeeds, (i - 1) % nSeeds + 1);
            const std::string strTo = ops::BulkFileName(strFill, i);
            if (::link(strFrom.c_str(), strTo.c_str()) != 0) return Fail("seed files");
        }
        flows->OnDeleteAll();
        ui.m_strFolder = strFill;
        flows->OnDownMultiTemplate();
        ui.m_strFolder = strFolder;
        if (flows->LastReport().Value("count") != TEMPLATES) return Fail("could not fill the module");
        return bFilled = true;
    }

    // Delete All through its flow.
    void Empty() { flows->OnDeleteAll(); }
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

// Wire time of n bytes at 10 bits a byte.
double WireMs(long long n) { return static_cast<double>(n) * 10.0 * 1000.0 / BAUD; }

// Runs a bulk flow, timed, and reports its ratio to the link's floor. The
// simulator paces what it sends, but a pty takes the host's bytes at once:
// their wire time is added to the time measured, as a real line would.
void Measure(benchmark::State& state, void (CFlows::*pfn)(), int nPauses)
{
    Rig& rig = TheRig();
    rig.counter.m_llSent = rig.counter.m_llReceived = 0;
    const Clock::time_point t0 = Clock::now();
    ((*rig.flows).*pfn)();
    const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double dSentMs = WireMs(rig.counter.m_llSent);
    const double dElapsedMs = dMs + dSentMs;
    state.SetIterationTime(dElapsedMs / 1000.0);

    const double dFloorMs = dSentMs + WireMs(rig.counter.m_llReceived) + nPauses * DOWN_TEMPLATE_PAUSE_MS;
    const FlowReport& report = rig.flows->LastReport();
    state.counters["templates"] = static_cast<double>(report.Value("count"));
    state.counters["bytes_out"] = static_cast<double>(rig.counter.m_llSent);
    state.counters["bytes_in"] = static_cast<double>(rig.counter.m_llReceived);
    state.counters["measured_ms"] = dMs;
    state.counters["floor_ms"] = dFloorMs;
    state.counters["ratio"] = dElapsedMs / dFloorMs;
    if (report.Value("count") != TEMPLATES) state.SkipWithError("not every template was moved");
}

void BM_BulkBackup(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!rig.strError.empty() || !rig.Fill()) {
        state.SkipWithError(rig.strError.c_str());
        return;
    }
    for (auto _ : state) Measure(state, &CFlows::OnUpMultiTemplate, 0);
    rig.bBackedUp = rig.flows->LastReport().Value("count") == TEMPLATES;
}

void BM_BulkRestore(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!rig.strError.empty() || !rig.Fill()) {
        state.SkipWithError(rig.strError.c_str());
        return;
    }
    if (!rig.bBackedUp) rig.flows->OnUpMultiTemplate();
    for (auto _ : state) {
        rig.Empty();
        Measure(state, &CFlows::OnDownMultiTemplate, TEMPLATES);
    }
}

// A nearly empty store: 10 templates spread over 3,000 slots. Reported
// against the wire time of those 10 templates' own transfers (a load and an
// upload each); goal: at most 2.
void BM_BulkBackupSparse(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!rig.strError.empty()) {
        state.SkipWithError(rig.strError.c_str());
        return;
    }
    constexpr int SPARSE = 10;
    rig.Empty();
    rig.bFilled = rig.bBackedUp = false;
    std::vector<int> slots;
    for (int i = 0; i < SPARSE; ++i) slots.push_back(1 + i * 333);
    for (int nSlot : slots)
        if (ControlLine(rig.strSocket, "store " + std::to_string(nSlot) + " " + std::to_string(nSlot % 20 + 1)) != "ok") {
            state.SkipWithError("store refused");
            return;
        }
    const std::string strFolder = rig.strTop + "/sparse";
    ::mkdir(strFolder.c_str(), 0700);
    rig.ui.m_strFolder = strFolder;
    for (auto _ : state) {
        rig.counter.m_llSent = rig.counter.m_llReceived = 0;
        const Clock::time_point t0 = Clock::now();
        rig.flows->OnUpMultiTemplate();
        const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double dElapsedMs = dMs + WireMs(rig.counter.m_llSent);
        state.SetIterationTime(dElapsedMs / 1000.0);
        long long nOwnBytes = 0;
        for (int nSlot : slots) {
            struct stat st {};
            if (::stat(ops::BulkFileName(strFolder, nSlot).c_str(), &st) == 0)
                nOwnBytes += COMMAND_WIRE_BYTES + TemplateWireBytes(st.st_size, false);
        }
        const double dOwnMs = WireMs(nOwnBytes);
        state.counters["templates"] = static_cast<double>(rig.flows->LastReport().Value("count"));
        state.counters["measured_ms"] = dMs;
        state.counters["own_transfers_ms"] = dOwnMs;
        state.counters["ratio"] = dOwnMs > 0 ? dElapsedMs / dOwnMs : 0;
        if (rig.flows->LastReport().Value("count") != SPARSE) state.SkipWithError("not every template was saved");
    }
    rig.ui.m_strFolder = rig.strFolder;
}

}  // namespace

BENCHMARK(BM_BulkBackupSparse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkRestore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
