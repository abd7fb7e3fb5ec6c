// What a front end needs beside the operations: finding ports and modules,
// why an open failed, progress with its figures, the finger waits and the
// LED, the process's stop request, and the tables input is checked against.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedUi.h"
#include "SimProcess.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

Module OpenOn(SimProcess& sim, uint32_t baud = 115200)
{
    OpenOptions o;
    o.port = sim.PtyPath();
    o.baud = baud;
    o.deviceId = 1;
    return Module::open(o);
}

TEST(ModuleApi, ListsARunningSimulatorAsOne)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    std::vector<SerialPortInfo> mine;
    for (const SerialPortInfo& p : listSerialPorts())
        if (p.path == sim.PtyPath()) mine.push_back(p);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].kind, PortKind::Simulator);
    EXPECT_EQ(mine[0].simulatorPid, sim.Pid());
    EXPECT_TRUE(mine[0].present);
    EXPECT_EQ(mine[0].label, "quorvane-sim (pid " + std::to_string(sim.Pid()) + ")");
}

TEST(ModuleApi, ScanFindsTheRateAndIdAModuleAnswersOn)
{
    // A module that hears only its own rate, moved to 57,600 baud.
    SimProcess sim({"--strict-baud", "--device-id", "5"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    {
        OpenOptions o;
        o.port = sim.PtyPath();
        Module m = Module::open(o);
        m.setParam(Param::Baudrate, static_cast<uint32_t>(baudRateValue(57600)));
    }
    std::vector<uint32_t> tried;
    ScanOptions so;
    so.onTry = [&](uint32_t baud) {
        tried.push_back(baud);
        return true;
    };
    ScanResult r = scanPort(sim.PtyPath(), so);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.baud, 57600u);
    EXPECT_TRUE(r.deviceIdRead);
    EXPECT_EQ(r.deviceId, 5u);
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried.front(), 115200u);
    EXPECT_EQ(tried.back(), 57600u);

    // onTry ends it before the rate that would answer.
    tried.clear();
    so.onTry = [&](uint32_t baud) {
        tried.push_back(baud);
        return tried.size() < 2;
    };
    r = scanPort(sim.PtyPath(), so);
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.portOpened);

    // A port that does not open: one try, and its words to the caller.
    tried.clear();
    std::string strSaid;
    so.onTry = [&](uint32_t baud) {
        tried.push_back(baud);
        return true;
    };
    so.messages = [&](const std::string& text, const std::string&) { strSaid += text; };
    r = scanPort("/dev/quorvane-no-such-port", so);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.portOpened);
    EXPECT_EQ(tried.size(), 1u);
    EXPECT_NE(strSaid.find("Failed to open /dev/quorvane-no-such-port port!"), std::string::npos) << strSaid;
}

TEST(ModuleApi, AFailedOpenSaysWhichStageFailed)
{
    SimProcess silent({"--silent"});
    ASSERT_TRUE(silent.Running()) << silent.Error();
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    TempDir dir;
    const struct {
        const char* what;
        std::string port;
        bool secure;
        OpenStage stage;
        int code;
    } cases[] = {
        {"no such port", "/dev/quorvane-no-such-port", false, OpenStage::Port, 2},
        {"nothing answers", silent.PtyPath(), false, OpenStage::ConnectionTest, 2},
        {"no host key for the exchange", sim.PtyPath(), true, OpenStage::KeyExchange, 2},
    };
    ::setenv("QUORVANE_HOST_KEY", (dir / "missing").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenOptions o;
        o.port = c.port;
        o.secure = c.secure;
        std::vector<std::string> told;
        o.messages = [&](const std::string& text, const std::string&) { told.push_back(text); };
        try {
            Module::open(o);
            ADD_FAILURE() << "opened";
        } catch (const OpenError& e) {
            EXPECT_EQ(e.stage(), c.stage);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.kind(), ErrorKind::Link);
            if (c.stage == OpenStage::KeyExchange) {
                EXPECT_FALSE(e.reason().empty());
                EXPECT_NE(e.text().find(e.reason()), std::string::npos) << e.text();
            }
            // What the link said, it said as it happened too.
            if (c.stage == OpenStage::Port) {
                EXPECT_EQ(told.size(), 1u);
            }
        }
    }
    ::unsetenv("QUORVANE_HOST_KEY");
}

