// Restores and mirrors against quorvane-sim: what they leave on the module
// besides the templates (the duplication check), and a replacing restore
// that makes a used module hold exactly its source.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleKit.h"
#include "ScriptedUi.h"
#include "SimProcess.h"
#include "quorvane/Module.h"
#include "quorvane/Texts.h"

using namespace quorvane;

namespace {

// Three fingers in slots 1, 2 and 3 of a source module, and its backup.
struct Source {
    Source()
    {
        for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) EXPECT_EQ(sim.Control(psz), "ok");
        Module m = OpenOn(sim, 3000);
        m.backup(Lib());
        for (int slot : {1, 2, 3}) templates.push_back(m.getTemplate(slot));
    }
    std::string Lib() const { return dir / "lib"; }
    TempDir dir;
    SimProcess sim;
    std::vector<std::vector<uint8_t>> templates;  // of slots 1, 2, 3
};

// The same finger as source slot 3, in a slot of its own.
constexpr const char* kSourceFingerElsewhere = "store 9 3";

struct StopCase {
    const char* name;
    const char* fault;  // armed on the target before the restore ("" none)
    std::function<void(Module&, SimProcess&)> at1;  // when the first template is in
    ErrorKind kind;  // of the Error thrown
    bool bOwnException = false;  // or the callback's own exception goes through
};

void Throw(const char* what) { throw std::runtime_error(what); }

}  // namespace

TEST(ModuleRestore, SetsTheDuplicationCheckBackOnEveryWayOut)
{
    Source src;
    ASSERT_TRUE(src.sim.Running()) << src.sim.Error();
    const std::vector<StopCase> cases = {
        {"progress throws", "", [](Module&, SimProcess&) { Throw("from progress"); }, ErrorKind::BadInput, true},
        {"observer throws", "",
         [](Module& m, SimProcess&) {
             m.setProgressObserver([](const Progress& p) {
                 if (p.items == 2) Throw("from the observer");
             });
         },
         ErrorKind::BadInput, true},
        {"cancel", "", [](Module& m, SimProcess&) { m.cancel(); }, ErrorKind::Cancelled},
        {"module refuses a store", "fault store 2 0x01", nullptr, ErrorKind::Module},
        {"link lost for a while", "",
         [](Module&, SimProcess& sim) { EXPECT_EQ(sim.Control("fault delay 5500 1"), "ok"); }, ErrorKind::Link},
    };
    for (const StopCase& c : cases) {
        SimProcess target;
        ASSERT_TRUE(target.Running()) << target.Error();
        if (*c.fault) {
            ASSERT_EQ(target.Control(c.fault), "ok") << c.name;
        }
        Module m = OpenOn(target, 3000);
        ASSERT_EQ(target.Status("dup_check"), "1");
        bool bArmed = false;
        auto progress = [&](long long done, long long) {
            if (done == 1 && c.at1 && !bArmed) {
                bArmed = true;
                c.at1(m, target);
            }
        };
        bool bThrown = false;
        try {
            m.restore(src.Lib(), {}, progress);
        } catch (const Error& e) {
            bThrown = true;
            EXPECT_FALSE(c.bOwnException) << c.name << ": " << e.text();
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.text();
        } catch (const std::runtime_error& e) {
            bThrown = true;
            EXPECT_TRUE(c.bOwnException) << c.name << ": " << e.what();
        }
        EXPECT_TRUE(bThrown) << c.name;
        EXPECT_EQ(target.Status("dup_check"), "1") << c.name;
        m.setProgressObserver({});
        EXPECT_EQ(m.getParam(Param::DuplicationCheck), 1u) << c.name;  // and the link still works
    }
}

// A module that answers nothing more cannot be told; the error says so, and
// the Module sets the check back as soon as the module answers again.
TEST(ModuleRestore, ALinkGoneLeavesTheCheckOffUntilTheNextOperation)
{
    Source src;
    SimProcess target;
    ASSERT_TRUE(target.Running()) << target.Error();
    Module m = OpenOn(target, 3000);
    try {
        m.restore(src.Lib(), {}, [&](long long done, long long) {
            if (done == 1) {
                EXPECT_EQ(target.Control("fault silent on"), "ok");
            }
        });
        ADD_FAILURE() << "restored into a silent module";
    } catch (const BulkError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Link);
        EXPECT_NE(e.text().find("The duplication check could not be set back to 1"), std::string::npos) << e.text();
    }
    EXPECT_EQ(target.Status("dup_check"), "0");
    EXPECT_EQ(target.Control("fault silent off"), "ok");
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{1}));
    EXPECT_EQ(target.Status("dup_check"), "1");
}

