// backup, restore and diff: a module's template store and a folder, run by
// the library's Module; the lines, JSON and exit statuses are the CLI's own.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <quorvane/Files.h>
#include <quorvane/Texts.h>

#include "Cli.h"
#include "CliPlatform.h"

namespace {

// Ctrl-C or SIGTERM, not the module: a wait they cut short reads as a link failure.
bool StoppedByOperator(const quorvane::Error& e)
{
    // A cancelled operation counts by its kind alone; a link failure counts only once an interrupt
    // has been recorded, so a link that fails by itself is still reported as a failure.
    return e.kind() == quorvane::ErrorKind::Cancelled ||
           (e.kind() == quorvane::ErrorKind::Link && InterruptCount() > 0);
}

// Text without a newline comes back whole, since find then gives npos and substr runs to the end.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Takes a steady_clock point, so a change of the system's time during a long transfer cannot
// distort the figure.
int MsSince(std::chrono::steady_clock::time_point t)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// What --replace left alone and took away, after the restore's own lines.
std::string ReplacedText(bool bReplace, const quorvane::BulkResult& res)
{
    if (!bReplace) return {};
    // With --replace both counts are shown even when zero. With same = 3 and slots 7 and 9
    // removed, the text reads 3 unchanged and 2 removed, then 7 and 9 on lines of their own.
    std::string s = quorvane::format("\r\nUnchanged : %d templates\r\nRemoved : %d templates", res.same,
                                     static_cast<int>(res.removed.size()));
    for (int nSlot : res.removed) s += quorvane::format("\r\n  %d", nSlot);
    return s;
}

}  // namespace

// Moves the report into m_json, then lets ExitOf turn its status into the exit status that Emit
// gets. Callers must have filled r completely, and added keys of their own to m_json, before
// calling this.
int Cli::BulkFinish(const CliReport& r, const std::string& strText, bool bMismatched)
{
    auto list = [](const std::vector<quorvane::Skipped>& skips) {
        std::vector<JsonObject> items;
        for (const quorvane::Skipped& k : skips) {
            JsonObject o;
            // Slot 0 stands for an entry without a slot, so the key is left out and the file name,
            // if there is one, identifies the entry.
            if (k.slot) o.Add("slot", k.slot);
            if (!k.file.empty()) o.Add("file", k.file);
            o.Add("reason", k.reason);
            items.push_back(o);
        }
        return items;
    };
    for (const auto& v : r.values) m_json.Add(v.first, v.second);
    for (const auto& t : r.texts) m_json.Add(t.first, t.second);
    // The folder the operator named, not where a backup was staged.
    if (!m_strFolder.empty()) m_json.Add("folder", m_strFolder);
    if (!r.anIds.empty()) m_json.Add("ids", r.anIds);
    m_json.Add("skipped", list(r.skipped));
    // Backup and Diff pass false, so their JSON has no such key; a verifying restore gets it even
    // when the list is empty.
    if (bMismatched) m_json.Add("mismatched", list(r.mismatched));
    if (r.status == Outcome::Canceled) m_json.Add("canceled", true);
    const int nExit = ExitOf(r);
    return Emit(nExit == EXIT_OK, r.status == Outcome::Success ? 0 : r.nResult, strText, nExit);
}