TEST(ModuleApi, ProgressCarriesTheFiguresOfEachTransfer)
{
    SimProcess sim({"--finger", "1"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Module m = OpenOn(sim);
    std::vector<Progress> seen;
    m.setProgressObserver([&](const Progress& p) { seen.push_back(p); });

    const Image image = m.captureImage();
    ASSERT_GE(seen.size(), 2u);
    long long nLastWire = -1;
    for (const Progress& p : seen) {
        EXPECT_EQ(p.kind, ProgressKind::ImageFromModule);
        EXPECT_EQ(p.what, "Uploading image");
        EXPECT_EQ(p.baud, 115200u);
        EXPECT_EQ(p.total, static_cast<long long>(image.pixels.size()));
        // The line's bytes add up to one whole, and only grow.
        EXPECT_EQ(p.wireDone + p.wireLeft, seen.front().wireDone + seen.front().wireLeft);
        EXPECT_GT(p.wireDone, nLastWire);
        nLastWire = p.wireDone;
    }
    EXPECT_EQ(seen.back().done, seen.back().total);
    EXPECT_EQ(seen.back().percent, 100);
    EXPECT_EQ(seen.back().wireLeft, 0);
    const quorvane::ProgressFigures f = progressFigures(seen.front(), 0, 0);
    EXPECT_GT(f.secondsLeft, 0);  // known from the first report, at the baud rate
    EXPECT_LT(f.rate, 0);         // nothing measured yet

    // The image sent back for matching goes the other way.
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(sim.Control(psz), "ok");
    seen.clear();
    m.identifyImage(image);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, ProgressKind::ImageToModule);
    EXPECT_EQ(seen.back().what, "Downloading image");

    // A backup counts slots, and bytes as the templates are expected to hold.
    seen.clear();
    TempDir dir;
    m.backup(dir.Path());
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, ProgressKind::Backup);
        EXPECT_EQ(seen[i].items, static_cast<long long>(i));
        EXPECT_EQ(seen[i].itemsTotal, 3);
    }
    EXPECT_EQ(seen.back().wireLeft, 0);
    EXPECT_GT(seen.back().done, 0);
}

TEST(ModuleApi, FingerWaitsAreToldAndTheLedIsTheModulesOwn)
{
    SimProcess sim({"--finger", "2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 1 1"), "ok");
    Module m = OpenOn(sim);
    std::vector<bool> waits;
    std::vector<std::string> leds;
    // As the CLI lights it: on while a finger is awaited.
    m.setFingerWaitCallback([&](bool waiting) {
        waits.push_back(waiting);
        m.setLed(waiting);
        leds.push_back(sim.Status("led"));
    });
    const MatchResult r = m.verify(1);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(waits, (std::vector<bool>{true, false}));
    EXPECT_EQ(leds, (std::vector<std::string>{"1", "0"}));

    // The comparison that failed, as the module answered it; the LED after it left it alone.
    const MatchAttempt a = m.lastMatch();
    EXPECT_TRUE(a.compared);
    EXPECT_EQ(a.result, 0x10);  // the module's "no match"
    m.setLed(false);
    EXPECT_TRUE(m.lastMatch().compared);
    m.templateCount();
    EXPECT_FALSE(m.lastMatch().compared);
}