TEST(ModuleRestore, SetsTheCheckBackToWhatItWasNotBlindlyOn)
{
    Source src;
    SimProcess target;
    Module m = OpenOn(target, 3000);
    m.setParam(Param::DuplicationCheck, 0);
    EXPECT_EQ(m.restore(src.Lib()).count, 3);
    EXPECT_EQ(target.Status("dup_check"), "0");
}

// Begin() resets a cancel that found nothing to stop; without that the
// restore would end at its first template.
TEST(ModuleRestore, ACancelWithNothingRunningLeavesTheNextRestoreAlone)
{
    Source src;
    SimProcess target;
    Module m = OpenOn(target, 3000);
    m.cancel();
    EXPECT_EQ(m.restore(src.Lib()).count, 3);
}

// A plain restore fills empty slots only: it stops at a used one, and a finger
// held elsewhere is stored a second time.
TEST(ModuleRestore, APlainRestoreStopsAtAUsedSlotAndDoesNotLookElsewhere)
{
    Source src;
    SimProcess target;
    ASSERT_EQ(target.Control(kSourceFingerElsewhere), "ok");
    Module m = OpenOn(target, 3000);
    EXPECT_EQ(m.restore(src.Lib()).slots, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{1, 2, 3, 9}));
    try {
        m.restore(src.Lib());
        ADD_FAILURE() << "restored over used slots";
    } catch (const BulkError& e) {
        EXPECT_EQ(e.code(), result::TemplateExists);
        EXPECT_EQ(e.result().stoppedAt, 1);
        EXPECT_EQ(e.result().count, 0);
    }
}

TEST(ModuleRestore, ReplaceMakesTheModuleHoldExactlyTheBackup)
{
    Source src;
    SimProcess target;
    // Slot 1 as in the backup, slot 2 another finger, the backup's slot 3
    // finger in slot 9, slot 3 empty.
    ASSERT_EQ(target.Control("store 2 7"), "ok");
    ASSERT_EQ(target.Control(kSourceFingerElsewhere), "ok");
    Module m = OpenOn(target, 3000);
    m.setParam(Param::DuplicationCheck, 0);
    m.putTemplate(1, src.templates[0]);
    m.setParam(Param::DuplicationCheck, 1);

    RestoreOptions replace;
    replace.replace = true;
    std::vector<long long> seen;
    const BulkResult r = m.restore(src.Lib(), replace, [&](long long done, long long total) {
        seen.push_back(done);
        EXPECT_EQ(total, 4);  // three templates and one slot to delete
    });
    EXPECT_EQ(r.same, 1);
    EXPECT_EQ(r.slots, (std::vector<int>{2, 3}));
    EXPECT_EQ(r.verified, 2);
    EXPECT_EQ(r.removed, (std::vector<int>{9}));
    EXPECT_EQ(seen, (std::vector<long long>{0, 1, 2, 3, 4}));
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{1, 2, 3}));
    for (int slot : {1, 2, 3}) EXPECT_EQ(m.getTemplate(slot), src.templates[static_cast<size_t>(slot - 1)]) << slot;
    EXPECT_EQ(target.Status("dup_check"), "1");

    // Again: nothing to do.
    const BulkResult again = m.restore(src.Lib(), replace);
    EXPECT_EQ(again.same, 3);
    EXPECT_EQ(again.count, 0);
    EXPECT_TRUE(again.removed.empty());
}

