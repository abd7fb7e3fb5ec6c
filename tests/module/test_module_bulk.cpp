// Module backup, restore and diff against quorvane-sim: the checked folder
// format and the rules on a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ModuleKit.h"
#include "ScriptedUi.h"
#include "SimProcess.h"
#include "protocol/Protocol.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted (a staging folder left behind would show).
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

BulkError ThrownBulk(const std::function<void()>& f)
{
    try {
        f();
    } catch (const BulkError& e) {
        return e;
    } catch (const Error& e) {
        ADD_FAILURE() << "a plain Error: " << e.text();
    }
    ADD_FAILURE() << "no BulkError thrown";
    return BulkError(ErrorKind::File, -1, "none", {});
}

// A module with three templates of three fingers, and its backup in dir/lib.
struct Library {
    Library()
    {
        for (const char* psz : {"store 3 1", "store 7 2", "store 40 3"}) EXPECT_EQ(sim.Control(psz), "ok");
    }
    std::string Lib() const { return dir / "lib"; }
    TempDir dir;
    SimProcess sim;
};

TEST(ModuleBulk, BackupRestoreWithVerifyAndDiffRoundTrip)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    {
        Module a = OpenOn(lib.sim, 3000);
        a.setSerialNumber("SN-A");
        std::vector<long long> seen;
        const BulkResult r = a.backup(lib.Lib(), [&](long long done, long long) { seen.push_back(done); });
        EXPECT_EQ(r.count, 3);
        EXPECT_TRUE(r.skipped.empty());
        EXPECT_EQ(r.folder, lib.Lib());
        EXPECT_EQ(seen.back(), 3);
        EXPECT_TRUE(a.diff(lib.Lib()).empty());
    }
    const std::string manifest = ReadText(lib.Lib() + "/manifest.json");
    EXPECT_NE(manifest.find("\"serial\": \"SN-A\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"slot\": 40, \"file\": \"0040.fpt\""), std::string::npos) << manifest;
    EXPECT_EQ(ReadText(lib.Lib() + "/0007.fpt").size(), static_cast<size_t>(std::stoi(lib.sim.Status("template_size"))));

    SimProcess other;
    ASSERT_TRUE(other.Running()) << other.Error();
    Module b = OpenOn(other, 3000);
    ASSERT_EQ(other.Control("store 50 4"), "ok");
    RestoreOptions verify;
    verify.verify = true;
    const BulkResult r = b.restore(lib.Lib(), verify);
    EXPECT_EQ(r.count, 3);
    EXPECT_TRUE(r.mismatched.empty());
    EXPECT_EQ(b.enrolledSlots(), (std::vector<int>{3, 7, 40, 50}));
    EXPECT_EQ(b.getParam(Param::DuplicationCheck), 1u);  // held again after the restore

    b.deleteTemplate(7);
    ASSERT_EQ(other.Control("fault alter 40"), "ok");
    const std::vector<DiffEntry> d = b.diff(lib.Lib());
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].slot, 7);
    EXPECT_EQ(d[0].where, "folder");
    EXPECT_EQ(d[1].slot, 40);
    EXPECT_EQ(d[1].where, "different");
    EXPECT_EQ(d[2].slot, 50);
    EXPECT_EQ(d[2].where, "module");
}