// A cancel() that lands as the LED goes on must still end the wait: the LED
// is the wait's, not the cancel's.
TEST(ModuleApi, TheLedLeavesAPendingCancelAlone)
{
    SimProcess sim({"--manual"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 1 1"), "ok");
    Module m = OpenOn(sim);
    m.setFingerWaitCallback([&](bool waiting) {
        if (!waiting) return;
        m.cancel();
        try {
            m.setLed(true);
        } catch (const Error&) {
            // The cancel may cut the LED's own exchange short; the CLI ignores that too.
        }
    });
    // Should the cancel be lost, only this ends the wait (no finger ever comes).
    int nFallbacks = 0;
    int nChecks = 0;
    m.setStopCheck([&] { return ++nChecks > 30 && ++nFallbacks > 0; });
    try {
        m.verify(1);
        ADD_FAILURE() << "verified";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    }
    EXPECT_EQ(nFallbacks, 0);
}

TEST(ModuleApi, EnrollWaitFailedTellsAWaitFromTheModulesRefusal)
{
    SimProcess sim({"--finger", "1"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Module m = OpenOn(sim);
    // The first look at the sensor comes back garbled: the finger wait fails.
    EXPECT_THROW(m.enroll(3, 2,
                          [&](EnrollStep step, int press, int, const std::string&) {
                              if (step == EnrollStep::PlaceFinger && press == 1) {
                                  ASSERT_EQ(sim.Control("fault corrupt 1"), "ok");
                              }
                          }),
                 Error);
    EXPECT_TRUE(m.enrollWaitFailed());
    m.enroll(3, 2);
    EXPECT_FALSE(m.enrollWaitFailed());
}

TEST(ModuleApi, TheStopRequestEndsAFingerWait)
{
    SimProcess sim({"--manual"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Module m = OpenOn(sim);
    // The request is the process's: the tests after this one run unstopped.
    struct Lower {
        ~Lower() { clearStopRequest(); }
    } lower;
    std::atomic<bool> waiting{false};
    m.setFingerWaitCallback([&](bool b) { waiting = b; });
    std::thread stopper([&] {
        while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        requestStop();
    });
    // Without the request this waits for a finger that never comes.
    EXPECT_THROW(m.identify(), Error);
    stopper.join();
    EXPECT_TRUE(stopRequested());
    clearStopRequest();
    EXPECT_FALSE(stopRequested());
    m.test();
}

TEST(ModuleApi, TheTablesAreWhatTheOperationsEnforce)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Module m = OpenOn(sim);
    ASSERT_EQ(baudRates().size(), 8u);
    EXPECT_EQ(baudRates()[static_cast<size_t>(baudRateValue(115200)) - 1], 115200u);
    EXPECT_EQ(baudRateValue(1234), 0);
    // Each parameter refuses the values just outside its range, in its own words, before sending.
    for (const ParamInfo& p : params()) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(findParam(p.name), &p);
        for (long long v : {static_cast<long long>(p.min) - 1, static_cast<long long>(p.max) + 1}) {
            if (v < 0) continue;
            try {
                m.setParam(p.param, static_cast<uint32_t>(v));
                ADD_FAILURE() << v << " accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::BadInput);
                EXPECT_EQ(e.text(), p.refusal);
            }
        }
    }
    EXPECT_EQ(findParam("no-such-param"), nullptr);
    const Limits& l = limits();
    EXPECT_THROW(m.setSerialNumber(std::string(static_cast<size_t>(l.serialNumberBytes) + 1, 'x')), Error);
    m.setSerialNumber(std::string(static_cast<size_t>(l.serialNumberBytes), 'x'));
    EXPECT_THROW(m.putTemplate(1, std::vector<uint8_t>(static_cast<size_t>(l.templateBytes) + 1)), Error);
    EXPECT_THROW(m.upgradeFirmware(std::vector<uint8_t>(static_cast<size_t>(l.firmwareBytes) + 1)), Error);
    Image big;
    big.width = 1;
    big.height = l.imagePixels + 1;
    big.pixels.resize(static_cast<size_t>(big.height));
    EXPECT_THROW(m.identifyImage(big), Error);
}

}  // namespace
