// What a Module's link says and how it stops: into the Error, never onto the
// program's terminal; cancel() ends a wait, not only the next step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ScopedEnv.h"
#include "ScriptedUi.h"
#include "SimProcess.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

// Everything written to stderr while f runs.
std::string StderrOf(const std::function<void()>& f)
{
    std::fflush(stderr);
    FILE* pCapture = std::tmpfile();
    const int hSaved = ::dup(2);
    ::dup2(::fileno(pCapture), 2);
    f();
    std::fflush(stderr);
    ::dup2(hSaved, 2);
    ::close(hSaved);
    std::string strOut;
    std::rewind(pCapture);
    for (int c; (c = std::fgetc(pCapture)) != EOF;) strOut += static_cast<char>(c);
    std::fclose(pCapture);
    return strOut;
}

// A loopback port that accepts connections and never says a word.
struct MuteListener {
    MuteListener()
    {
        h = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(h, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(h, 4) == 0 &&
            ::getsockname(h, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            strAddress = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~MuteListener() { ::close(h); }
    int h = -1;
    std::string strAddress;
};

TEST(ModuleLink, AFailedOpenPrintsNothingAndTheErrorSaysWhy)
{
    MuteListener listener;
    ASSERT_FALSE(listener.strAddress.empty());
    // Only the drive each case names is tried, never the process's own.
    ScopedEnv drive(VIRTUAL_USB_ENV, nullptr);
    ScopedEnv secret(VIRTUAL_USB_SECRET_ENV, "/nonexistent/quorvane-secret");
    const struct {
        std::function<Module()> open;
        std::vector<std::string> said;  // in the Error's text, in this order
    } cases[] = {
        {[] { return Module::open("/dev/quorvane-no-such-port"); },
         {"Failed to open /dev/quorvane-no-such-port port!\n"
          "/dev/quorvane-no-such-port does not exist on this computer"}},
        // The drive's refusal comes from below the link, and still goes to this Module.
        {[&] { return Module::openUsb(listener.strAddress); },
         {"Not connecting to " + listener.strAddress + ": ", "Failed to open USB port!\n"}},
        // The address is the Module's own, not the environment's.
        {[] { return Module::openUsb("tcp:127.0.0.1:0"); },
         {"Failed to open USB port!\nA virtual drive's address must look like tcp:127.0.0.1:PORT",
          ", not \"tcp:127.0.0.1:0\"."}},
    };
    for (const auto& c : cases) {
        std::string strText;
        ErrorKind kind = ErrorKind::File;
        const std::string strPrinted = StderrOf([&] {
            try {
                c.open();
                ADD_FAILURE() << "opened";
            } catch (const Error& e) {
                strText = e.text();
                kind = e.kind();
            }
        });
        EXPECT_EQ(strPrinted, "");
        EXPECT_EQ(kind, ErrorKind::Link);
        size_t nAt = 0;
        for (const std::string& s : c.said) {
            nAt = strText.find(s, nAt);
            ASSERT_NE(nAt, std::string::npos) << "\"" << s << "\" not in:\n" << strText;
        }
    }
}

// A module that stops answering in the middle of an operation: cancel() from
// another thread ends the wait at once, not at the response time-out (5 s),
// and the next operation runs as if nothing happened.
TEST(ModuleLink, CancelEndsAWaitOnTheLinkPromptly)
{
    using Clock = std::chrono::steady_clock;
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    OpenOptions o;
    o.port = sim.PtyPath();
    o.deviceId = 1;
    Module m = Module::open(o);
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3", "store 4 4", "store 5 5"})
        ASSERT_EQ(sim.Control(psz), "ok");
    TempDir saved;
    ASSERT_EQ(m.backup(saved.Path()).count, 5);

    std::thread canceller;
    Clock::time_point tCancel;
    // Mutes the module and, once the next command has reached it unanswered,
    // cancels from another thread. The module speaks again before the cancel,
    // so what an operation puts back on the way out is answered.
    auto silence = [&] {
        ASSERT_EQ(sim.Control("fault silent on"), "ok");
        const long nBefore = std::stol(sim.Status("packets"));
        canceller = std::thread([&, nBefore] {
            while (std::stol(sim.Status("packets")) == nBefore)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(sim.Control("fault silent off"), "ok");
            tCancel = Clock::now();
            m.cancel();
        });
    };
    auto atThird = [&](long long done, long long) {
        if (done == 2) silence();
    };
    TempDir other;
    const struct {
        const char* what;
        std::function<void()> run;
        int nLeft;  // templates on the module afterwards
    } cases[] = {
        {"a command's answer", [&] { silence(); m.templateCount(); }, 5},
        {"a finger wait", [&] { silence(); m.captureImage(); }, 5},
        {"a backup's third template", [&] { m.backup(other.Path(), atThird); }, 5},
        {"a restore's third template", [&] { m.deleteAll(); m.restore(saved.Path(), {}, atThird); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorKind kind = ErrorKind::File;
        std::string strText;
        try {
            c.run();
            ADD_FAILURE() << "not cancelled";
        } catch (const Error& e) {
            kind = e.kind();
            strText = e.text();
        }
        const auto tEnd = Clock::now();
        ASSERT_TRUE(canceller.joinable()) << strText;
        canceller.join();
        EXPECT_EQ(kind, ErrorKind::Cancelled);
        EXPECT_LT(tEnd - tCancel, std::chrono::milliseconds(1500));
        // The next operation starts uncancelled, on a quiet line.
        EXPECT_EQ(m.templateCount(), c.nLeft);
    }
    // A cancelled backup leaves its folder as it was.
    EXPECT_TRUE(other.List().empty());
}

// Each Module reaches the virtual drive it was given, two at once, and the
// way the tools find a drive (the environment) stays as it was.
TEST(ModuleLink, TwoModulesOnTwoVirtualDrivesAtOnce)
{
    TempDir dir;
    const std::string strTools = dir / "the-tools-drive";
    ScopedEnv env(VIRTUAL_USB_ENV, strTools.c_str());
    SimProcess a({"--usb-socket", dir / "a"}), b({"--usb-socket", dir / "b"});
    ASSERT_TRUE(a.Running()) << a.Error();
    ASSERT_TRUE(b.Running()) << b.Error();
    for (const char* psz : {"store 2 2", "store 3 3"}) ASSERT_EQ(b.Control(psz), "ok");
    ASSERT_EQ(a.Control("store 1 1"), "ok");
    Module ma = Module::openUsb(dir / "a");
    Module mb = Module::openUsb(dir / "b");
    ASSERT_NE(std::getenv(VIRTUAL_USB_ENV), nullptr);
    EXPECT_EQ(std::getenv(VIRTUAL_USB_ENV), strTools);

    auto work = [](Module& m, std::vector<int>& slots, size_t& nBytes, std::string& strError) {
        try {
            for (int i = 0; i < 20; ++i) {
                slots = m.enrolledSlots();
                nBytes = m.getTemplate(slots.front()).size();
            }
        } catch (const Error& e) {
            strError = e.text();
        }
    };
    std::vector<int> slotsA, slotsB;
    size_t nA = 0, nB = 0;
    std::string strErrorA, strErrorB;
    std::thread tb([&] { work(mb, slotsB, nB, strErrorB); });
    work(ma, slotsA, nA, strErrorA);
    tb.join();
    EXPECT_EQ(strErrorA, "");
    EXPECT_EQ(strErrorB, "");
    EXPECT_EQ(slotsA, std::vector<int>{1});
    EXPECT_EQ(slotsB, (std::vector<int>{2, 3}));
    EXPECT_GT(nA, 0u);
    EXPECT_GT(nB, 0u);
    ma.close();
    EXPECT_EQ(mb.templateCount(), 2);
}

TEST(ModuleLink, TwoModulesScanForDrivesAtOnce)
{
    // Only these simulators are found: advertised here, and no drive is set
    // for the process, so every open scans.
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().c_str());
    ScopedEnv noDrive(VIRTUAL_USB_ENV, nullptr);
    SimProcess a({"--usb-socket", dir / "a"}), b({"--usb-socket", dir / "b"});
    ASSERT_TRUE(a.Running()) << a.Error();
    ASSERT_TRUE(b.Running()) << b.Error();
    // A drive in use is busy to the next scan: each Module gets a module of its own.
    ASSERT_EQ(a.Control("store 1 1"), "ok");
    {
        Module first = Module::openUsb();
        Module second = Module::openUsb();
        EXPECT_EQ(first.templateCount() + second.templateCount(), 1);
    }
    {
        // ... and so is one a Module opened by its name.
        Module named = Module::openUsb(dir / "a");
        Module scanned = Module::openUsb();
        EXPECT_EQ(scanned.templateCount(), 0);
    }

    auto work = [](int& nDone, std::string& strError) {
        try {
            for (; nDone < 25; ++nDone) {
                Module m = Module::openUsb();
                m.templateCount();
            }
        } catch (const Error& e) {
            strError = e.text();
        }
    };
    int nA = 0, nB = 0;
    std::string strErrorA, strErrorB;
    std::thread tb([&] { work(nB, strErrorB); });
    work(nA, strErrorA);
    tb.join();
    EXPECT_EQ(strErrorA, "");
    EXPECT_EQ(strErrorB, "");
    EXPECT_EQ(nA, 25);
    EXPECT_EQ(nB, 25);
}

}  // namespace