TEST(ModuleBulk, ABackupThatIsNotWholeLeavesTheFolderAsItWas)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    Module m = OpenOn(lib.sim, 3000);
    ASSERT_EQ(m.backup(lib.Lib()).count, 3);
    const std::string before = ReadText(lib.Lib() + "/manifest.json");
    const std::vector<std::string> before_names = Names(lib.Lib());
    ASSERT_EQ(before_names, (std::vector<std::string>{"0003.fpt", "0007.fpt", "0040.fpt", "manifest.json"}));
    ASSERT_EQ(lib.sim.Control("store 9 4"), "ok");

    const struct {
        const char* pszFault;
        ErrorKind kind;
        int nSkipped;
    } cases[] = {
        {"fault load 7 0x1C", ErrorKind::Module, 1},  // refused: named and passed over
        {"fault load 7 silent", ErrorKind::Link, 0},  // no answer: stops
    };
    for (const auto& c : cases) {
        ASSERT_EQ(lib.sim.Control(c.pszFault), "ok");
        const BulkError e = ThrownBulk([&] { m.backup(lib.Lib()); });
        EXPECT_EQ(e.kind(), c.kind) << c.pszFault << ": " << e.text();
        ASSERT_EQ(static_cast<int>(e.result().skipped.size()), c.nSkipped) << c.pszFault;
        if (c.nSkipped) {
            EXPECT_EQ(e.result().skipped[0].slot, 7);
            EXPECT_EQ(e.result().skipped[0].reason, "Memory Error");
            EXPECT_EQ(e.code(), RES_MEMORY_ERROR);
        }
        EXPECT_EQ(ReadText(lib.Lib() + "/manifest.json"), before) << c.pszFault;
        EXPECT_EQ(Names(lib.Lib()), before_names) << c.pszFault;
        ASSERT_EQ(lib.sim.Control("fault clear"), "ok");
    }
    // Stopped between slots: the same.
    int nAsked = 0;
    m.setStopCheck([&] { return ++nAsked > 2; });
    EXPECT_EQ(ThrownBulk([&] { m.backup(lib.Lib()); }).kind(), ErrorKind::Cancelled);
    EXPECT_EQ(ReadText(lib.Lib() + "/manifest.json"), before);
    EXPECT_EQ(Names(lib.Lib()), before_names);
    m.setStopCheck({});
    // And a whole one replaces it.
    EXPECT_EQ(m.backup(lib.Lib()).count, 4);
    EXPECT_NE(ReadText(lib.Lib() + "/manifest.json"), before);
}

// A re-backup clears away only the template files a backup of ours wrote
// there; whatever else an old manifest names is the user's, or the new
// backup's own manifest.
TEST(ModuleBulk, ARebackupRemovesOnlyTheTemplateFilesItWrote)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    ASSERT_EQ(::mkdir(lib.Lib().c_str(), 0700), 0);
    const std::string sha(64, 'a');
    {
        std::ofstream(lib.Lib() + "/manifest.json")
            << "{\"capacity\": 3000, \"template_size\": 0, \"templates\": [\n"
               "  {\"slot\": 1, \"file\": \"manifest.json\", \"size\": 10, \"sha256\": \"" << sha << "\"},\n"
               "  {\"slot\": 2, \"file\": \"notes.txt\", \"size\": 8, \"sha256\": \"" << sha << "\"}]}\n";
        std::ofstream(lib.Lib() + "/notes.txt") << "keep me\n";
    }
    Module m = OpenOn(lib.sim, 3000);
    ASSERT_EQ(m.backup(lib.Lib()).count, 3);
    EXPECT_EQ(Names(lib.Lib()),
              (std::vector<std::string>{"0003.fpt", "0007.fpt", "0040.fpt", "manifest.json", "notes.txt"}));
    EXPECT_EQ(ReadText(lib.Lib() + "/notes.txt"), "keep me\n");
    EXPECT_NE(ReadText(lib.Lib() + "/manifest.json").find("\"slot\": 40, \"file\": \"0040.fpt\""), std::string::npos);

    // A template deleted since goes from the folder with the next backup.
    m.deleteTemplate(7);
    ASSERT_EQ(m.backup(lib.Lib()).count, 2);
    EXPECT_EQ(Names(lib.Lib()), (std::vector<std::string>{"0003.fpt", "0040.fpt", "manifest.json", "notes.txt"}));

    // Restored by the manifest, into its slots, not by position.
    m.deleteAll();
    EXPECT_EQ(m.restore(lib.Lib()).slots, (std::vector<int>{3, 40}));
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{3, 40}));
}