// Creates the folder before connecting, so a path that cannot be made is refused without opening
// the link. From then on each way out that is not a success calls removeMade, to undo the folders
// created here.
int Cli::Backup(const std::string& strFolder)
{
    // The folders this backup makes; a backup that fails leaves none of them.
    std::vector<std::filesystem::path> made;
    {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(strFolder, ec).lexically_normal();
        // A path ending in a separator, such as x/a/, has no file name; its parent is x/a, the
        // folder that is meant.
        if (!p.has_filename()) p = p.parent_path();
        // Climbs from DIR to the nearest folder that exists, noting the missing ones deepest
        // first. With only x present, x/a/b gives x/a/b, then x/a. This has to run before
        // makeBackupFolder, after which nothing would be missing.
        while (!p.empty() && !std::filesystem::exists(p, ec) && !ec) {
            made.push_back(p);
            // A root is its own parent, so without this stop a root that does not exist would keep
            // the loop going forever.
            if (p == p.parent_path()) break;
            p = p.parent_path();
        }
    }
    // Relies on the deepest-first order of made: a parent can be removed only after its child is
    // gone. Errors go to ec and are ignored, so a folder that has gained other content stays.
    auto removeMade = [&made] {
        std::error_code ec;
        for (const auto& p : made) std::filesystem::remove(p, ec);  // only while empty
    };
    try {
        quorvane::makeBackupFolder(strFolder);
    } catch (const quorvane::Error& e) {
        m_out.Err(quorvane::format("quorvane-cli: cannot create %s: %s", strFolder.c_str(), e.text().c_str()));
        return EXIT_USAGE;
    }
    // The backup already there: what DIR keeps when the new one does not go in.
    bool bOld = false;
    quorvane::BackupManifest old;
    try {
        // bOld only selects the wording of the message after a failed backup; it does not change
        // what is written.
        bOld = quorvane::readBackupManifest(strFolder, old);
    } catch (const quorvane::Error&) {
        // One it cannot read is not a backup to keep.
    }
    // A nonzero value is already the exit status, so it is passed on once the new folders are
    // gone.
    if (int n = Connect()) {
        removeMade();
        return n;
    }
    quorvane::Module& mod = Mod();

    m_strFolder = strFolder;
    CliReport r;
    r.strFlow = "up_multi_template";
    r.status = Outcome::Success;
    quorvane::BulkResult res;
    std::string strFailure;
    const auto tStart = std::chrono::steady_clock::now();
    try {
        res = mod.backup(strFolder);
    } catch (const quorvane::BulkError& e) {
        // The error carries what was done before the stop, so the counts, ids and skipped entries
        // below still describe the partial run.
        res = e.result();
        r.status = Outcome::Failed;
        r.nResult = e.code();
        // Tested before stoppedAt, so an interrupt in the middle of a slot is reported as canceled
        // with result 0, not as a stop at that slot.
        if (StoppedByOperator(e)) {
            r.status = Outcome::Canceled;
            r.nResult = 0;
        } else if (res.stoppedAt) {
            strFailure = quorvane::stoppedAtText(res.stoppedAt, e.code());
            r.Set("stopped_at", res.stoppedAt);
        } else if (e.kind() == quorvane::ErrorKind::File) {
            // A file error is no answer from the module, so its text is shown and the result code
            // is set back to 0.
            strFailure = "\r\n" + FirstLine(e.text());
            r.nResult = 0;
        }
    } catch (const quorvane::Error& e) {
        if (e.kind() == quorvane::ErrorKind::File) {
            // DIR holds what it held: the new backup could not be staged or moved in.
            std::string strWhy = e.text();
            // Joins a text of several lines into one, so that the message stays on a single line
            // of stderr.
            std::replace(strWhy.begin(), strWhy.end(), '\n', ';');
            m_out.Err("quorvane-cli: " + strWhy);
            removeMade();
            return Emit(false, 0, "", EXIT_FAILED);
        }
        r.status = Outcome::Failed;
        r.nResult = e.code();
        strFailure = "\r\n" + quorvane::resultText(e.code());
    }
    const int nMs = MsSince(tStart);
    r.skipped = res.skipped;
    // Write failures are recognised by how the reason begins: rfind with position 0 matches only a
    // prefix. The text must stay in step with the library's wording, or the count silently drops
    // to zero.
    int nWriteFailures = 0;
    for (const quorvane::Skipped& k : r.skipped)
        if (k.reason.rfind("cannot write ", 0) == 0) ++nWriteFailures;
    if (nWriteFailures) r.Set("write_failures", nWriteFailures);
    const int nSaved = static_cast<int>(res.slots.size());
    r.Set("count", nSaved);
    r.Set("total_ms", nMs);
    r.anIds = res.slots;
    std::string strText = quorvane::backupCountText(nSaved, std::chrono::milliseconds(nMs)) + strFailure +
                          quorvane::skippedText("Not Saved", r.skipped);
    // DIR is the first path tested for made, so a non-empty made means DIR itself was missing
    // before this run, and an empty one that it was already there. The two messages depend on
    // that.
    if (r.status != Outcome::Success) {
        removeMade();
        if (!made.empty())
            m_out.Err(quorvane::format("quorvane-cli: the backup is not whole; nothing was saved, and %s, made for it, "
                                       "is removed",
                                       strFolder.c_str()));
        else
            m_out.Err(quorvane::format("quorvane-cli: the backup is not whole; %s is left as it was (%s)", strFolder.c_str(),
                             bOld ? "the previous backup is kept" : "nothing was added to it"));
        // A backup that is not whole must not end with status 0, so a zero from BulkFinish is
        // replaced by EXIT_FAILED.
        const int nExit = BulkFinish(r, strText, false);
        return nExit ? nExit : EXIT_FAILED;
    }
    // Added only on success, because after a failure DIR holds no manifest from this run.
    m_json.Add("manifest", strFolder + "/" + quorvane::manifestFileName());
    strText += quorvane::savedToText(res.count, res.folder);
    return BulkFinish(r, strText, false);
}

