// The template store: queries, single templates between module, PC and
// .fpt files, and bulk backup and restore through a folder.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "flows/DialogTexts.h"
#include "flows/DualText.h"
#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "module/Manifest.h"
#include "module/ManifestCheck.h"
#include "quorvane/Module.h"
#include "util/Calendar.h"
#include "quorvane/Files.h"
#include "util/Folders.h"
#include "util/FileAccess.h"
#include "module/Ops.h"

using texts::Format;

namespace {

using flows::DualText;

constexpr DualText DOWN_MULTI_CAPTION{"Down Multi Tmpl", "批量下载模板"};
constexpr DualText ASK_SLOTS_BY_NAME{
    "The files of this folder are named by slot (NNNN.fpt).\r\n"
    "Yes: each template into the slot its file name gives.\r\n"
    "No: into consecutive slots from 1, in the order of the file names.",
    "此文件夹中的文件按编号命名（NNNN.fpt）。\r\n"
    "是：每个模板存入其文件名所示的编号。\r\n"
    "否：按文件名顺序从 1 号起依次存入。"};
constexpr DualText GOING_INTO{"%d templates go into slots %s.", "%d 个模板将存入编号 %s。"};
constexpr DualText NONE_IN_USE{"None of these slots is in use.", "这些编号均未被占用。"};
constexpr DualText IN_USE{"Already in use: slots %s.", "已被占用的编号：%s。"};
constexpr DualText STORE_THEM{"Store them?", "是否继续？"};
constexpr DualText NOTHING_RESTORED{"Nothing restored.", "未恢复任何模板。"};
constexpr DualText MANIFEST_UNUSABLE{"%s cannot be used (%s); nothing restored.",
                                     "%s 无法使用（%s），未恢复任何模板。"};
constexpr DualText BEYOND_CAPACITY{"%s names slot %d, beyond the capacity of %d; nothing restored.",
                                   "%s 列出的编号 %d 超出容量 %d，未恢复任何模板。"};
constexpr DualText MODULE_MISMATCH{"The module cannot take this backup's templates (%s); nothing restored.",
                                   "模块无法接收此备份的模板（%s），未恢复任何模板。"};
constexpr DualText FILE_TO_SLOT{"%s -> slot %d", "%s → 编号 %d"};
constexpr DualText FILES_TO_SLOTS{"%d files, from %s -> slot %d to %s -> slot %d",
                                  "共 %d 个文件，从 %s → 编号 %d 到 %s → 编号 %d"};
constexpr DualText MANIFEST_NOT_WRITTEN{"Cannot write %s: %s", "无法写入 %s：%s"};

// Up to eight slots by number, more by the first and the last.
std::string SlotList(const std::vector<int>& slots)
{
    std::string s;
    if (slots.size() > 8) return std::to_string(slots.front()) + " … " + std::to_string(slots.back());
    for (size_t i = 0; i < slots.size(); ++i) s += (i ? ", " : "") + std::to_string(slots[i]);
    return s;
}

// The slot a name as the dialog's backups give it (NNNN.fpt) stands for; 0 for another name.
int SlotOfName(const std::string& strName)
{
    if (strName.size() != 8 || !ops::IsTemplateFileName(strName)) return 0;
    int n = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (strName[i] < '0' || strName[i] > '9') return 0;
        n = n * 10 + (strName[i] - '0');
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------- store queries

void CFlows::OnGetUserCount()
{
    if (!BeginWithUserId("get_user_count")) return;
    int nCount = 0;
    const int nResult = ops::TemplateCount(m_comm, &nCount);
    if (EndIfFailed(nResult)) return WriteControls();
    m_report.Set("count", nCount);
    EndSucceeded(texts::CountText(nCount));
}

void CFlows::OnDeleteId()
{
    if (!BeginWithUserId("delete_id")) return;
    // Set before the command goes out, so the report of a failed deletion still names the slot.
    m_report.Set("id", m_nUserId);
    const int nResult = ops::DeleteTemplate(m_comm, static_cast<int>(m_nUserId));
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded("Result : Success");
}

void CFlows::OnDeleteAll()
{
    if (!BeginWithUserId("delete_all")) return;
    int nCount = 0;
    int nResult = ops::TemplateCount(m_comm, &nCount);
    if (EndIfFailed(nResult)) return WriteControls();
    if (!m_ui.AskYesNo(Format(flows::InLanguage(flows::DELETE_ALL_QUESTION, m_ctl.nLanguage), nCount),
                       flows::InLanguage(flows::DELETE_ALL_CAPTION, m_ctl.nLanguage)))
        return Finish(FlowStatus::None);
    nResult = ops::DeleteAll(m_comm);
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded("Result : Success");
}

void CFlows::OnGetEmptyId()
{
    if (!BeginWithUserId("get_empty_id")) return;
    int nId = 0;
    const int nResult = ops::FirstEmptySlot(m_comm, &nId);
    if (EndIfFailed(nResult)) return WriteControls();
    m_report.Set("id", nId);
    EndSucceeded(texts::EmptyIdText(nId));
}

void CFlows::OnGetStatus()
{
    if (!BeginWithUserId("get_status")) return;
    int nOccupied = 0;
    m_report.Set("id", m_nUserId);
    const int nResult = ops::SlotStatus(m_comm, static_cast<int>(m_nUserId), &nOccupied);
    if (EndIfFailed(nResult)) return WriteControls();
    m_report.Set("occupied", nOccupied != 0);
    EndSucceeded(texts::StatusText(nOccupied != 0));
}

void CFlows::OnGetBrokenId()
{
    if (!BeginWithUserId("get_broken_id")) return;
    int nCount = 0, nFirst = 0;
    const int nResult = ops::BrokenSlots(m_comm, &nCount, &nFirst);
    if (EndIfFailed(nResult)) return WriteControls();
    m_report.Set("count", nCount);
    m_report.Set("first", nFirst);
    EndSucceeded(texts::BrokenText(nCount, nFirst));
}

void CFlows::OnGetEnrolledIdList()
{
    BeginReport("get_enrolled_id_list");
    std::vector<int> ids;
    const int nResult = ops::EnrolledSlots(m_comm, ids);
    if (EndIfFailed(nResult)) return WriteControls();
    m_report.Set("count", static_cast<long long>(ids.size()));
    m_report.anIds = ids;
    EndSucceeded(texts::EnrolledListText(ids));
}

// ---------------------------------------------------------------- single templates

void CFlows::OnUpTemplate()
{
    if (!BeginWithUserId("up_template")) return;
    BusyStart(true);
    m_report.Set("id", m_nUserId);

    // The work sits in a lambda so that its early return on failure still reaches BusyEnd below.
    [&] {
        std::vector<uint8_t> templ;
        // A failed read returns before the shared buffer is touched, so the template held earlier
        // stays usable with its old size.
        if (EndIfFailed(ops::GetTemplate(m_comm, static_cast<int>(m_nUserId), templ))) return;
        const int nSize = static_cast<int>(templ.size());
        std::memcpy(m_abTemplate, templ.data(), templ.size());
        m_nTemplateSize = nSize;
        // Remembered apart from m_nTemplateSize because OnOpenTemplate, which replaces the latter,
        // measures files against the size the module itself delivered.
        m_nModuleTemplateSize = nSize;
        Show("Result : Success");
        m_ctl.strTemplate = FormatHexDump(m_abTemplate, m_nTemplateSize, 8);
        // Set once buffer and size are both filled; OnDownTemplate and OnSaveTemplate refuse to
        // run without it.
        m_bTemplateValid = 1;
        m_report.Set("size", nSize);
        Finish(FlowStatus::Success);
    }();

    BusyEnd(false);
}

// Sends whatever template the shared buffer holds, whether OnUpTemplate or OnOpenTemplate put it
// there. The buffer is checked before BusyStart, so the refusal needs no BusyEnd.
void CFlows::OnDownTemplate()
{
    if (!BeginWithUserId("down_template")) return;
    if (!m_bTemplateValid) {
        Message("Please open template!");
        return Finish(FlowStatus::BadInput);
    }
    BusyStart(true);
    m_report.Set("id", m_nUserId);

    [&] {
        int nDupId = 0;
        const int nResult =
            ops::PutTemplate(m_comm, static_cast<int>(m_nUserId), m_abTemplate, m_nTemplateSize, &nDupId);
        // EndStore gets the duplicate id along with the result, since the outcome of a store may
        // depend on both.
        EndStore(nResult, nDupId, "Result : Success");
    }();

    BusyEnd(false);
}

void CFlows::OnOpenTemplate()
{
    BeginReport("open_template");
    FileDialogSpec spec;
    spec.strFilter = "Template File(*.fpt)|*.fpt|";
    std::string strPath;
    const bool bChosen = m_ui.ChooseOpenFile(spec, strPath);
    ReadControls();
    if (!bChosen || strPath.empty()) return Finish(FlowStatus::None);
    m_report.SetText("file", strPath);

    std::vector<uint8_t> templ;
    try {
        templ = quorvane::readTemplateFile(strPath);
    } catch (const quorvane::Error& e) {
        Message(flows::TemplateFileErrorIn(m_ctl.nLanguage, e.text()));
        return Finish(e.kind() == quorvane::ErrorKind::BadInput ? FlowStatus::BadInput : FlowStatus::Failed);
    }
    const size_t nRead = templ.size();
    const uint8_t* abTemplate = templ.data();
    if (m_nModuleTemplateSize > 0 && static_cast<int>(nRead) != m_nModuleTemplateSize) {
        Message(Format(flows::InLanguage(flows::TEMPLATE_SIZE_MISMATCH, m_ctl.nLanguage), static_cast<int>(nRead),
                       m_nModuleTemplateSize));
        return Finish(FlowStatus::BadInput);
    }
    std::memcpy(m_abTemplate, abTemplate, nRead);
    m_nTemplateSize = static_cast<int>(nRead);
    m_ctl.strTemplate = FormatHexDump(m_abTemplate, m_nTemplateSize, 8);
    m_bTemplateValid = 1;
    WriteControls();
    m_report.Set("size", m_nTemplateSize);
    Finish(FlowStatus::Success);
}

void CFlows::OnSaveTemplate()
{
    BeginReport("save_template");
    if (!m_bTemplateValid) {
        Message("template is not exist!");
        return Finish(FlowStatus::BadInput);
    }
    FileDialogSpec spec;
    spec.strFilter = "Template File(*.fpt)|*.fpt|";
    std::string strPath;
    if (!m_ui.ChooseSaveFile(spec, strPath) || strPath.empty()) return Finish(FlowStatus::None);
    strPath = quorvane::templateFileName(strPath);
    m_report.SetText("file", strPath);
    try {
        quorvane::writeTemplateFile(strPath, std::vector<uint8_t>(m_abTemplate, m_abTemplate + m_nTemplateSize));
    } catch (const quorvane::Error& e) {
        Message(e.text());
        return Finish(FlowStatus::Failed);
    }
    Message(texts::TEMPLATE_SAVED_TEXT);
    Finish(FlowStatus::Success);
}

// ---------------------------------------------------------------- bulk

void CFlows::OnUpMultiTemplate()
{
    BeginReport("up_multi_template");
    std::string strFolder;
    const bool bChosen = m_ui.ChooseFolder("Select the folder to save templates", strFolder);
    ReadControls();
    if (!bChosen) return Finish(FlowStatus::None);
    m_report.SetText("folder", strFolder);

    EnableCommandButtons(false);
    m_ui.EnableControl(CTRL_STOP, true);
    m_bCancel = 0;
    int nSaved = 0;
    const unsigned nStart = TickMs();
    std::vector<uint8_t> abTemplate;
    FlowStatus status = FlowStatus::Success;
    std::string strFailure;

    // The slots to visit: the module's own list when it gives one (a nearly
    // empty store is then quick), else every slot.
    std::vector<int> slots;
    bool bListed = false;
    if (const int nResult = ops::BackupSlots(m_comm, slots, &bListed)) {
        strFailure = "\r\n" + texts::FlowResultText(nResult);
        m_report.nResult = nResult;
        status = FlowStatus::Failed;
    }
    const int nToVisit = static_cast<int>(slots.size());
    // The checked manifest of the library's and the CLI's backups, written
    // only once the backup is whole. One already there stops vouching for
    // the folder before the first file it names is overwritten.
    Manifest manifest;
    manifest.nCapacity = m_comm.g_nFpCount;
    bool bOldManifest = false;
    {
        Manifest old;
        std::string strIgnored;
        ReadManifest(strFolder, old, &bOldManifest, strIgnored);
    }

    // Until one arrives, a template is taken to be as large as a file of ours can be.
    long long nFound = 0, nSizeSeen = TEMPLATE_BUFFER_SIZE;
    const long long nExpected = m_nExpectedTemplates >= 0 ? m_nExpectedTemplates : bListed ? nToVisit : -1;
    FlowProgress progress;
    progress.strWhat = "Backing up templates";
    progress.nBaud = m_nLinkBaud;
    auto report = [&](int nSlotsDone) {
        const long long nLeft = nToVisit - nSlotsDone;
        long long nToFind = nExpected >= 0    ? std::max(0LL, nExpected - nFound)
                            : nSlotsDone > 0 ? nFound * nLeft / nSlotsDone
                                             : 0;
        progress.nWireLeft = nLeft * COMMAND_WIRE_BYTES + nToFind * TemplateWireBytes(nSizeSeen, false);
        m_ui.OnProgress(progress);
    };

    for (int iVisit = 0; iVisit < nToVisit && status == FlowStatus::Success; ++iVisit) {
        const int nSlot = slots[static_cast<size_t>(iVisit)];
        report(iVisit);
        progress.nWireDone += COMMAND_WIRE_BYTES;
        Pump();
        Show(Format("Upload Template : %d of %d", iVisit + 1, nToVisit));
        WriteControls();
        int nSize = 0, nResult = 0;
        std::string strReason;
        const ops::SlotRead read = ops::ReadBackupSlot(m_comm, nSlot, abTemplate, &nSize, &nResult, strReason);
        if (read == ops::SlotRead::Empty) {
            if (m_bCancel) break;
            continue;
        }
        if (read == ops::SlotRead::NoAnswer) {
            // No valid answer: every later slot would cost a time-out.
            if (m_bCancel) break;
            strFailure = texts::StoppedAtText(nSlot, nResult);
            m_report.nResult = nResult;
            m_report.Set("stopped_at", nSlot);
            status = FlowStatus::Failed;
            break;
        }
        if (read == ops::SlotRead::Refused) {
            m_report.nResult = nResult;
            m_report.skipped.push_back({nSlot, "", strReason});
            if (m_bCancel) break;
            continue;
        }
        ++nFound;
        nSizeSeen = nSize;
        m_nModuleTemplateSize = nSize;
        progress.nDone += nSize;
        progress.nWireDone += TemplateWireBytes(nSize, false);
        if (read == ops::SlotRead::TooLarge) {
            m_report.skipped.push_back({nSlot, "", strReason});
            if (m_bCancel) break;
            continue;
        }
        const std::string strFile = ops::BulkFileName(strFolder, nSlot);
        if (bOldManifest) {
            files::RemoveFile(strFolder + "/" + MANIFEST_NAME);
            bOldManifest = false;
        }
        if (files::WriteWholeFile(strFile, abTemplate.data(), static_cast<size_t>(nSize), true,
                                  files::FileAccess::Private, files::FileFlush::Later) != files::FileStatus::Ok) {
            const int nError = errno;
            m_report.Set("write_failures", m_report.Value("write_failures", 0) + 1);
            m_report.skipped.push_back(
                {nSlot, "", "cannot write " + files::BaseName(strFile) + ": " + std::strerror(nError)});
            if (m_bCancel) break;
            continue;
        }
        Pump();
        ++nSaved;
        m_report.anIds.push_back(nSlot);
        if (!manifest.nTemplateSize) manifest.nTemplateSize = nSize;
        manifest.entries.push_back({nSlot, files::BaseName(strFile), nSize,
                                    Sha256Hex(abTemplate.data(), static_cast<size_t>(nSize))});
        if (m_bCancel) break;
    }
    if (status == FlowStatus::Success && !m_bCancel) report(nToVisit);
    // Saved means on the disk, not in its cache.
    if (nSaved > 0 && !files::FlushFolder(strFolder)) {
        strFailure += "\r\nCannot flush " + strFolder + ": " + files::LastFileError();
        status = FlowStatus::Failed;
    }
    if (m_bCancel && status == FlowStatus::Success) status = FlowStatus::Canceled;
    // A backup that left slots behind is not a whole backup.
    if (!m_report.skipped.empty() && status == FlowStatus::Success) status = FlowStatus::Failed;
    if (status == FlowStatus::Success) {
        manifest.strTool = std::string("quorvane ") + quorvane::version();
        char sz[32];
        std::tm tmNow{};
        LocalTime(std::time(nullptr), &tmNow);
        std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%S", &tmNow);
        manifest.strDate = sz;
        std::string strSN, strError;
        if (ops::GetSerialNumber(m_comm, strSN) == 0) manifest.strSerial = strSN;
        if (!WriteManifest(strFolder, manifest, strError)) {
            strFailure += "\r\n" + Format(flows::InLanguage(MANIFEST_NOT_WRITTEN, m_ctl.nLanguage), MANIFEST_NAME,
                                            strError.c_str());
            status = FlowStatus::Failed;
        }
    }

    const int nMs = static_cast<int>(TickMs() - nStart);
    Show(texts::BackupCountText(nSaved, nMs) + strFailure + texts::SkippedText("Not Saved", m_report.skipped) +
         texts::SavedToText(nSaved, files::FullPath(strFolder)));
    m_report.Set("count", nSaved);
    m_report.Set("total_ms", nMs);
    WriteControls();
    EnableCommandButtons(true);
    Finish(status);
}

void CFlows::OnDownMultiTemplate()
{
    BeginReport("down_multi_template");
    std::string strFolder;
    if (!m_ui.ChooseFolder("Select the folder to open templates", strFolder)) return Finish(FlowStatus::None);
    m_report.SetText("folder", strFolder);
    const int nLanguage = m_ctl.nLanguage;
    auto refuse = [&](const std::string& strText) {
        Show(strText);
        WriteControls();
        Finish(FlowStatus::Failed);
    };

    // A folder with a manifest is restored by it, after its checks, as the
    // CLI's restore does: each template into its own slot.
    Manifest manifest;
    bool bManifest = false;
    std::string strError;
    if (!ReadManifest(strFolder, manifest, &bManifest, strError))
        return refuse(Format(flows::InLanguage(MANIFEST_UNUSABLE, nLanguage), MANIFEST_NAME, strError.c_str()));
    std::vector<ops::FolderFile> items;
    std::vector<ops::FolderRefusal> refused;
    ops::TakeBackupFiles(strFolder, bManifest ? &manifest : nullptr, items, refused);
    bool bBySlot = bManifest;
    if (bManifest) {
        int nHighest = 0;
        for (const ManifestEntry& e : manifest.entries) nHighest = std::max(nHighest, e.nSlot);
        if (nHighest > m_comm.g_nFpCount)
            return refuse(Format(flows::InLanguage(BEYOND_CAPACITY, nLanguage), MANIFEST_NAME, nHighest,
                                 m_comm.g_nFpCount));
        int nResult = 0;
        const std::string strWhy =
            ModuleMismatch(m_comm, manifest, items.empty() ? nullptr : &items.front().bytes, &nResult);
        if (nResult == RES_COMM_FAIL) {
            EndIfFailed(nResult);
            return WriteControls();
        }
        if (!strWhy.empty()) return refuse(Format(flows::InLanguage(MODULE_MISMATCH, nLanguage), strWhy.c_str()));
    } else if (!items.empty()) {
        // Named by slot, as every backup of the dialog's is: the operator's slot
        // numbers stand for people, so the names are the default.
        bool bNamed = true;
        for (const ops::FolderFile& f : items) {
            const int n = SlotOfName(f.strFile);
            bNamed = bNamed && n >= 1 && n <= m_comm.g_nFpCount;
        }
        for (const ops::FolderRefusal& k : refused) bNamed = bNamed && SlotOfName(k.strFile) > 0;
        if (bNamed &&
            m_ui.MessageBox(flows::InLanguage(ASK_SLOTS_BY_NAME, nLanguage), flows::InLanguage(DOWN_MULTI_CAPTION, nLanguage),
                            FlowIcon::Question, FlowButtons::YesNo) == FlowAnswer::Yes) {
            bBySlot = true;
            for (ops::FolderFile& f : items) f.nSlot = SlotOfName(f.strFile);
        }
    }

    // Before anything is stored: how many go where, and which of those slots hold one already.
    std::vector<int> targets;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!bBySlot && static_cast<int>(i) >= m_comm.g_nFpCount) break;
        targets.push_back(bBySlot ? items[i].nSlot : static_cast<int>(i) + 1);
    }
    if (!targets.empty()) {
        std::vector<int> used, inUse;
        const int nResult = ops::EnrolledSlots(m_comm, used);
        if (nResult == RES_COMM_FAIL) {
            EndIfFailed(nResult);
            return WriteControls();
        }
        std::vector<int> sorted = targets;
        std::sort(sorted.begin(), sorted.end());
        for (int n : sorted)
            if (std::find(used.begin(), used.end(), n) != used.end()) inUse.push_back(n);
        std::string strText = Format(flows::InLanguage(GOING_INTO, nLanguage), static_cast<int>(targets.size()),
                                     SlotList(sorted).c_str());
        strText += "\r\n";
        strText += inUse.empty() ? flows::InLanguage(NONE_IN_USE, nLanguage)
                                 : Format(flows::InLanguage(IN_USE, nLanguage), SlotList(inUse).c_str());
        strText += std::string("\r\n") + flows::InLanguage(STORE_THEM, nLanguage);
        if (m_ui.MessageBox(strText, flows::InLanguage(DOWN_MULTI_CAPTION, nLanguage), FlowIcon::Question,
                            FlowButtons::OkCancel) != FlowAnswer::Ok) {
            Show(flows::InLanguage(NOTHING_RESTORED, nLanguage));
            WriteControls();
            return Finish(FlowStatus::Canceled);
        }
    }
    RestoreFiles(strFolder, std::move(items), refused, bBySlot);
}