// A folder without a manifest fills slots 1, 2, ... in the order of its
// names: what finds no slot is named, and the restore is no success.
TEST(ModuleBulk, APositionalRestorePastTheCapacityNamesTheFilesLeftOut)
{
    SimProcess sim({"--capacity", "500"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(sim.Control("store 1 1"), "ok");
    TempDir dir;
    Module m = OpenOn(sim, 500);
    ASSERT_EQ(m.backup(dir / "one").count, 1);
    const std::vector<uint8_t> templ = ReadFileBytes(dir / "one/0001.fpt");
    const std::string many = dir / "many";
    ASSERT_EQ(::mkdir(many.c_str(), 0700), 0);
    for (int slot = 1; slot <= 502; ++slot) {
        char name[16];
        std::snprintf(name, sizeof name, "/%04d.fpt", slot);
        WriteFileBytes(many + name, templ);
    }
    m.deleteAll();

    const BulkError e = ThrownBulk([&] { m.restore(many); });
    EXPECT_EQ(e.kind(), ErrorKind::File) << e.text();
    EXPECT_EQ(e.result().count, 500);
    ASSERT_EQ(e.result().skipped.size(), 2u) << e.text();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(e.result().skipped[i].file, i ? "0502.fpt" : "0501.fpt");
        EXPECT_EQ(e.result().skipped[i].reason, "beyond the capacity of 500");
    }
    EXPECT_NE(e.text().find("Not Restored: 0502.fpt: beyond the capacity of 500"), std::string::npos) << e.text();
    EXPECT_EQ(m.templateCount(), 500);
    EXPECT_EQ(m.getParam(Param::DuplicationCheck), 1u);
}

TEST(ModuleBulk, RestoreChecksEveryFileAndTheModule)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    {
        Module m = OpenOn(lib.sim, 3000);
        ASSERT_EQ(m.backup(lib.Lib()).count, 3);
        m.deleteAll();
        // A damaged file is named; the others are restored.
        {
            std::fstream f(lib.Lib() + "/0007.fpt", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(5);
            f.put('\x5A');
        }
        const BulkError e = ThrownBulk([&] { m.restore(lib.Lib()); });
        EXPECT_EQ(e.kind(), ErrorKind::File) << e.text();
        EXPECT_EQ(e.result().count, 2);
        ASSERT_EQ(e.result().skipped.size(), 1u);
        EXPECT_EQ(e.result().skipped[0].file, "0007.fpt");
        EXPECT_EQ(e.result().skipped[0].reason, "damaged: its SHA-256 is not the manifest's");
        EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{3, 40}));
        // A module that stops answering stops the restore, naming where.
        m.deleteAll();
        ASSERT_EQ(lib.sim.Control("fault store 40 silent"), "ok");
        const BulkError link = ThrownBulk([&] { m.restore(lib.Lib()); });
        EXPECT_EQ(link.kind(), ErrorKind::Link);
        EXPECT_NE(link.text().find("Stopped at 0040.fpt (template 40)"), std::string::npos) << link.text();
    }
    // A module of another capacity is refused unless forced.
    SimProcess small({"--capacity", "500"});
    ASSERT_TRUE(small.Running()) << small.Error();
    Module m = OpenOn(small, 500);
    std::remove((lib.Lib() + "/0007.fpt").c_str());
    try {
        m.restore(lib.Lib());
        ADD_FAILURE() << "restored into a module of another capacity";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::BadInput);
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.text(), "the module's capacity is not the backup's (3000); nothing restored");
    }
    EXPECT_EQ(m.templateCount(), 0);
    RestoreOptions force;
    force.force = true;
    // Forced, the missing file is still named.
    const BulkError e = ThrownBulk([&] { m.restore(lib.Lib(), force); });
    EXPECT_EQ(e.result().count, 2);
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{3, 40}));
}