// The slots the backup lacks go last, so a stop before them costs nothing the
// backup holds; a rewrite whose store fails says the slot is now empty.
TEST(ModuleRestore, AReplaceStoppedPartWayHasDeletedNothingTheBackupHolds)
{
    Source src;
    struct Case {
        const char* name;
        const char* fault;
        bool bCancelBeforeDeletes;
        std::vector<int> enrolled;  // afterwards
        const char* text;
    };
    const std::vector<Case> cases = {
        {"cancel before the deletes", "", true, {1, 2, 3, 9}, "Operation canceled"},
        {"rewrite refused", "fault store 2 0x01", false, {1, 9},
         "Template 2 was deleted and is not stored again"},
    };
    for (const Case& c : cases) {
        SimProcess target;
        ASSERT_EQ(target.Control("store 2 7"), "ok");
        ASSERT_EQ(target.Control(kSourceFingerElsewhere), "ok");
        if (*c.fault) {
            ASSERT_EQ(target.Control(c.fault), "ok");
        }
        Module m = OpenOn(target, 3000);
        RestoreOptions replace;
        replace.replace = true;
        try {
            m.restore(src.Lib(), replace, [&](long long done, long long) {
                if (c.bCancelBeforeDeletes && done == 3) m.cancel();
            });
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const BulkError& e) {
            EXPECT_NE(e.text().find(c.text), std::string::npos) << c.name << ": " << e.text();
            EXPECT_TRUE(e.result().removed.empty()) << c.name;
        }
        EXPECT_EQ(m.enrolledSlots(), c.enrolled) << c.name;
        EXPECT_EQ(target.Status("dup_check"), "1") << c.name;
    }
}

TEST(ModuleMirror, CopiesTheSourceOntoAUsedModule)
{
    Source src;
    SimProcess target;
    ASSERT_EQ(target.Control("store 2 7"), "ok");
    ASSERT_EQ(target.Control(kSourceFingerElsewhere), "ok");
    Module a = OpenOn(src.sim, 3000);
    Module b = OpenOn(target, 3000);
    std::vector<std::pair<long long, long long>> seen;
    const BulkResult r = b.mirror(a, [&](long long done, long long total) { seen.emplace_back(done, total); });
    EXPECT_EQ(r.slots, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r.removed, (std::vector<int>{9}));
    EXPECT_EQ(b.enrolledSlots(), (std::vector<int>{1, 2, 3}));
    for (int slot : {1, 2, 3}) EXPECT_EQ(b.getTemplate(slot), src.templates[static_cast<size_t>(slot - 1)]) << slot;
    // The reads of the source, then the stores and the delete.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(0LL, 3LL));
    EXPECT_EQ(seen.back(), std::make_pair(4LL, 4LL));
    EXPECT_EQ(src.sim.Status("enrolled"), "3");  // only read
    EXPECT_EQ(target.Status("dup_check"), "1");

    try {
        b.mirror(b);
        ADD_FAILURE() << "mirrored onto itself";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::BadInput);
    }
}

// A source not read whole is no source to copy: the target keeps what it held.
TEST(ModuleMirror, ASourceNotReadWholeStoresNothing)
{
    struct Case {
        const char* name;
        const char* fault;  // on the source's slot 2
        ErrorKind kind;
        int stoppedAt;
    };
    const std::vector<Case> cases = {
        {"stops answering", "fault load 2 silent", ErrorKind::Link, 2},
        {"refuses a slot", "fault load 2 0x01", ErrorKind::Module, 0},
        {"a template too large", "fault oversize 2", ErrorKind::Module, 0},
    };
    for (const Case& c : cases) {
        Source src;
        SimProcess target;
        ASSERT_EQ(target.Control("store 5 7"), "ok");
        ASSERT_EQ(target.Control("store 1 6"), "ok");
        Module a = OpenOn(src.sim, 3000);
        Module b = OpenOn(target, 3000);
        const std::vector<uint8_t> before = b.getTemplate(1);
        ASSERT_EQ(src.sim.Control(c.fault), "ok") << c.name;
        try {
            b.mirror(a);
            ADD_FAILURE() << c.name << ": mirrored";
        } catch (const BulkError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.text();
            EXPECT_EQ(e.result().stoppedAt, c.stoppedAt) << c.name;
            EXPECT_NE(e.text().find("Nothing was stored"), std::string::npos) << c.name << ": " << e.text();
        }
        EXPECT_EQ(b.enrolledSlots(), (std::vector<int>{1, 5})) << c.name;
        EXPECT_EQ(b.getTemplate(1), before) << c.name;
        EXPECT_EQ(target.Status("dup_check"), "1") << c.name;
    }
}