void CFlows::RestoreFiles(const std::string& strFolder, std::vector<ops::FolderFile> items,
                          const std::vector<ops::FolderRefusal>& refused, bool bBySlot)
{
    EnableCommandButtons(false);
    m_ui.EnableControl(CTRL_STOP, true);
    m_bCancel = 0;
    int nSlot = 1;
    for (const ops::FolderRefusal& k : refused) m_report.skipped.push_back({k.nSlot, k.strFile, k.strWhy});
    std::vector<std::pair<std::string, int>> placed;

    [&] {
        uint32_t dwHeld = 0;
        int nResult = ops::DuplicationCheckOff(m_comm, &dwHeld);
        if (EndIfFailed(nResult)) return WriteControls();

        const unsigned nStart = TickMs();
        FlowStatus status = FlowStatus::Success;
        std::vector<uint8_t> abTemplate;
        std::string strFailure;
        int nStored = 0;

        // What each file will put on the line, from its size; one that cannot be a template puts nothing.
        auto wireOf = [this](long long nSize) {
            if (nSize > TEMPLATE_BUFFER_SIZE) return 0LL;
            long long n = TemplateWireBytes(nSize, true) + COMMAND_WIRE_BYTES;
            if (m_bVerifyRestore) n += COMMAND_WIRE_BYTES + TemplateWireBytes(nSize, false);
            return n;
        };
        std::vector<long long> wires;
        FlowProgress progress;
        progress.strWhat = "Restoring templates";
        progress.nBaud = m_nLinkBaud;
        for (const ops::FolderFile& f : items) {
            wires.push_back(wireOf(static_cast<long long>(f.bytes.size())));
            progress.nWireLeft += wires.back();
        }
        // A link failure ends the restore at once, naming where.
        auto stopAt = [&](const std::string& strFile, int nTarget, int nFailed) {
            strFailure = Format("\r\nStopped at %s (template %d)\r\n", strFile.c_str(), nTarget) +
                         texts::FlowResultText(nFailed);
            ShowResult(nFailed);
            WriteControls();
            m_report.nResult = nFailed;
            m_report.Set("stopped_at", nTarget);
            status = FlowStatus::Failed;
        };
        size_t iItem = 0;
        for (const ops::FolderFile& f : items) {
            m_ui.OnProgress(progress);
            progress.nWireDone += wires[iItem];
            progress.nWireLeft -= wires[iItem];
            ++iItem;
            Pump();
            if (m_bClosing || !m_bConnected) {
                status = FlowStatus::Canceled;
                break;
            }
            // The bytes checked are the bytes sent.
            const size_t nLen = f.bytes.size();
            const int nTarget = bBySlot ? f.nSlot : nSlot;
            std::string strMismatch;
            nResult = ops::RestoreTemplate(m_comm, nTarget, f.bytes.data(), nLen, m_bVerifyRestore, strMismatch);
            if (!strMismatch.empty()) m_report.mismatched.push_back({nTarget, f.strFile, strMismatch});
            if (nResult) {
                stopAt(f.strFile, nTarget, nResult);
                break;
            }
            if (m_bVerifyRestore && strMismatch.empty()) m_report.Set("verified", m_report.Value("verified", 0) + 1);
            ++nStored;
            placed.emplace_back(f.strFile, nTarget);
            progress.nDone += static_cast<long long>(nLen);
            Show(Format("Downloaded Template Count : %d of %d", nStored, static_cast<int>(items.size())));
            WriteControls();
            Pump();
            ++nSlot;
            if (m_bCancel || (!bBySlot && nSlot == m_comm.g_nFpCount + 1)) break;
        }
        if (status == FlowStatus::Success && !m_bCancel && iItem == items.size()) m_ui.OnProgress(progress);
        if (m_bCancel && status == FlowStatus::Success) status = FlowStatus::Canceled;
        if ((!m_report.skipped.empty() || !m_report.mismatched.empty()) && status == FlowStatus::Success)
            status = FlowStatus::Failed;

        if (m_bConnected) ops::DuplicationCheckBack(m_comm, dwHeld);
        const int nMs = static_cast<int>(TickMs() - nStart);
        // Which file went to which slot: each, or for many the first and the last.
        std::string strPlaced;
        const int nLanguage = m_ctl.nLanguage;
        if (placed.size() > 8)
            strPlaced = "\r\n" + Format(flows::InLanguage(FILES_TO_SLOTS, nLanguage), static_cast<int>(placed.size()),
                                          placed.front().first.c_str(), placed.front().second,
                                          placed.back().first.c_str(), placed.back().second);
        else
            for (const auto& p : placed)
                strPlaced += "\r\n" + Format(flows::InLanguage(FILE_TO_SLOT, nLanguage), p.first.c_str(), p.second);
        Show(texts::TotalTimeText(nMs) + strFailure + texts::SkippedText("Not Restored", m_report.skipped) +
             texts::SkippedText("Not Verified", m_report.mismatched) +
             texts::RestoredFromText(nStored, files::FullPath(strFolder)) + strPlaced);
        WriteControls();
        m_report.Set("count", nStored);
        m_report.Set("total_ms", nMs);
        Finish(status);
    }();

    EnableCommandButtons(true);
}