// A backslash is part of a file's name here, not a separator: the name the
// restore gives back is the name in the folder.
TEST(ModuleBulk, RestoreNamesAFileByItsWholeName)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    TempDir dir;
    WriteFileBytes(dir / "a\\b.fpt", std::vector<uint8_t>(TEMPLATE_BUFFER_SIZE + 1, 0x55));
    Module m = OpenOn(sim, 3000);
    const BulkError e = ThrownBulk([&] { m.restore(dir.Path()); });
    ASSERT_EQ(e.result().skipped.size(), 1u);
    EXPECT_EQ(e.result().skipped[0].file, "a\\b.fpt");
    EXPECT_EQ(e.result().skipped[0].reason, "too large (2049 bytes, at most 2048)");
}

TEST(ModuleBulk, ResultsNameTheSlotsAndWhereARunStopped)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    Module a = OpenOn(lib.sim, 3000);
    // Missing folders are made, each for its owner only: templates are biometric data.
    const std::string lib_in_new = lib.dir / "new/lib";
    const BulkResult saved = a.backup(lib_in_new);
    EXPECT_EQ(saved.slots, (std::vector<int>{3, 7, 40}));
    for (const std::string& path : {lib.dir / "new", lib_in_new}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    }

    SimProcess other;
    ASSERT_TRUE(other.Running()) << other.Error();
    Module b = OpenOn(other, 3000);
    RestoreOptions verify;
    verify.verify = true;
    const BulkResult restored = b.restore(lib_in_new, verify);
    EXPECT_EQ(restored.slots, (std::vector<int>{3, 7, 40}));
    EXPECT_EQ(restored.verified, 3);
    EXPECT_EQ(restored.stoppedAt, 0);

    // No answer: the slot it stopped at, and what was read before it.
    ASSERT_EQ(lib.sim.Control("fault load 7 silent"), "ok");
    const BulkError e = ThrownBulk([&] { a.backup(lib.Lib()); });
    EXPECT_EQ(e.kind(), ErrorKind::Link);
    EXPECT_EQ(e.result().stoppedAt, 7);
    EXPECT_EQ(e.result().slots, std::vector<int>{3});
    EXPECT_EQ(e.result().count, 0);
}

TEST(ModuleBulk, CompareCountsTheSameAndKeepsTheDifferencesOnAFailure)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    Module m = OpenOn(lib.sim, 3000);
    ASSERT_EQ(m.backup(lib.Lib()).count, 3);
    m.deleteTemplate(3);
    ASSERT_EQ(lib.sim.Control("store 9 4"), "ok");
    ASSERT_EQ(lib.sim.Control("fault alter 40"), "ok");
    auto where = [](const std::vector<DiffEntry>& list) {
        std::vector<std::string> out;
        for (const DiffEntry& d : list) out.push_back(std::to_string(d.slot) + " " + d.where + " " + d.file);
        return out;
    };
    const BulkResult r = m.compare(lib.Lib());
    EXPECT_EQ(r.same, 1);
    EXPECT_EQ(where(r.differences),
              (std::vector<std::string>{"3 folder 0003.fpt", "9 module ", "40 different 0040.fpt"}));

    // A slot the module will not give is named, and what was found stays with the error.
    ASSERT_EQ(lib.sim.Control("fault clear"), "ok");
    for (const bool bDiff : {false, true}) {
        ASSERT_EQ(lib.sim.Control("fault load 7 0x1C"), "ok");
        const BulkError e = ThrownBulk([&] {
            if (bDiff) m.diff(lib.Lib());
            else m.compare(lib.Lib());
        });
        EXPECT_EQ(e.kind(), ErrorKind::Module) << e.text();
        EXPECT_EQ(e.code(), RES_MEMORY_ERROR);
        ASSERT_EQ(e.result().skipped.size(), 1u);
        EXPECT_EQ(e.result().skipped[0].slot, 7);
        EXPECT_EQ(e.result().same, 1);
        EXPECT_EQ(where(e.result().differences), (std::vector<std::string>{"3 folder 0003.fpt", "9 module "}));
    }
}

