// Module: backups of the template store in a folder with a checked manifest,
// restores from one, and the comparison of a module with one.
//
// What is done with each slot and each template is the bulk flows' too
// (Ops.h): only the module's RES_TEMPLATE_EMPTY makes a slot empty, a slot it
// refuses is named and passed over, no answer stops the run. The Module's own
// part: a backup is made in a staging folder and moved in only when whole,
// with a checked manifest.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "util/Folders.h"
#include "util/FileAccess.h"
#include "module/Manifest.h"
#include "module/ManifestCheck.h"
#include "module/ModuleImpl.h"
#include "module/Ops.h"
#include "module/TransferProgress.h"
#include "protocol/ResultText.h"
#include "util/Calendar.h"
#include "util/ParseInt.h"

namespace quorvane {

// Carries the result gathered so far along with the error, so whoever catches it can still see
// what was skipped and where the run stopped.
BulkError::BulkError(ErrorKind kind, int code, const std::string& text, BulkResult result)
    : Error(kind, code, text), m_result(std::move(result))
{
}

namespace {

// Each entry starts with a line break, so the list can be appended to any message and an empty
// list adds nothing. File 0007.fpt for slot 7 reads "Not Restored: 0007.fpt (template 7): reason";
// an entry without a file shows the slot number alone.
std::string SkippedLines(const char* pszHead, const std::vector<Skipped>& list)
{
    std::string s;
    for (const Skipped& k : list) {
        s += std::string("\n") + pszHead + " " + (k.file.empty() ? std::to_string(k.slot) : k.file);
        if (!k.file.empty() && k.slot) s += " (template " + std::to_string(k.slot) + ")";
        s += ": " + k.reason;
    }
    return s;
}

void RequireFolder(const std::string& strFolder)
{
    errno = 0;
    if (files::IsFolder(strFolder)) return;
    // A path that names a file leaves errno alone.
    Error e(ErrorKind::File, 0, strFolder + " is not a folder");
    e.setFile(strFolder, errno ? errno : ENOTDIR);
    throw e;
}

// The manifest of a folder; false when there is none.
bool LoadManifest(const std::string& strFolder, Manifest& m)
{
    // A manifest that is there but unusable throws here, so callers see only loaded or absent and
    // cannot take a damaged backup for a plain folder of templates.
    bool bFound = false;
    std::string strError;
    if (!ReadManifest(strFolder, m, &bFound, strError))
        Throw(ErrorKind::File, 0, strFolder + "/" + MANIFEST_NAME + ": " + strError);
    return bFound;
}

using RestoreItem = ops::FolderFile;

// What a backup made before its switch: its staging folder, and the folder
// and parents it created. Undone on any failure, a throwing callback's too.
struct MadeForBackup {
    std::string strStage;
    std::vector<std::string> folders;  // deepest first
    bool bKept = false;
    void Note(const std::string& strFolder)
    {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(strFolder, ec).lexically_normal();
        if (!p.has_filename()) p = p.parent_path();  // a trailing separator
        while (!p.empty() && !std::filesystem::exists(p, ec) && !ec) {
            folders.push_back(p.string());
            if (p == p.parent_path()) break;
            p = p.parent_path();
        }
    }
    void Undo()
    {
        if (!strStage.empty()) files::RemoveFolderAndFiles(strStage);
        strStage.clear();
        std::error_code ec;
        // Only while empty: whatever someone else put there stays.
        for (const std::string& s : folders) std::filesystem::remove(s, ec);
    }
    void Keep() { bKept = true; }
    ~MadeForBackup()
    {
        if (!bKept) Undo();
    }
};

// Moves a staged backup into its folder so that the folder holds one whole
// backup, the old or the new, at every instant: a manifest is only ever
// replaced whole, and no file a manifest in place names is overwritten.
// The old backup's files the new one replaces are first copied to held
// names and the old manifest pointed at those copies; then the new files go
// in, then the new manifest; what only the old backup used goes last.
void SwitchBackup(const std::string& folder, const std::string& strStage, const Manifest& old, const Manifest& m,
                  const std::string& strShown)
{
    auto abandon = [&](const std::string& strWhy, const std::vector<std::string>& held) {
        for (const std::string& strName : held) files::RemoveFile(folder + "/" + strName);
        files::RemoveFolderAndFiles(strStage);
        Throw(ErrorKind::File, 0, strWhy + "\n" + strShown + " keeps its previous backup");
    };
    auto named = [](const Manifest& in, const std::string& strFile) {
        return std::any_of(in.entries.begin(), in.entries.end(),
                           [&](const ManifestEntry& e) { return e.strFile == strFile; });
    };
    ops::BackupStepReached();
    Manifest held = old;
    std::vector<std::string> heldNames;
    std::vector<uint8_t> buf(TEMPLATE_BUFFER_SIZE + 1);
    for (ManifestEntry& e : held.entries) {
        if (!named(m, e.strFile)) continue;
        size_t nRead = 0;
        // A file the old manifest cannot vouch for is no backup to keep.
        if (files::ReadWholeFile(folder + "/" + e.strFile, buf.data(), buf.size(), &nRead, true) !=
                files::FileStatus::Ok ||
            static_cast<long long>(nRead) != e.nSize || Sha256Hex(buf.data(), nRead) != e.strSha256)
            continue;
        const std::string strHeld = ops::HeldFileName(e.nSlot);
        // Never over a file a manifest in place names.
        if (strHeld.empty() || named(m, strHeld) || named(old, strHeld)) continue;
        if (files::WriteWholeFile(folder + "/" + strHeld, buf.data(), nRead, true, files::FileAccess::Private,
                                  files::FileFlush::Later) != files::FileStatus::Ok)
            abandon("cannot keep " + e.strFile + " aside: " + files::LastFileError(), heldNames);
        heldNames.push_back(strHeld);
        e.strFile = strHeld;
        ops::BackupStepReached();
    }
    std::string strError;
    if (!heldNames.empty()) {
        if (!files::FlushFolder(folder)) abandon("cannot flush " + folder + ": " + files::LastFileError(), heldNames);
        if (!WriteManifest(folder, held, strError))
            abandon(std::string(MANIFEST_NAME) + ": " + strError, heldNames);
        ops::BackupStepReached();
    }
    for (const ManifestEntry& e : m.entries) {
        if (const int nError = files::MoveFileOver(strStage + "/" + e.strFile, folder + "/" + e.strFile)) {
            // What moved in so far is named by no manifest in place; the held copies stay with theirs.
            files::RemoveFolderAndFiles(strStage);
            Throw(ErrorKind::File, 0,
                  "cannot move " + e.strFile + " in: " + std::strerror(nError) + "\n" + strShown +
                      " keeps its previous backup");
        }
        ops::BackupStepReached();
    }
    if (const int nError = files::MoveFileOver(strStage + "/" + MANIFEST_NAME, folder + "/" + MANIFEST_NAME)) {
        files::RemoveFolderAndFiles(strStage);
        Throw(ErrorKind::File, 0,
              std::string("cannot move ") + MANIFEST_NAME + " in: " + std::strerror(nError) + "\n" + strShown +
                  " keeps its previous backup");
    }
    ops::BackupStepReached();
    for (const ManifestEntry& e : held.entries) {
        // An old manifest is outside input: only a name a backup of ours
        // gives its slot is ours to remove, never the manifest or a user's file.
        if (!ops::IsOwnBackupFileName(e.strFile, e.nSlot) || named(m, e.strFile)) continue;
        files::RemoveFile(folder + "/" + e.strFile);
        ops::BackupStepReached();
    }
    files::RemoveFolderAndFiles(strStage);
}

const char STAGE_PREFIX[] = ".quorvane-backup-";

bool IsSuffixOfSix(const std::string& s, size_t nFrom)
{
    if (s.size() != nFrom + 6) return false;
    return std::all_of(s.begin() + static_cast<long>(nFrom), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// A held copy's name, or the side name it was being written under.
bool IsHeldName(const std::string& strName)
{
    if (strName.size() < 4 || !std::all_of(strName.begin(), strName.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const std::string strHeld = ops::HeldFileName(std::stoi(strName.substr(0, 4)));
    if (strName.compare(0, strHeld.size(), strHeld) != 0) return false;
    return strName.size() == strHeld.size() || (strName[strHeld.size()] == '.' && IsSuffixOfSix(strName, strHeld.size() + 1));
}

// The names in a folder; a name outside ASCII is none of ours and is left out.
std::vector<std::string> AsciiNames(const std::string& strFolder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(strFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto native = it->path().filename().native();
        if (std::all_of(native.begin(), native.end(), [](auto c) { return c > 0 && c < 0x80; }))
            names.emplace_back(native.begin(), native.end());
    }
    return names;
}

// What a backup killed before its end leaves in the folder: its staging
// folder, and held copies the manifest in place no longer names. Only our
// own names, plain and this user's; a link is never followed.
void SweepLeftovers(const std::string& folder)
{
    Manifest inPlace;
    bool bFound = false;
    std::string strError;
    // A manifest that cannot be read may still name a held copy: keep them all.
    const bool bKnown = ReadManifest(folder, inPlace, &bFound, strError);
    for (const std::string& strName : AsciiNames(folder)) {
        if (std::any_of(inPlace.entries.begin(), inPlace.entries.end(),
                        [&](const ManifestEntry& e) { return e.strFile == strName; }))
            continue;
        const std::string strPath = folder + "/" + strName;
        if (strName.compare(0, sizeof STAGE_PREFIX - 1, STAGE_PREFIX) == 0 &&
            IsSuffixOfSix(strName, sizeof STAGE_PREFIX - 1)) {
            if (!files::IsOwnPlainEntry(strPath, true)) continue;
            // Whatever is not a plain file of ours keeps the folder.
            for (const std::string& strIn : AsciiNames(strPath))
                if (files::IsOwnPlainEntry(strPath + "/" + strIn, false)) files::RemoveFile(strPath + "/" + strIn);
            std::error_code ec;
            std::filesystem::remove(strPath, ec);
        } else if (bKnown && IsHeldName(strName) && files::IsOwnPlainEntry(strPath, false)) {
            files::RemoveFile(strPath);
        }
    }
}

// Asks the module for its slot nHighest (0: nothing to ask): a slot it does
// not have is its refusal, before anything is stored.
void RequireModuleSlot(Module::Impl& d, int nHighest, const char* pszNothing)
{
    if (nHighest <= 0) return;
    int nOccupied = 0;
    const int nResult = ops::SlotStatus(d.comm, nHighest, &nOccupied);
    if (nResult == RES_COMM_FAIL) Module::Impl::Check(nResult);
    if (nResult)
        Throw(ErrorKind::Module, nResult,
              "the module has no slot " + std::to_string(nHighest) + " (" + ResultText(nResult) + "); " + pszNothing);
}

// The duplication check off while a restore stores, and back to what it was
// on every way out: a failure, a stop, a callback that throws.
class DupCheckOff {
public:
    explicit DupCheckOff(Module::Impl& d) : m_d(d)
    {
        bool bMaybeOff = false;
        const int nResult = ops::DuplicationCheckOff(d.comm, &m_dwHeld, &bMaybeOff);
        // Still off from a restore that could not set it back: that one's value.
        if (d.bDupCheckOwed) m_dwHeld = d.dwDupCheckOwed;
        if (bMaybeOff) {
            d.bDupCheckOwed = true;
            d.dwDupCheckOwed = m_dwHeld;
        }
        Module::Impl::Check(nResult);
        m_bOff = true;
    }
    ~DupCheckOff() { Back(); }
    DupCheckOff(const DupCheckOff&) = delete;
    DupCheckOff& operator=(const DupCheckOff&) = delete;

    // 0 once it is back (or never went off), else the failure's code.
    int Back()
    {
        if (!m_bOff) return 0;
        m_bOff = false;
        const int nResult = ops::DuplicationCheckBack(m_d.comm, m_dwHeld);
        m_d.bDupCheckOwed = nResult != 0;
        m_d.dwDupCheckOwed = m_dwHeld;
        return nResult;
    }
    std::string NotBackText() const
    {
        return "\nThe duplication check could not be set back to " + std::to_string(m_dwHeld) +
               "; the module keeps it off until the next operation reaches it";
    }

private:
    Module::Impl& m_d;
    uint32_t m_dwHeld = 0;
    bool m_bOff = false;
};

struct StoreTexts {
    std::string strDone;     // "Restored"
    std::string strFrom;     // " templates from FOLDER"
    std::string strLeftOut;  // why a run that passed something over failed
};

// The stores of a restore or a mirror, each item into its slot. named: every
// slot the source holds, also those passed over; with bReplace the others are
// deleted, and only once everything named is in place, so a run that stops
// part-way has removed nothing the source holds. A slot that already holds
// the same bytes is left alone.
BulkResult StoreItems(Module::Impl& d, const std::vector<RestoreItem>& items, const std::vector<int>& named,
                      bool bReplace, bool bVerify, const ProgressCallback& progress, BulkResult result,
                      const StoreTexts& texts, const std::function<bool()>& otherStop)
{
    std::vector<int> used;
    if (bReplace) {
        bool bListed = false;
        Module::Impl::Check(ops::BackupSlots(d.comm, used, &bListed));
        if (!bListed) {
            std::vector<int> all;
            all.swap(used);
            for (int nSlot : all) {
                int nOccupied = 0;
                const int nResult = ops::SlotStatus(d.comm, nSlot, &nOccupied);
                if (nResult == RES_COMM_FAIL) Module::Impl::Check(nResult);
                if (nResult == 0 && nOccupied) used.push_back(nSlot);
            }
        }
    }
    std::vector<int> extras;
    for (int nSlot : used)
        if (std::find(named.begin(), named.end(), nSlot) == named.end()) extras.push_back(nSlot);

    DupCheckOff check(d);
    auto fail = [&](ErrorKind kind, int nCode, const std::string& strWhy) {
        const std::string strBack = check.Back() ? check.NotBackText() : "";
        throw BulkError(kind, nCode,
                        strWhy + "\n" + texts.strDone + " " + std::to_string(result.count) + texts.strFrom +
                            SkippedLines("Not Restored:", result.skipped) +
                            SkippedLines("Not Verified:", result.mismatched) + strBack,
                        result);
    };
    auto stopped = [&] { return d.bCancel || (d.stopCheck && d.stopCheck()) || (otherStop && otherStop()); };

    const long long nStores = static_cast<long long>(items.size());
    const long long nTotal = nStores + static_cast<long long>(extras.size());
    // Each file counts as the files' average: a store, and with verify a read back.
    long long nSizeEach = 0, nWireEach = 0;
    if (nStores) {
        long long nSum = 0;
        for (const RestoreItem& item : items) nSum += static_cast<long long>(item.bytes.size());
        nSizeEach = nSum / nStores;
        nWireEach = TemplateWireBytes(nSizeEach, true) + COMMAND_WIRE_BYTES;
        if (bVerify) nWireEach += COMMAND_WIRE_BYTES + TemplateWireBytes(nSizeEach, false);
    }
    auto report = [&](long long nDone) {
        if (progress) progress(nDone, nTotal);
        const long long nStored = std::min(nDone, nStores);
        d.ReportBulk(ProgressKind::Restore, nDone, nTotal, nStored * nSizeEach, nStores * nSizeEach,
                     nStored * nWireEach, (nStores - nStored) * nWireEach);
    };
    auto checkStop = [&] {
        if (stopped()) {
            d.bCancel = false;
            fail(ErrorKind::Cancelled, 0, "Operation canceled");
        }
    };
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < items.size(); ++i) {
        report(static_cast<long long>(i));
        checkStop();
        const RestoreItem& item = items[i];
        const int nTarget = item.nSlot;
        const std::string strWhat = item.strFile.empty()
                                        ? "template " + std::to_string(nTarget)
                                        : item.strFile + " (template " + std::to_string(nTarget) + ")";
        bool bUsed = std::find(used.begin(), used.end(), nTarget) != used.end();
        if (bUsed) {
            int nSize = 0;
            bool bEmpty = false;
            const int nResult = ops::ReadSlot(d.comm, nTarget, 1, scratch, &nSize, &bEmpty);
            if (nResult == RES_COMM_FAIL && d.CancelledWait()) fail(ErrorKind::Cancelled, 0, "Operation canceled");
            if (nResult == RES_COMM_FAIL) {
                result.stoppedAt = nTarget;
                fail(ErrorKind::Link, nResult, "Stopped at " + strWhat + "\n" + ResultText(nResult));
            }
            if (nResult == 0 && nSize == static_cast<int>(item.bytes.size()) &&
                std::equal(item.bytes.begin(), item.bytes.end(), scratch.begin())) {
                ++result.same;
                continue;
            }
            if (bEmpty) bUsed = false;
        }
        std::string strMismatch;
        bool bLeftEmpty = false;
        const int nResult =
            bReplace ? ops::RewriteTemplate(d.comm, nTarget, bUsed, item.bytes.data(), item.bytes.size(), strMismatch,
                                            &bLeftEmpty)
                     : ops::RestoreTemplate(d.comm, nTarget, item.bytes.data(), item.bytes.size(), bVerify, strMismatch);
        if (nResult == RES_COMM_FAIL && d.CancelledWait()) fail(ErrorKind::Cancelled, 0, "Operation canceled");
        if (!strMismatch.empty()) result.mismatched.push_back({nTarget, item.strFile, strMismatch});
        if (nResult) {
            result.stoppedAt = nTarget;
            fail(nResult == RES_COMM_FAIL ? ErrorKind::Link : ErrorKind::Module, nResult,
                 "Stopped at " + strWhat + "\n" + ResultText(nResult) +
                     (bLeftEmpty ? "\nTemplate " + std::to_string(nTarget) + " was deleted and is not stored again"
                                 : ""));
        }
        ++result.count;
        result.slots.push_back(nTarget);
        if (bVerify && strMismatch.empty()) ++result.verified;
    }
    if (!result.skipped.empty()) fail(ErrorKind::File, 0, texts.strLeftOut);
    if (!result.mismatched.empty()) fail(ErrorKind::Module, 0, "Some templates read back otherwise");
    for (size_t i = 0; i < extras.size(); ++i) {
        report(nStores + static_cast<long long>(i));
        checkStop();
        const int nResult = ops::DeleteTemplate(d.comm, extras[i]);
        if (nResult == RES_COMM_FAIL && d.CancelledWait()) fail(ErrorKind::Cancelled, 0, "Operation canceled");
        if (nResult) {
            result.stoppedAt = extras[i];
            fail(nResult == RES_COMM_FAIL ? ErrorKind::Link : ErrorKind::Module, nResult,
                 "Stopped deleting template " + std::to_string(extras[i]) + "\n" + ResultText(nResult));
        }
        result.removed.push_back(extras[i]);
    }
    report(nTotal);
    if (const int nResult = check.Back())
        throw BulkError(nResult == RES_COMM_FAIL ? ErrorKind::Link : ErrorKind::Module, nResult,
                        ResultText(nResult) + check.NotBackText() + "\n" + texts.strDone + " " +
                            std::to_string(result.count) + texts.strFrom,
                        result);
    return result;
}

}  // namespace

// ---------------------------------------------------------------- backup

BulkResult Module::backup(const std::string& folder, const ProgressCallback& progress)
{
    Impl& d = Live(m_impl);
    d.Begin();
    if (folder.empty()) ThrowBadInput("No folder given");
    // A failed backup leaves no folder behind that was not there before.
    MadeForBackup made;
    if (!files::IsFolder(folder)) {
        made.Note(folder);
        const std::string strProblem = files::MakePrivateFolders(folder);
        if (!strProblem.empty()) Throw(ErrorKind::File, 0, "cannot create " + folder + ": " + strProblem);
    }
    // The backup already there: its files the new one does not name go once
    // the new one is in. A folder without our manifest keeps every file.
    Manifest old;
    {
        bool bOld = false;
        std::string strIgnored;
        if (!ReadManifest(folder, old, &bOld, strIgnored)) old = Manifest();
    }

    const int nCapacity = d.options.capacity;
    std::vector<int> slots;
    bool bListed = false;
    Impl::Check(ops::BackupSlots(d.comm, slots, &bListed));

    Manifest m;
    m.strTool = std::string("quorvane ") + version();
    m.nCapacity = nCapacity;
    {
        char sz[32];
        std::tm tmNow{};
        LocalTime(std::time(nullptr), &tmNow);
        std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%S", &tmNow);
        m.strDate = sz;
        std::string strSN;
        if (ops::GetSerialNumber(d.comm, strSN) == 0) m.strSerial = strSN;
    }

    const std::string strStage = files::MakeStagingFolder(folder, STAGE_PREFIX);
    if (strStage.empty()) Throw(ErrorKind::File, 0, "cannot create a folder in " + folder + ": " + std::strerror(errno));
    made.strStage = strStage;
    BulkResult result;
    result.folder = files::FullPath(folder);
    int nLastCode = 0;
    auto fail = [&](ErrorKind kind, int nCode, const std::string& strWhy) {
        made.Undo();
        result.count = 0;
        throw BulkError(kind, nCode,
                        strWhy + "\nThe backup is not whole; " +
                            (made.folders.empty() ? result.folder + " is left as it was"
                                                  : "nothing was saved, and " + result.folder + ", made for it, is removed") +
                            SkippedLines("Not Saved:", result.skipped),
                        result);
    };

    std::vector<uint8_t> templ;
    const long long nTotal = static_cast<long long>(slots.size());
    // Until a template is read, one is taken to be as large as the last
    // backup's, else as a file of ours can be; every slot visited may hold one.
    long long nTemplateSize =
        old.nTemplateSize > 0 && old.nTemplateSize <= TEMPLATE_BUFFER_SIZE ? old.nTemplateSize : TEMPLATE_BUFFER_SIZE;
    // What is done is what was read, as it crossed the line.
    long long nBytesDone = 0, nWireDone = 0;
    auto report = [&](long long nDone) {
        if (progress) progress(nDone, nTotal);
        d.ReportBulk(ProgressKind::Backup, nDone, nTotal, nBytesDone, nBytesDone + (nTotal - nDone) * nTemplateSize,
                     nWireDone, (nTotal - nDone) * (COMMAND_WIRE_BYTES + TemplateWireBytes(nTemplateSize, false)));
    };
    for (size_t i = 0; i < slots.size(); ++i) {
        report(static_cast<long long>(i));
        if (d.bCancel || (d.stopCheck && d.stopCheck())) {
            d.bCancel = false;
            fail(ErrorKind::Cancelled, 0, "Operation canceled");
        }
        const int nSlot = slots[i];
        int nSize = 0, nResult = 0;
        std::string strReason;
        const ops::SlotRead read = ops::ReadBackupSlot(d.comm, nSlot, templ, &nSize, &nResult, strReason);
        nWireDone += COMMAND_WIRE_BYTES + (nSize > 0 ? TemplateWireBytes(nSize, false) : 0);
        if (nSize > 0) {
            nTemplateSize = nSize;
            nBytesDone += nSize;
        }
        if (read == ops::SlotRead::Empty) continue;
        if (read == ops::SlotRead::NoAnswer && d.CancelledWait()) fail(ErrorKind::Cancelled, 0, "Operation canceled");
        if (read == ops::SlotRead::NoAnswer) {
            result.stoppedAt = nSlot;
            fail(ErrorKind::Link, nResult, "Stopped at template " + std::to_string(nSlot) + "\n" + ResultText(nResult));
        }
        if (read == ops::SlotRead::Refused) {
            nLastCode = nResult;
            result.skipped.push_back({nSlot, "", strReason});
            continue;
        }
        d.nTemplateSize = nSize;
        if (read == ops::SlotRead::TooLarge) {
            result.skipped.push_back({nSlot, "", strReason});
            continue;
        }
        const std::string strFile = ops::BulkFileName(strStage, nSlot);
        if (files::WriteWholeFile(strFile, templ.data(), static_cast<size_t>(nSize), true, files::FileAccess::Private,
                                  files::FileFlush::Later) != files::FileStatus::Ok) {
            result.skipped.push_back({nSlot, "", "cannot write " + files::BaseName(strFile) + ": " + files::LastFileError()});
            continue;
        }
        ManifestEntry e;
        e.nSlot = nSlot;
        e.strFile = files::BaseName(strFile);
        e.nSize = nSize;
        e.strSha256 = Sha256Hex(templ.data(), static_cast<size_t>(nSize));
        if (!m.nTemplateSize) m.nTemplateSize = nSize;
        m.entries.push_back(e);
        result.slots.push_back(nSlot);
    }
    report(nTotal);
    if (!result.skipped.empty()) fail(ErrorKind::Module, nLastCode, "Some templates could not be saved");
    // Saved means on the disk, not in its cache.
    if (!m.entries.empty() && !files::FlushFolder(strStage))
        fail(ErrorKind::File, 0, "cannot flush " + strStage + ": " + files::LastFileError());
    std::string strError;
    if (!WriteManifest(strStage, m, strError)) fail(ErrorKind::File, 0, std::string(MANIFEST_NAME) + ": " + strError);

    // The last progress call may have asked to stop: then nothing is replaced.
    if (d.bCancel || (d.stopCheck && d.stopCheck())) {
        d.bCancel = false;
        fail(ErrorKind::Cancelled, 0, "Operation canceled");
    }
    made.Keep();
    SwitchBackup(folder, strStage, old, m, result.folder);
    SweepLeftovers(folder);
    result.count = static_cast<int>(m.entries.size());
    return result;
}

// ---------------------------------------------------------------- restore

BulkResult Module::restore(const std::string& folder, const RestoreOptions& options, const ProgressCallback& progress)
{
    Impl& d = Live(m_impl);
    d.Begin();
    RequireFolder(folder);
    const int nCapacity = d.options.capacity;
    BulkResult result;
    result.folder = files::FullPath(folder);

    // Every file is read and checked before anything is sent; the bytes
    // checked are the bytes sent.
    Manifest m;
    const bool bManifest = LoadManifest(folder, m);
    std::vector<RestoreItem> items;
    int nHighest = 0;
    {
        std::vector<ops::FolderRefusal> refused;
        ops::TakeBackupFiles(folder, bManifest ? &m : nullptr, items, refused);
        for (const ops::FolderRefusal& k : refused) result.skipped.push_back({k.nSlot, k.strFile, k.strWhy});
        for (const ManifestEntry& e : m.entries) nHighest = std::max(nHighest, e.nSlot);
    }
    if (nHighest > nCapacity)
        ThrowBadInput(std::string(MANIFEST_NAME) + ": slot " + std::to_string(nHighest) + " is beyond the capacity of " +
                      std::to_string(nCapacity) + "; nothing restored");
    // The module itself must have every slot named, whatever force says.
    RequireModuleSlot(d, nHighest, "nothing restored");
    if (bManifest && !options.force) {
        int nResult = 0;
        const std::string strWhy =
            ModuleMismatch(d.comm, m, items.empty() ? nullptr : &items.front().bytes, &nResult);
        Impl::Check(nResult == RES_COMM_FAIL ? nResult : 0);
        // A capacity that differs is found by asking, not refused by the module: bad input.
        if (!strWhy.empty())
            Throw(nResult ? ErrorKind::Module : ErrorKind::BadInput, nResult, strWhy + "; nothing restored");
    }

    if (!bManifest && items.size() > static_cast<size_t>(nCapacity)) {
        // By position there is a slot for each file up to the capacity; the
        // rest are named, so a full module is no whole restore.
        for (size_t i = static_cast<size_t>(nCapacity); i < items.size(); ++i)
            result.skipped.push_back({0, items[i].strFile, "beyond the capacity of " + std::to_string(nCapacity)});
        items.resize(static_cast<size_t>(nCapacity));
    }

    // By position: the first file goes to slot 1, and so on.
    std::vector<int> named;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].nSlot) items[i].nSlot = static_cast<int>(i) + 1;
        named.push_back(items[i].nSlot);
    }
    if (bManifest)
        for (const ManifestEntry& e : m.entries) named.push_back(e.nSlot);
    StoreTexts t;
    t.strDone = "Restored";
    t.strFrom = " templates from " + result.folder;
    t.strLeftOut = "Some files could not be restored";
    return StoreItems(d, items, named, options.replace, options.verify || options.replace, progress, std::move(result), t,
                      {});
}

// ---------------------------------------------------------------- mirror

BulkResult Module::mirror(Module& source, const ProgressCallback& progress)
{
    Impl& d = Live(m_impl);
    Impl& s = Live(source.m_impl);
    if (&s == &d) ThrowBadInput("A module cannot mirror itself");
    d.RequireOpen();
    s.Begin();
    auto stopped = [&s, &d] {
        return s.bCancel || d.bCancel || (s.stopCheck && s.stopCheck()) || (d.stopCheck && d.stopCheck());
    };
    BulkResult result;
    auto failRead = [&](ErrorKind kind, int nCode, const std::string& strWhy) {
        throw BulkError(kind, nCode, strWhy + "\nNothing was stored", result);
    };

    // The whole source is read before anything is stored.
    std::vector<int> slots;
    bool bListed = false;
    Impl::Check(ops::BackupSlots(s.comm, slots, &bListed));
    std::vector<RestoreItem> items;
    std::vector<int> named;
    std::vector<uint8_t> templ;
    int nLastCode = 0;
    const long long nSlots = static_cast<long long>(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        if (progress) progress(static_cast<long long>(i), nSlots);
        if (stopped()) {
            s.bCancel = false;
            d.bCancel = false;
            failRead(ErrorKind::Cancelled, 0, "Operation canceled");
        }
        const int nSlot = slots[i];
        int nSize = 0, nResult = 0;
        std::string strReason;
        const ops::SlotRead read = ops::ReadBackupSlot(s.comm, nSlot, templ, &nSize, &nResult, strReason);
        if (read == ops::SlotRead::Empty) continue;
        if (read == ops::SlotRead::NoAnswer && s.CancelledWait()) failRead(ErrorKind::Cancelled, 0, "Operation canceled");
        if (read == ops::SlotRead::NoAnswer) {
            result.stoppedAt = nSlot;
            failRead(ErrorKind::Link, nResult,
                     "Stopped at template " + std::to_string(nSlot) + " of the source\n" + ResultText(nResult));
        }
        named.push_back(nSlot);
        if (read != ops::SlotRead::Read) {
            if (read == ops::SlotRead::Refused) nLastCode = nResult;
            result.skipped.push_back({nSlot, "", "the source's: " + strReason});
            continue;
        }
        items.push_back({"", nSlot, std::vector<uint8_t>(templ.begin(), templ.begin() + nSize)});
    }
    if (progress) progress(nSlots, nSlots);
    // A copy with holes is no mirror: the target keeps what it holds.
    if (!result.skipped.empty())
        failRead(ErrorKind::Module, nLastCode,
                 "Some templates of the source could not be read" + SkippedLines("Not Read:", result.skipped));

    int nHighest = 0;
    for (int n : named) nHighest = std::max(nHighest, n);
    if (nHighest > d.options.capacity)
        ThrowBadInput("the source holds slot " + std::to_string(nHighest) + ", beyond the capacity of " +
                      std::to_string(d.options.capacity) + "; nothing stored");
    if (stopped()) {
        s.bCancel = false;
        d.bCancel = false;
        failRead(ErrorKind::Cancelled, 0, "Operation canceled");
    }
    d.Begin();
    RequireModuleSlot(d, nHighest, "nothing stored");
    StoreTexts t;
    t.strDone = "Mirrored";
    t.strFrom = " templates";
    t.strLeftOut = "Some templates of the source could not be read";
    return StoreItems(d, items, named, true, true, progress, std::move(result), t,
                      [&s] { return s.bCancel || (s.stopCheck && s.stopCheck()); });
}

// ---------------------------------------------------------------- diff

std::vector<DiffEntry> Module::diff(const std::string& folder)
{
    // Returns only after a complete comparison; when compare throws, the differences found so far
    // are in the BulkError's result.
    return compare(folder).differences;
}

BulkResult Module::compare(const std::string& folder)
{
    Impl& d = Live(m_impl);
    d.Begin();
    RequireFolder(folder);
    // The files as a restore would take them, into the slots it would store them in.
    Manifest m;
    const bool bManifest = LoadManifest(folder, m);
    std::vector<ops::FolderFile> taken;
    std::vector<ops::FolderRefusal> refused;
    ops::TakeBackupFiles(folder, bManifest ? &m : nullptr, taken, refused);
    const int nCapacity = d.options.capacity;
    if (!bManifest && taken.size() > static_cast<size_t>(nCapacity)) {
        for (size_t i = static_cast<size_t>(nCapacity); i < taken.size(); ++i)
            refused.push_back({0, taken[i].strFile, "beyond the capacity of " + std::to_string(nCapacity)});
        taken.resize(static_cast<size_t>(nCapacity));
    }
    for (size_t i = 0; i < taken.size(); ++i)
        if (!taken[i].nSlot) taken[i].nSlot = static_cast<int>(i) + 1;
    std::stable_sort(taken.begin(), taken.end(),
                     [](const ops::FolderFile& a, const ops::FolderFile& b) { return a.nSlot < b.nSlot; });

    ops::Comparison c;
    bool bStopped = false;
    const int nResult = ops::Compare(
        d.comm, taken,
        [&d, &bStopped] {
            bStopped = d.bCancel || (d.stopCheck && d.stopCheck());
            return bStopped;
        },
        c);
    BulkResult result;
    result.folder = files::FullPath(folder);
    result.same = c.nSame;
    for (const auto& e : c.differences) {
        // A slot whose file is refused is not compared: it is named with the refusal.
        if (std::any_of(refused.begin(), refused.end(), [&](const ops::FolderRefusal& k) { return k.nSlot == e.nSlot; }))
            continue;
        result.differences.push_back({e.nSlot, e.strWhere, files::BaseName(e.strPath)});
    }
    for (const auto& k : c.unknown) result.skipped.push_back({k.nSlot, files::BaseName(k.strPath), k.strWhere});
    for (const ops::FolderRefusal& k : refused) result.skipped.push_back({k.nSlot, k.strFile, k.strWhy});
    // What was found so far goes with every failure.
    auto fail = [&](ErrorKind kind, int nCode, const std::string& strWhy) {
        throw BulkError(kind, nCode, strWhy, result);
    };
    if (bStopped || (nResult == RES_COMM_FAIL && d.CancelledWait())) {
        d.bCancel = false;
        fail(ErrorKind::Cancelled, 0, "Operation canceled");
    }
    if (nResult == RES_COMM_FAIL && c.nStoppedAt) {
        result.stoppedAt = c.nStoppedAt;
        fail(ErrorKind::Link, nResult, "Stopped at template " + std::to_string(c.nStoppedAt) + "\n" + ResultText(nResult));
    }
    Impl::Check(nResult);
    if (!c.unknown.empty())
        fail(ErrorKind::Module, c.nLastRefusal,
             "Some templates could not be read" + SkippedLines("Not Read:", result.skipped));
    // A file a restore would refuse is no backup to be equal to.
    if (!refused.empty())
        fail(ErrorKind::File, 0, "Some files would not be restored" + SkippedLines("Not Read:", result.skipped));
    return result;
}

}  // namespace quorvane
