// What a Module's errors say, and what a moved-from Module does.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ModuleKit.h"
#include "SimProcess.h"
#include "protocol/Protocol.h"
#include "quorvane/Files.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

TEST(ModuleErrors, AMovedFromModuleActsClosed)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Module a = OpenOn(sim);
    Module b(std::move(a));

    a.cancel();  // nothing to cancel
    a.setStopCheck([] { return true; });
    a.setProgressObserver([](const Progress&) {});
    EXPECT_FALSE(a.isOpen());
    EXPECT_FALSE(a.isSecure());
    EXPECT_FALSE(a.lastMatch().compared);
    EXPECT_FALSE(a.enrollWaitFailed());
    EXPECT_TRUE(a.options().port.empty());
    const std::vector<std::function<void()>> calls = {
        [&] { a.test(); },
        [&] { a.templateCount(); },
        [&] { a.verify(1); },
        [&] { a.identify(1, 5); },
        [&] { a.setLed(true); },
        [&] { a.backup("/nonexistent/never"); },
        [&] { a.mirror(b); },
        // A moved-from source is closed too, not the module itself.
        [&] { b.mirror(a); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        const Error e = Thrown(calls[i]);
        EXPECT_EQ(e.kind(), ErrorKind::Link) << i;
        EXPECT_EQ(e.code(), RES_COMM_FAIL) << i;
        EXPECT_STREQ(e.what(), "the module is not open") << i;
    }
    a.close();

    // The one it moved into works; moved back by assignment too.
    EXPECT_EQ(b.templateCount(), 0);
    a = std::move(b);
    EXPECT_EQ(a.templateCount(), 0);
    EXPECT_EQ(Thrown([&] { b.test(); }).kind(), ErrorKind::Link);
}

// what() is the caller's account; text() stays the dialog's words.
TEST(ModuleErrors, WhatSaysWhatHappenedTextKeepsTheDialogs)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 4 1"), "ok");
    Module m = OpenOn(sim);
    const std::string port = sim.PtyPath();
    struct Case {
        const char* name;
        std::function<void()> call;
        ErrorKind kind;
        std::string what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"slot 0", [&] { m.isSlotUsed(0); }, ErrorKind::BadInput, "slot 0 is outside 1..3000",
         "Please input correct user id(1~3000)"},
        {"slot past the end", [&] { m.deleteTemplate(3001); }, ErrorKind::BadInput, "slot 3001 is outside 1..3000",
         "Please input correct user id(1~3000)"},
        {"empty slot", [&] { m.verify(9); }, ErrorKind::Module, "slot 9 holds no template", "Template is empty"},
        {"used slot", [&] { m.enroll(4); }, ErrorKind::Module, "slot 4 already holds a template",
         "Template is already exist"},
        {"refusal", [&] { m.getTemplate(9); }, ErrorKind::Module,
         "the module refused: This Template is Already Empty (result code 18)", "This Template is Already Empty"},
    };
    for (const Case& c : cases) {
        const Error e = Thrown(c.call);
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.what(), c.what) << c.name;
        EXPECT_EQ(e.text(), c.text) << c.name;
    }

    ASSERT_EQ(sim.Control("fault silent on"), "ok");
    const Error lost = Thrown([&] { m.templateCount(); });
    EXPECT_EQ(lost.kind(), ErrorKind::Link);
    EXPECT_EQ(lost.what(), "the module on " + port + " stopped answering");
    EXPECT_EQ(lost.text(), "Fail, error code=2");
    EXPECT_EQ(std::string(Thrown([&] { m.setLed(true); }).what()), "the module on " + port + " stopped answering");
}

TEST(ModuleErrors, AFileErrorNamesThePathAndTheSystemsError)
{
    const std::string missing = "/nonexistent-quorvane/0001.fpt";
    const Error e = Thrown([&] { readTemplateFile(missing); });
    EXPECT_EQ(e.kind(), ErrorKind::File);
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(e.systemError(), ENOENT);

    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Module m = OpenOn(sim);
    const Error folder = Thrown([&] { m.restore("/nonexistent-quorvane"); });
    EXPECT_EQ(folder.kind(), ErrorKind::File);
    EXPECT_EQ(folder.path(), "/nonexistent-quorvane");
    EXPECT_EQ(folder.systemError(), ENOENT);
}

TEST(ModuleErrors, IdentifySearchesOnlyTheRangeAsked)
{
    SimProcess sim({"--finger", "2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 7 2"), "ok");
    ASSERT_EQ(sim.Control("store 20 1"), "ok");
    Module m = OpenOn(sim);
    MatchResult r = m.identify(5, 10);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.slot, 7);
    r = m.identify(8, 3000);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(r.slot, 0);
    EXPECT_TRUE(m.lastMatch().compared);
    EXPECT_EQ(Thrown([&] { m.identify(10, 5); }).kind(), ErrorKind::BadInput);
    EXPECT_STREQ(Thrown([&] { m.identify(0, 5); }).what(), "slot 0 is outside 1..3000");
}

}  // namespace