// A progress callback that throws, even on the last call, leaves the folder
// as it was: nothing is replaced after it, and no staging folder is left.
TEST(ModuleBulk, ABackupWhoseProgressCallbackThrowsReplacesNothing)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    Module m = OpenOn(lib.sim, 3000);
    ASSERT_EQ(m.backup(lib.Lib()).count, 3);
    const std::string before = ReadText(lib.Lib() + "/manifest.json");
    const std::vector<std::string> names = Names(lib.Lib());
    ASSERT_EQ(lib.sim.Control("store 9 4"), "ok");
    struct Stop {};
    for (const bool bLast : {false, true}) {
        EXPECT_THROW(m.backup(lib.Lib(),
                              [&](long long done, long long total) {
                                  if (!bLast || done == total) throw Stop{};
                              }),
                     Stop);
        EXPECT_EQ(ReadText(lib.Lib() + "/manifest.json"), before) << bLast;
        EXPECT_EQ(Names(lib.Lib()), names) << bLast;
    }
    // A failed backup into a folder it made takes that folder away again.
    const std::string fresh = lib.dir / "new/lib";
    EXPECT_THROW(m.backup(fresh, [](long long, long long) { throw Stop{}; }), Stop);
    EXPECT_FALSE(std::filesystem::exists(lib.dir / "new"));
    ASSERT_EQ(lib.sim.Control("fault load 7 0x1C"), "ok");
    const BulkError e = ThrownBulk([&] { m.backup(fresh); });
    EXPECT_FALSE(std::filesystem::exists(lib.dir / "new"));
    EXPECT_NE(e.text().find("nothing was saved, and "), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find("left as it was"), std::string::npos) << e.text();
}

