// Finger waits that end by themselves, cancelling a call before it starts,
// and what a Module learns of the module it opens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ModuleKit.h"
#include "SimProcess.h"
#include "protocol/Protocol.h"
#include "quorvane/Module.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// Each finger wait, given how it may end; enroll tells its wait through its
// own callback (the others through the finger-wait callback).
using Waiting = std::function<void()>;
struct WaitCase {
    const char* name;
    std::function<void(Module&, const FingerWait&, const Waiting&)> run;
};

std::vector<WaitCase> FingerWaits(const std::vector<uint8_t>& templ)
{
    return {
        {"verify", [](Module& m, const FingerWait& w, const Waiting&) { m.verify(1, w); }},
        {"identify", [](Module& m, const FingerWait& w, const Waiting&) { m.identify(w); }},
        {"verifyFingerWithTemplate",
         [templ](Module& m, const FingerWait& w, const Waiting&) { m.verifyFingerWithTemplate(templ, w); }},
        {"captureImage", [](Module& m, const FingerWait& w, const Waiting&) { m.captureImage(ImageKind::Full, w); }},
        {"enroll",
         [](Module& m, const FingerWait& w, const Waiting& waiting) {
             m.enroll(2, 3, [&](EnrollStep s, int, int, const std::string&) {
                 if (s == EnrollStep::PlaceFinger) waiting();
             }, w);
         }},
    };
}

// What a call left behind: the LED as the finger-wait callback set it, what
// the callback was told, and whether the next operation runs.
struct After {
    long led = -1;
    std::vector<bool> told;
    bool operator==(const After& o) const { return led == o.led && told == o.told; }
};

}  // namespace

