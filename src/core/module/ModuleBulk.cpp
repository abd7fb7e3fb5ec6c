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

BulkError::BulkError(ErrorKind kind, int code, const std::string& text, BulkResult result)
    : Error(kind, code, text), m_result(std::move(result))
{
}

namespace {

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
    bool bFound = false;
    std::string strError;
    if (!ReadManifest(strFolder, m, &bFound, strError))
        Throw(ErrorKind::File, 0, strFolder + "/" + MANIFEST_NAME + ": " + strError);
    return bFound;
}

struct RestoreItem {
    std::string strFile;  // name in the folder
    int nSlot = 0;        // 0: the next by position
    std::vector<uint8_t> bytes;
};

}  // namespace

// ---------------------------------------------------------------- backup

BulkResult Module::backup(const std::string& folder, const ProgressCallback& progress)
{
    Impl& d = Live(m_impl);
    d.Begin();
    if (folder.empty()) ThrowBadInput("No folder given");
    if (!files::IsFolder(folder)) {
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

    const std::string strStage = files::MakeStagingFolder(folder, ".quorvane-backup-");
    if (strStage.empty()) Throw(ErrorKind::File, 0, "cannot create a folder in " + folder + ": " + std::strerror(errno));
    BulkResult result;
    result.folder = files::FullPath(folder);
    int nLastCode = 0;
    auto fail = [&](ErrorKind kind, int nCode, const std::string& strWhy) {
        files::RemoveFolderAndFiles(strStage);
        result.count = 0;
        throw BulkError(kind, nCode,
                        strWhy + "\nThe backup is not whole; " + result.folder + " is left as it was" +
                            SkippedLines("Not Saved:", result.skipped),
                        result);
    };

    std::vector<uint8_t> templ;
    const long long nTotal = static_cast<long long>(slots.size());
    // Until a template is read, one is taken to be as large as the last
    // backup's, else as a file of ours can be; every slot visited may hold one.
    const long long nTemplateSize =
        old.nTemplateSize > 0 && old.nTemplateSize <= TEMPLATE_BUFFER_SIZE ? old.nTemplateSize : TEMPLATE_BUFFER_SIZE;
    const long long nTemplateWire = TemplateWireBytes(nTemplateSize, false);
    auto report = [&](long long nDone) {
        if (progress) progress(nDone, nTotal);
        d.ReportBulk(ProgressKind::Backup, nDone, nTotal, nDone * nTemplateSize, nTotal * nTemplateSize,
                     nDone * (COMMAND_WIRE_BYTES + nTemplateWire),
                     (nTotal - nDone) * (COMMAND_WIRE_BYTES + nTemplateWire));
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

    // In: the templates, then the manifest that makes the new backup the
    // folder's, then away what only the old manifest named.
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const std::string& strName = m.entries[i].strFile;
        if (const int nError = files::MoveFileOver(strStage + "/" + strName, folder + "/" + strName)) {
            files::RemoveFolderAndFiles(strStage);
            Throw(ErrorKind::File, 0,
                  "cannot move " + strName + " in: " + std::strerror(nError) + "\n" + result.folder +
                      (i > 0 ? " keeps its previous manifest; files it names may have changed and will be refused"
                             : " is left as it was"));
        }
    }
    if (const int nError = files::MoveFileOver(strStage + "/" + MANIFEST_NAME, folder + "/" + MANIFEST_NAME)) {
        files::RemoveFolderAndFiles(strStage);
        Throw(ErrorKind::File, 0, std::string("cannot move ") + MANIFEST_NAME + " in: " + std::strerror(nError));
    }
    for (const ManifestEntry& e : old.entries) {
        // An old manifest is outside input: only a name a backup of ours
        // gives its slot is ours to remove, never the manifest or a user's file.
        if (e.strFile != files::BaseName(ops::BulkFileName("", e.nSlot))) continue;
        const bool bKept = std::any_of(m.entries.begin(), m.entries.end(),
                                       [&](const ManifestEntry& n) { return n.strFile == e.strFile; });
        if (!bKept) files::RemoveFile(folder + "/" + e.strFile);
    }
    files::RemoveFolderAndFiles(strStage);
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
    if (bManifest) {
        for (const ManifestEntry& e : m.entries) {
            RestoreItem item{e.strFile, e.nSlot, {}};
            std::string strWhy = ops::ReadTemplateFile(folder, folder + "/" + e.strFile, item.bytes);
            if (strWhy.empty() && (static_cast<long long>(item.bytes.size()) != e.nSize ||
                                   Sha256Hex(item.bytes.data(), item.bytes.size()) != e.strSha256))
                strWhy = "damaged: its SHA-256 is not the manifest's";
            if (strWhy.empty()) items.push_back(std::move(item));
            else result.skipped.push_back({e.nSlot, e.strFile, strWhy});
            nHighest = std::max(nHighest, e.nSlot);
        }
    } else {
        for (const std::string& strPath : ops::ListTemplateFiles(folder)) {
            RestoreItem item{files::BaseName(strPath), 0, {}};
            const std::string strWhy = ops::ReadTemplateFile(folder, strPath, item.bytes);
            if (strWhy.empty()) items.push_back(std::move(item));
            else result.skipped.push_back({0, item.strFile, strWhy});
        }
    }
    if (nHighest > nCapacity)
        ThrowBadInput(std::string(MANIFEST_NAME) + ": slot " + std::to_string(nHighest) + " is beyond the capacity of " +
                      std::to_string(nCapacity) + "; nothing restored");
    if (nHighest > 0) {
        // The module itself must have every slot named, whatever force says.
        int nOccupied = 0;
        const int nResult = ops::SlotStatus(d.comm, nHighest, &nOccupied);
        if (nResult == RES_COMM_FAIL) Impl::Check(nResult);
        if (nResult)
            Throw(ErrorKind::Module, nResult,
                  "the module has no slot " + std::to_string(nHighest) + " (" + ResultText(nResult) + "); nothing restored");
    }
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

    uint32_t dwHeld = 0;
    Impl::Check(ops::DuplicationCheckOff(d.comm, &dwHeld));
    auto fail = [&](ErrorKind kind, int nCode, const std::string& strWhy) {
        ops::DuplicationCheckBack(d.comm, dwHeld);
        throw BulkError(kind, nCode,
                        strWhy + "\nRestored " + std::to_string(result.count) + " templates from " + result.folder +
                            SkippedLines("Not Restored:", result.skipped) +
                            SkippedLines("Not Verified:", result.mismatched),
                        result);
    };

    int nNextSlot = 1;
    const long long nTotal = static_cast<long long>(items.size());
    // Each file counts as the files' average: a store, and with verify a read back.
    long long nSizeEach = 0, nWireEach = 0;
    if (nTotal) {
        long long nSum = 0;
        for (const RestoreItem& item : items) nSum += static_cast<long long>(item.bytes.size());
        nSizeEach = nSum / nTotal;
        nWireEach = TemplateWireBytes(nSizeEach, true) + COMMAND_WIRE_BYTES;
        if (options.verify) nWireEach += COMMAND_WIRE_BYTES + TemplateWireBytes(nSizeEach, false);
    }
    auto report = [&](long long nDone) {
        if (progress) progress(nDone, nTotal);
        d.ReportBulk(ProgressKind::Restore, nDone, nTotal, nDone * nSizeEach, nTotal * nSizeEach, nDone * nWireEach,
                     (nTotal - nDone) * nWireEach);
    };
    for (size_t i = 0; i < items.size(); ++i) {
        report(static_cast<long long>(i));
        if (d.bCancel || (d.stopCheck && d.stopCheck())) {
            d.bCancel = false;
            fail(ErrorKind::Cancelled, 0, "Operation canceled");
        }
        const RestoreItem& item = items[i];
        const int nTarget = item.nSlot ? item.nSlot : nNextSlot;
        std::string strMismatch;
        const int nResult =
            ops::RestoreTemplate(d.comm, nTarget, item.bytes.data(), item.bytes.size(), options.verify, strMismatch);
        if (nResult == RES_COMM_FAIL && d.CancelledWait()) fail(ErrorKind::Cancelled, 0, "Operation canceled");
        if (!strMismatch.empty()) result.mismatched.push_back({nTarget, item.strFile, strMismatch});
        if (nResult) {
            result.stoppedAt = nTarget;
            fail(nResult == RES_COMM_FAIL ? ErrorKind::Link : ErrorKind::Module, nResult,
                 "Stopped at " + item.strFile + " (template " + std::to_string(nTarget) + ")\n" + ResultText(nResult));
        }
        ++result.count;
        result.slots.push_back(nTarget);
        if (options.verify && strMismatch.empty()) ++result.verified;
        ++nNextSlot;
    }
    report(nTotal);
    if (!result.skipped.empty()) fail(ErrorKind::File, 0, "Some files could not be restored");
    if (!result.mismatched.empty()) fail(ErrorKind::Module, 0, "Some templates read back otherwise");
    Impl::Check(ops::DuplicationCheckBack(d.comm, dwHeld));
    return result;
}

// ---------------------------------------------------------------- diff

std::vector<DiffEntry> Module::diff(const std::string& folder)
{
    return compare(folder).differences;
}

BulkResult Module::compare(const std::string& folder)
{
    Impl& d = Live(m_impl);
    d.Begin();
    RequireFolder(folder);
    // The slots of the folder: the manifest's, else the NNNN.fpt names a backup gives.
    std::vector<std::pair<int, std::string>> files;
    Manifest m;
    if (LoadManifest(folder, m)) {
        for (const ManifestEntry& e : m.entries) files.emplace_back(e.nSlot, folder + "/" + e.strFile);
    } else {
        for (const std::string& strPath : ops::ListTemplateFiles(folder)) {
            const std::string strName = files::BaseName(strPath);
            long long nSlot = 0;
            if (strName.size() == 8 && strName.compare(4, 4, ".fpt") == 0 &&
                ParseInt(strName.substr(0, 4), 1, 9999, &nSlot))
                files.emplace_back(static_cast<int>(nSlot), strPath);
        }
    }
    std::sort(files.begin(), files.end());

    ops::Comparison c;
    bool bStopped = false;
    const int nResult = ops::Compare(
        d.comm, files,
        [&d, &bStopped] {
            bStopped = d.bCancel || (d.stopCheck && d.stopCheck());
            return bStopped;
        },
        c);
    BulkResult result;
    result.folder = files::FullPath(folder);
    result.same = c.nSame;
    for (const auto& e : c.differences) result.differences.push_back({e.nSlot, e.strWhere, files::BaseName(e.strPath)});
    for (const auto& k : c.unknown) result.skipped.push_back({k.nSlot, files::BaseName(k.strPath), k.strWhere});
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
    if (!result.skipped.empty())
        fail(ErrorKind::Module, c.nLastRefusal,
             "Some templates could not be read" + SkippedLines("Not Read:", result.skipped));
    return result;
}

}  // namespace quorvane