// A folder without a manifest is no error: the result is 0 and *pbManifest is false. On a nonzero
// return *pbManifest may not have been written, so callers set it beforehand.
int Cli::ReadBackupFolder(const std::string& strFolder, quorvane::BackupManifest& m, bool* pbManifest)
{
    if (!quorvane::isFolder(strFolder)) {
        m_out.Err(quorvane::format("quorvane-cli: %s is not a folder", strFolder.c_str()));
        return EXIT_USAGE;
    }
    try {
        *pbManifest = quorvane::readBackupManifest(strFolder, m);
    } catch (const quorvane::Error& e) {
        m_out.Err(quorvane::format("quorvane-cli: %s/%s: %s", strFolder.c_str(), quorvane::manifestFileName(), e.text().c_str()));
        return EXIT_USAGE;
    }
    return 0;
}

int Cli::Restore(const std::vector<std::string>& a)
{
    std::string strFolder;
    bool bVerify = false, bForce = false, bReplace = false;
    const char* pszUsage = "restore DIR [--verify] [--force] [--replace]";
    // Flags may stand before or after DIR. The first argument that is not one of them becomes the
    // folder, and a second one ends in the usage text.
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--verify") bVerify = true;
        else if (a[i] == "--force") bForce = true;
        else if (a[i] == "--replace") bReplace = true;
        else if (strFolder.empty()) strFolder = a[i];
        else return Usage(pszUsage);
    }
    if (strFolder.empty()) return Usage(pszUsage);
    // A replacing restore reads every slot it stores back.
    if (bReplace) bVerify = true;
    quorvane::BackupManifest m;
    bool bManifest = false;
    if (int n = ReadBackupFolder(strFolder, m, &bManifest)) return n;
    // Stays 0 without a manifest, so the capacity check below then lets the folder through. With a
    // capacity of 1000, a manifest naming slot 1200 is refused before the link is opened.
    int nHighest = 0;
    if (bManifest)
        for (const quorvane::BackupFile& e : m.files) nHighest = std::max(nHighest, e.slot);
    if (nHighest > m_opt.nCapacity) {
        m_out.Err(quorvane::format("quorvane-cli: %s/%s: slot %d is beyond the capacity of %d; nothing restored",
                         strFolder.c_str(), quorvane::manifestFileName(), nHighest, m_opt.nCapacity));
        return EXIT_USAGE;
    }
    if (int n = Connect()) return n;
    quorvane::Module& mod = Mod();

    quorvane::RestoreOptions o;
    o.verify = bVerify;
    o.force = bForce;
    o.replace = bReplace;
    CliReport r;
    r.strFlow = "down_multi_template";
    r.status = Outcome::Success;
    // The folder travels in the report's texts here, as m_strFolder is set only by Backup.
    r.SetText("folder", strFolder);
    quorvane::BulkResult res;
    std::string strFailure;
    // Cleared only when the restore ended before storing anything; the time, counts and lists are
    // then left out of the output.
    bool bRan = true;
    const auto tStart = std::chrono::steady_clock::now();
    try {
        res = mod.restore(strFolder, o);
    } catch (const quorvane::BulkError& e) {
        res = e.result();
        r.status = Outcome::Failed;
        r.nResult = e.code();
        // Comes before the stoppedAt case, so an interrupted restore gives neither a stop text nor
        // the advice about a slot in use.
        if (StoppedByOperator(e)) {
            r.status = Outcome::Canceled;
            r.nResult = 0;
        } else if (res.stoppedAt) {
            // "Stopped at FILE (template N)", then the module's or the link's word.
            strFailure = "\r\n" + FirstLine(e.text()) + "\r\n" + quorvane::resultText(e.code());
            r.Set("stopped_at", res.stoppedAt);
            if (e.code() == quorvane::result::TemplateExists)
                m_out.Err(quorvane::format("quorvane-cli: slot %d is in use: delete it first (delete %d, or delete "
                                           "--all), or restore with --replace to make the module hold exactly the backup",
                                           res.stoppedAt, res.stoppedAt));
        }
        const std::string strNotBack = "The duplication check could not be set back to ";
        const size_t nAt = e.text().find(strNotBack);
        if (nAt != std::string::npos) {
            // Takes the single character after the phrase as the old setting: a text ending in
            // "set back to 1" yields the command "param set duplication-check 1". This runs for a
            // canceled restore too, since the check may have been left off either way.
            const std::string strValue = e.text().substr(nAt + strNotBack.size(), 1);
            m_out.Err("quorvane-cli: the module's duplication check is left off; set it back with: quorvane-cli "
                      "param set duplication-check " + strValue);
        }
    } catch (const quorvane::Error& e) {
        const std::string& strWhy = e.text();
        // These refusals are told apart by the start of the library's text, so a change of wording
        // there would lose the --force hint and the usage status.
        const bool bMismatch = strWhy.rfind("the module's capacity is not", 0) == 0 ||
                               strWhy.rfind("the module refuses templates of", 0) == 0;
        if (e.kind() == quorvane::ErrorKind::Link) return Emit(false, e.code(), quorvane::resultText(e.code()), EXIT_LINK);
        if (bMismatch) {
            // Refused before anything was stored.
            m_out.Err("quorvane-cli: " + strWhy + " (--force restores anyway)");
            return Emit(false, 0, "", EXIT_USAGE);
        }
        if (strWhy.rfind("the module has no slot ", 0) == 0 || e.kind() == quorvane::ErrorKind::BadInput) {
            m_out.Err("quorvane-cli: " + strWhy);
            return Emit(false, e.code(), "", EXIT_USAGE);
        }
        // The duplication check would not go off: nothing was stored.
        r.status = Outcome::Failed;
        r.nResult = e.code();
        bRan = false;
    }
    if (bManifest) m_json.Add("manifest", strFolder + "/" + quorvane::manifestFileName());
    // Only the module's result text is shown, as there are no figures to report.
    if (!bRan) return BulkFinish(r, quorvane::resultText(r.nResult), bVerify);
    const int nMs = MsSince(tStart);
    // BulkFinish adds values to the JSON in the order they are held, so the list is rebuilt with
    // verified in front: a lone stopped_at of 12 with 11 verified becomes verified 11, stopped_at
    // 12.
    if (res.verified) {
        // First among the figures, as it was counted before any stop.
        CliReport first;
        first.Set("verified", res.verified);
        for (const auto& v : r.values) first.Set(v.first, v.second);
        r.values = first.values;
    }
    r.Set("count", res.count);
    if (bReplace) {
        r.Set("same", res.same);
        r.Set("removed", static_cast<int>(res.removed.size()));
    }
    r.Set("total_ms", nMs);
    r.skipped = res.skipped;
    r.mismatched = res.mismatched;
    const std::string strText = quorvane::totalTimeText(std::chrono::milliseconds(nMs)) + strFailure +
                                quorvane::skippedText("Not Restored", r.skipped) +
                                quorvane::skippedText("Not Verified", r.mismatched) +
                                quorvane::restoredFromText(res.count, res.folder) + ReplacedText(bReplace, res);
    // bVerify is also true for --replace, so the mismatched list appears for that flag as well.
    return BulkFinish(r, strText, bVerify);
}