// diff claims equal only what a restore would store: the same files, the
// same refusals, the same slots.
TEST(ModuleBulk, DiffTakesTheFilesAsRestoreDoes)
{
    Library lib;
    ASSERT_TRUE(lib.sim.Running()) << lib.sim.Error();
    Module m = OpenOn(lib.sim, 3000);
    ASSERT_EQ(m.backup(lib.Lib()).count, 3);
    std::map<std::string, std::string> pristine;
    for (const std::string& n : Names(lib.Lib())) pristine[n] = ReadText(lib.Lib() + "/" + n);
    const std::string t3 = pristine["0003.fpt"], t7 = pristine["0007.fpt"], t40 = pristine["0040.fpt"];

    // The module a positional restore of three files leaves: slots 1, 2 and 3.
    SimProcess plainSim;
    ASSERT_TRUE(plainSim.Running()) << plainSim.Error();
    Module plain = OpenOn(plainSim, 3000);
    {
        const std::string f = lib.dir / "seed";
        std::filesystem::create_directory(f);
        std::ofstream(f + "/a.fpt", std::ios::binary) << t3;
        std::ofstream(f + "/b.fpt", std::ios::binary) << t7;
        std::ofstream(f + "/c.fpt", std::ios::binary) << t40;
        ASSERT_EQ(plain.restore(f).slots, (std::vector<int>{1, 2, 3}));
    }

    const std::string folder = lib.dir / "case";
    const std::string other = lib.dir / "case-other";  // a sibling whose name starts with the folder's
    auto write = [](const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
    const struct {
        const char* what;
        bool bPlain;  // against the positional module, without the manifest
        std::function<void()> make;
        std::string refusal;     // the reason diff and restore give for 0007.fpt, or ""
        std::string difference;  // "slot where", or ""
    } cases[] = {
        {"a backup as written", false, [] {}, "", ""},
        {"a link out of the folder", false,
         [&] {
             write(other + "/0007.fpt", t7);
             std::filesystem::remove(folder + "/0007.fpt");
             std::filesystem::create_symlink(other + "/0007.fpt", folder + "/0007.fpt");
         },
         "a link that leads outside the folder", ""},
        {"a relative link to a sibling folder of a like name", false,
         [&] {
             write(other + "/0007.fpt", t7);
             std::filesystem::remove(folder + "/0007.fpt");
             std::filesystem::create_symlink("../case-other/0007.fpt", folder + "/0007.fpt");
         },
         "a link that leads outside the folder", ""},
        {"a link inside the folder", false,
         [&] {
             std::filesystem::create_directory(folder + "/real");
             std::filesystem::rename(folder + "/0007.fpt", folder + "/real/0007.fpt");
             std::filesystem::create_symlink("real/0007.fpt", folder + "/0007.fpt");
         },
         "", ""},
        {"a link inside the folder through a linked subfolder", false,
         [&] {
             std::filesystem::create_directory(folder + "/real");
             std::filesystem::rename(folder + "/0007.fpt", folder + "/real/0007.fpt");
             std::filesystem::create_directory_symlink("real", folder + "/sub");
             std::filesystem::create_symlink("sub/0007.fpt", folder + "/0007.fpt");
         },
         "a link that leads through another link", ""},
        {"a SHA-256 that is not the manifest's", false,
         [&] {
             std::string b = t7;
             b[b.size() / 2] ^= 1;
             write(folder + "/0007.fpt", b);
         },
         "damaged: its SHA-256 is not the manifest's", ""},
        {"a file cut short, with a manifest", false, [&] { write(folder + "/0007.fpt", t7.substr(0, 100)); },
         "damaged: its SHA-256 is not the manifest's", ""},
        {"names restore takes by position", true,
         [&] {
             std::filesystem::remove(folder + "/manifest.json");
             std::filesystem::rename(folder + "/0007.fpt", folder + "/0005.FPT");
             std::filesystem::rename(folder + "/0040.fpt", folder + "/7.fpt");
         },
         "", ""},
        {"a file cut short, by position", true,
         [&] {
             std::filesystem::remove(folder + "/manifest.json");
             write(folder + "/0007.fpt", t7.substr(0, 100));
         },
         "", "2 different"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(other);
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(other);
        for (const auto& f : pristine) write(folder + "/" + f.first, f.second);
        c.make();
        Module& target = c.bPlain ? plain : m;
        std::vector<std::string> differences;
        std::vector<Skipped> skipped;
        try {
            const BulkResult r = target.compare(folder);
            for (const DiffEntry& d : r.differences) differences.push_back(std::to_string(d.slot) + " " + d.where);
        } catch (const BulkError& e) {
            for (const DiffEntry& d : e.result().differences)
                differences.push_back(std::to_string(d.slot) + " " + d.where);
            skipped = e.result().skipped;
            EXPECT_EQ(e.kind(), ErrorKind::File) << c.what << ": " << e.text();
        }
        EXPECT_EQ(differences, c.difference.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.difference})
            << c.what;
        if (c.refusal.empty()) {
            EXPECT_TRUE(skipped.empty()) << c.what << ": " << (skipped.empty() ? "" : skipped[0].reason);
            continue;
        }
        ASSERT_EQ(skipped.size(), 1u) << c.what;
        EXPECT_EQ(skipped[0].file, "0007.fpt") << c.what;
        EXPECT_EQ(skipped[0].reason, c.refusal) << c.what;
        // and a restore refuses the file with the same words
        SimProcess fresh;
        ASSERT_TRUE(fresh.Running()) << fresh.Error();
        Module f = OpenOn(fresh, 3000);
        const BulkError e = ThrownBulk([&] { f.restore(folder); });
        ASSERT_EQ(e.result().skipped.size(), 1u) << c.what;
        EXPECT_EQ(e.result().skipped[0].reason, c.refusal) << c.what;
        EXPECT_EQ(f.enrolledSlots(), (std::vector<int>{3, 40})) << c.what;
    }
}

}  // namespace