// With no finger, every wait given a limit ends with Timeout, leaving the
// module as a cancel() in the same wait leaves it.
TEST(FingerWaits, ATimeLimitEndsEachWaitAsACancelWould)
{
    Rig rig({"--manual"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    Module m = rig.Open();
    const std::vector<uint8_t> templ = m.getTemplate(1);

    for (const WaitCase& c : FingerWaits(templ)) {
        SCOPED_TRACE(c.name);
        auto observe = [&](const FingerWait& w, const Waiting& waiting, ErrorKind expected) {
            After a;
            m.setFingerWaitCallback([&](bool on) {
                a.told.push_back(on);
                m.setLed(on);
                if (on) waiting();
            });
            m.setLed(false);
            const Error e = Thrown([&] { c.run(m, w, waiting); });
            EXPECT_EQ(e.kind(), expected) << e.what();
            a.led = rig.Value("led");
            m.setFingerWaitCallback({});
            EXPECT_EQ(m.templateCount(), 1);  // the next operation runs uncancelled
            return std::make_pair(a, e);
        };

        FingerWait w;
        w.timeout = 300ms;
        const auto timedOut = observe(w, [] {}, ErrorKind::Timeout);
        EXPECT_EQ(timedOut.second.text(), "Timed out: no finger within 0.3 s");

        // Stop pressed once the wait is under way.
        FingerWait unlimited;
        const auto cancelled = observe(unlimited, [&] { m.cancel(); }, ErrorKind::Cancelled);
        EXPECT_TRUE(timedOut.first == cancelled.first)
            << "led " << timedOut.first.led << " vs " << cancelled.first.led;
    }
    EXPECT_EQ(rig.Value("enrolled"), 1);
}

// A limit does not end a wait that sees its finger; an enrollment's limit
// holds for each wait, the wait for a lift included.
TEST(FingerWaits, ALimitLetsAFingerThroughAndBoundsTheLift)
{
    Rig rig({"--manual"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    Module m = rig.Open();
    FingerWait w;
    w.timeout = 400ms;

    ASSERT_EQ(rig.sim.Control("press 1"), "ok finger=1");
    EXPECT_TRUE(m.verify(1, w).matched);

    // The finger stays down after the first press: the lift is what runs out.
    const Error e = Thrown([&] { m.enroll(2, 2, {}, w); });
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_EQ(e.text(), "Timed out: the finger was not lifted within 0.4 s");
    EXPECT_FALSE(m.enrollWaitFailed());
    EXPECT_FALSE(m.isSlotUsed(2));
}

// Which calls a cancel reaches: Module::cancel() only the call running at
// the time; a token, the calls it is given to, also before they start.
TEST(FingerWaits, ACancelReachesOnlyTheCallsItWasMeantFor)
{
    Rig rig({"--manual"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    Module m = rig.Open();

    // With nothing running, cancel() is lost: it neither fails the next call nor cuts its wait.
    m.cancel();
    EXPECT_EQ(m.templateCount(), 1);
    m.cancel();
    FingerWait limited;
    limited.timeout = 200ms;
    EXPECT_EQ(Thrown([&] { m.identify(limited); }).kind(), ErrorKind::Timeout);

    // A token cancelled before its call ends the call at once, before anything is sent.
    FingerWait early;
    early.cancel.cancel();
    const long nPackets = rig.Value("packets");
    EXPECT_EQ(Thrown([&] { m.verify(1, early); }).kind(), ErrorKind::Cancelled);
    EXPECT_EQ(rig.Value("packets"), nPackets);
    // ... and never another call: this one runs to its own limit.
    EXPECT_EQ(Thrown([&] { m.identify(limited); }).kind(), ErrorKind::Timeout);

    // Cancelled from another thread while its call waits, however the two threads meet.
    FingerWait later;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        later.cancel.cancel();
    });
    EXPECT_EQ(Thrown([&] { m.identify(later); }).kind(), ErrorKind::Cancelled);
    canceller.join();
    EXPECT_TRUE(later.cancel.cancelled());
    EXPECT_EQ(m.templateCount(), 1);
}

// Opening without a capacity takes the module's; one it does not have is refused.
TEST(ModuleOpen, FindsTheModulesCapacityAndRefusesOneItLacks)
{
    struct Case {
        int nModule, nAsked, nExpected;  // nExpected 0: refused
    };
    for (const Case& c : {Case{500, 0, 500}, Case{3000, 0, 3000}, Case{3000, 500, 500}, Case{500, 500, 500},
                          Case{500, 3000, 0}}) {
        SCOPED_TRACE(std::to_string(c.nModule) + " slots, asked " + std::to_string(c.nAsked));
        Rig rig({"--manual", "--capacity", std::to_string(c.nModule)});
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        if (!c.nExpected) {
            try {
                rig.Open(c.nAsked);
                ADD_FAILURE() << "opened";
            } catch (const OpenError& e) {
                EXPECT_EQ(e.stage(), OpenStage::Capacity);
                EXPECT_EQ(e.kind(), ErrorKind::Module);
                EXPECT_EQ(e.text(),
                          "The module has 500 template slots, not 3000 (open it without a capacity to use its own)");
            }
            continue;
        }
        ASSERT_EQ(rig.sim.Control("store " + std::to_string(c.nExpected) + " 1"), "ok");
        Module m = rig.Open(c.nAsked);
        EXPECT_EQ(m.options().capacity, c.nExpected);
        // The store queries run over the capacity in force.
        EXPECT_EQ(m.templateCount(), 1);
        EXPECT_EQ(m.enrolledSlots(), std::vector<int>{c.nExpected});
        EXPECT_EQ(m.firstEmptySlot(), 1);
        EXPECT_EQ(Thrown([&] { m.brokenSlots(); }).code(), RES_NO_BROKEN_ID);
        EXPECT_TRUE(m.isSlotUsed(c.nExpected));
        EXPECT_EQ(Thrown([&] { m.isSlotUsed(c.nExpected + 1); }).kind(), ErrorKind::BadInput);
        m.deleteAll();
        EXPECT_EQ(m.templateCount(), 0);
    }
}

// A template of the wrong size is bad input on a freshly opened Module too,
// once the module's store holds one to learn the size from.
TEST(ModuleOpen, AFreshModuleRefusesAWrongSizedTemplateBeforeSendingIt)
{
    Rig rig({"--manual", "--template-size", "600"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    std::vector<uint8_t> templ;
    {
        Module first = rig.Open();
        // Into an empty store there is nothing to learn from: the module's own refusal.
        const Error e = Thrown([&] { first.putTemplate(3, std::vector<uint8_t>(498, 7)); });
        EXPECT_EQ(e.kind(), ErrorKind::Module);
        EXPECT_EQ(e.code(), RES_INVALID_TEMPLATE_DATA);
        ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
        templ = first.getTemplate(1);
        ASSERT_EQ(templ.size(), 600u);
    }
    Module fresh = rig.Open();
    const Error e = Thrown([&] { fresh.putTemplate(3, std::vector<uint8_t>(498, 7)); });
    EXPECT_EQ(e.kind(), ErrorKind::BadInput);
    EXPECT_EQ(e.text(), "Template has 498 bytes, but the module's templates have 600 bytes!");
    EXPECT_FALSE(fresh.isSlotUsed(3));
    fresh.setParam(Param::DuplicationCheck, 0);
    fresh.putTemplate(3, templ);
    EXPECT_TRUE(fresh.isSlotUsed(3));
}