int Cli::Diff(const std::string& strFolder)
{
    // Refused here, with the CLI's own words, before the module is asked.
    quorvane::BackupManifest m;
    bool bManifest = false;
    if (int n = ReadBackupFolder(strFolder, m, &bManifest)) return n;
    if (int n = Connect()) return n;
    quorvane::Module& mod = Mod();

    CliReport r;
    r.strFlow = "compare";
    r.status = Outcome::Success;
    r.SetText("folder", strFolder);
    quorvane::BulkResult res;
    std::string strText;
    try {
        res = mod.compare(strFolder);
    } catch (const quorvane::BulkError& e) {
        res = e.result();
        r.status = e.kind() == quorvane::ErrorKind::Cancelled ? Outcome::Canceled : Outcome::Failed;
        if (e.kind() == quorvane::ErrorKind::Module) r.nResult = e.code();
        // An interrupted link wait becomes canceled and leaves strText empty, so the summary below
        // is still printed, covering what was compared up to then.
        if (e.kind() == quorvane::ErrorKind::Link && InterruptCount() > 0) r.status = Outcome::Canceled;
        else if (res.stoppedAt) {
            r.nResult = e.code();
            r.Set("stopped_at", res.stoppedAt);
            strText = quorvane::format("Stopped at template %d\r\n", res.stoppedAt) + quorvane::resultText(e.code());
        }
    } catch (const quorvane::Error& e) {
        r.status = Outcome::Failed;
        r.nResult = e.code();
        // A file error is explained by its own text; for other kinds the code is what carries the
        // meaning.
        strText = e.kind() == quorvane::ErrorKind::File ? e.text() : quorvane::resultText(e.code());
    }
    std::vector<int> onModule, onlyFolder, different;
    // The conditional picks one of the three vectors itself, not a copy, so push_back fills the
    // right list. A where value other than "module" or "folder" counts as different.
    for (const quorvane::DiffEntry& d : res.differences)
        (d.where == "module" ? onModule : d.where == "folder" ? onlyFolder : different).push_back(d.slot);
    // Added after a stop as well, so the JSON then lists the differences found before it.
    m_json.Add("only_module", onModule);
    m_json.Add("only_folder", onlyFolder);
    m_json.Add("different", different);
    r.skipped = res.skipped;
    // Text set by an error above takes the place of this summary, and the same count is then left
    // out of the values too.
    if (strText.empty()) {
        r.Set("same", res.same);
        strText = quorvane::format("Same : %d\r\nDifferences : %d", res.same, static_cast<int>(res.differences.size()));
        for (const quorvane::DiffEntry& d : res.differences) {
            const char* pszWhat = d.where == "module"   ? "only on the module"
                                  : d.where == "folder" ? "only in the folder"
                                                        : "different";
            strText += quorvane::format("\r\n  %d : %s", d.slot, pszWhat);
        }
        for (const quorvane::Skipped& k : r.skipped) {
            // A file taken by position has no slot of its own to name.
            if (k.slot) strText += quorvane::format("\r\n  %d : not read (%s)", k.slot, k.reason.c_str());
            else strText += quorvane::format("\r\n  %s : not read (%s)", k.file.c_str(), k.reason.c_str());
        }
        // Differences turn a completed comparison into Failed while nResult stays 0, since the
        // module reported no error. A canceled run keeps its status, and files that were skipped
        // do not by themselves change it here.
        if (r.status == Outcome::Success && !res.differences.empty()) r.status = Outcome::Failed;
    }
    return BulkFinish(r, strText, false);
}
