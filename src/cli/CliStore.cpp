#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Cli.h"
#include "QuorvaneVersion.h"
#include "flows/FlowTexts.h"
#include "flows/FlowsFolder.h"
#include "flows/FlowsInternal.h"
#include "module/ManifestCheck.h"
#include "protocol/Protocol.h"
#include "protocol/ResultText.h"
#include "util/Calendar.h"
#include "util/ParseInt.h"

int Cli::Template(const std::vector<std::string>& a)
{
    if (a.size() >= 2 && a[1] == "get") {
        std::string strId, strOut;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
            else if (strId.empty()) strId = a[i];
            else return Usage("template get: unexpected argument " + a[i]);
        }
        if (strId.empty() || strOut.empty()) return Usage("template get ID -o FILE.fpt");
        int nSlot = 0;
        if (!CheckId(strId, &nSlot)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        std::vector<uint8_t> templ;
        const bool bRead = Op("up_template", [&] {
            m_rep.Set("id", nSlot);
            templ = Mod().getTemplate(nSlot);
            m_rep.Set("size", static_cast<long long>(templ.size()));
            return std::string(flows::SUCCESS_TEXT);
        });
        if (!bRead) return Finish(m_rep);
        // Saved as the dialog's Save Template saves: biometric data, owner only.
        m_rep = FlowReport();
        const std::string strPath = CFlows::TemplateFileName(strOut);
        m_rep.SetText("file", strPath);
        switch (flows::WriteWholeFile(strPath, templ.data(), templ.size(), false, flows::FileAccess::Private)) {
        case flows::FileStatus::Ok:
            EndWithMessage("save_template", FlowStatus::Success, flows::TEMPLATE_SAVED_TEXT);
            break;
        case flows::FileStatus::OpenFailed:
            EndWithMessage("save_template", FlowStatus::Failed,
                           flows::TemplateCreateFailedText(flows::LastFileError()));
            break;
        default:
            EndWithMessage("save_template", FlowStatus::Failed,
                           flows::TemplateWriteFailedText(flows::LastFileError()));
            break;
        }
        return Finish(m_rep);
    }
    if (a.size() == 4 && a[1] == "put") {
        int nSlot = 0;
        if (!CheckId(a[2], &nSlot) || !CheckTemplateFile(a[3])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        std::vector<uint8_t> templ;
        if (!ReadTemplateFile(a[3], templ)) return Finish(m_rep);
        Op("down_template", [&] {
            m_rep.Set("id", nSlot);
            Mod().putTemplate(nSlot, templ);
            return std::string(flows::SUCCESS_TEXT);
        });
        return Finish(m_rep);
    }
    return Usage("template get ID -o FILE.fpt | template put ID FILE.fpt");
}

bool Cli::ReadTemplateFile(const std::string& strPath, std::vector<uint8_t>& templ)
{
    templ.resize(TEMPLATE_BUFFER_SIZE);
    size_t nRead = 0;
    const flows::FileStatus status = flows::ReadWholeFile(strPath, templ.data(), templ.size(), &nRead, false);
    templ.resize(nRead);
    if (status == flows::FileStatus::Ok) return true;
    // Checked before connecting; only a file changed since then gets here.
    m_rep = FlowReport();
    m_rep.SetText("file", strPath);
    EndWithMessage("open_template", FlowStatus::Failed,
                   status == flows::FileStatus::TooLarge ? flows::TemplateTooLargeText()
                                                         : flows::TemplateOpenFailedText(flows::LastFileError()));
    return false;
}

int Cli::Backup(const std::string& strFolder)
{
    if (!IsDirectory(strFolder)) {
        const std::string strProblem = MakeFolders(strFolder);
        if (!strProblem.empty()) {
            m_out.Err(Format("quorvane-cli: cannot create %s: %s", strFolder.c_str(), strProblem.c_str()));
            return EXIT_USAGE;
        }
    }
    // The backup already there, if any: its files that the new one does not
    // name go once the new one is in. A folder without one of our manifests
    // keeps every file it has.
    Manifest old;
    bool bOld = false;
    {
        std::string strIgnored;
        if (!ReadManifest(strFolder, old, &bOld, strIgnored)) old = Manifest();
    }
    if (int n = Connect()) return n;

    // Everything is made in a private folder inside DIR and moved in only
    // when whole, so DIR holds the old backup or the new one, never a mix.
    const std::string strStage = flows::MakeStagingFolder(strFolder, ".quorvane-backup-");
    if (strStage.empty()) {
        m_out.Err(Format("quorvane-cli: cannot create a folder in %s: %s", strFolder.c_str(),
                     std::strerror(errno)));
        return Emit(false, 0, "", EXIT_FAILED);
    }
    const char* pszKept = bOld ? "the previous backup is kept" : "nothing was added to it";
    Manifest m;
    m.strTool = QUORVANE_VERSION_LINE;
    m.nCapacity = m_opt.nCapacity;
    {
        char sz[32];
        std::time_t now = std::time(nullptr);
        std::tm tmNow;
        LocalTime(now, &tmNow);
        std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%S", &tmNow);
        m.strDate = sz;
    }
    m_flows.OnGetModuleSN();
    if (m_flows.LastReport().status == FlowStatus::Success) m.strSerial = m_flows.LastReport().Text("sn");

    if (m_ui.ShowsProgress()) {
        // The bar's time left counts the templates still to come, not only the slots.
        int nCount = 0;
        if (m_flows.m_comm.GetEnrollCount(1, static_cast<uint16_t>(m_opt.nCapacity), &nCount) == 0)
            m_flows.m_nExpectedTemplates = nCount;
    }
    m_ui.m_paths = {strStage};
    m_strFolder = strFolder;
    // The staging folder is no place to name: the line is ours once the files are in.
    m_flows.m_bBulkNamesFolder = false;
    m_flows.OnUpMultiTemplate();
    const FlowReport& r = m_flows.LastReport();
    if (r.status != FlowStatus::Success) {
        flows::RemoveFolderAndFiles(strStage);
        m_out.Err(Format("quorvane-cli: the backup is not whole; %s is left as it was (%s)", strFolder.c_str(),
                     pszKept));
        const int nExit = Finish();
        return nExit ? nExit : EXIT_FAILED;
    }

    std::string strError;
    bool bOk = true;
    for (int nSlot : r.anIds) {
        ManifestEntry e;
        e.nSlot = nSlot;
        const std::string strPath = CFlows::BulkFileName(strStage, nSlot);
        e.strFile = strPath.substr(strPath.rfind('/') + 1);
        if (!HashFile(strPath, e.strSha256, e.nSize, strError)) {
            strError = e.strFile + ": " + strError;
            bOk = false;
            break;
        }
        if (!m.nTemplateSize) m.nTemplateSize = static_cast<int>(e.nSize);
        m.entries.push_back(e);
    }
    if (bOk) bOk = WriteManifest(strStage, m, strError);
    // In: the templates, then away: what only the old manifest named, and
    // last the manifest that makes the new backup the folder's.
    for (size_t i = 0; bOk && i < m.entries.size(); ++i) {
        const std::string& strName = m.entries[i].strFile;
        if (const int nError = flows::MoveFileOver(strStage + "/" + strName, strFolder + "/" + strName)) {
            strError = "cannot move " + strName + " in: " + std::strerror(nError);
            bOk = false;
            if (i > 0) pszKept = "its manifest is the previous one; files it names may have changed and will be refused";
        }
    }
    if (!bOk) {
        flows::RemoveFolderAndFiles(strStage);
        m_out.Err(Format("quorvane-cli: %s; %s is left without the new backup (%s)", strError.c_str(),
                     strFolder.c_str(), pszKept));
        const int nExit = Finish();
        return nExit ? nExit : EXIT_FAILED;
    }
    const std::string strManifest = strFolder + "/" + MANIFEST_NAME;
    if (const int nError = flows::MoveFileOver(strStage + "/" + MANIFEST_NAME, strManifest)) {
        flows::RemoveFolderAndFiles(strStage);
        m_out.Err(Format("quorvane-cli: cannot move %s in: %s", MANIFEST_NAME, std::strerror(nError)));
        const int nExit = Finish();
        return nExit ? nExit : EXIT_FAILED;
    }
    for (const ManifestEntry& e : old.entries) {
        const bool bKept = std::any_of(m.entries.begin(), m.entries.end(),
                                       [&](const ManifestEntry& n) { return n.strFile == e.strFile; });
        if (!bKept) flows::RemoveFile(strFolder + "/" + e.strFile);
    }
    flows::RemoveFolderAndFiles(strStage);
    m_json.Add("manifest", strManifest);
    m_ui.m_inputs.strResult += "\r\nSaved " + std::to_string(m.entries.size()) + " templates to " +
                               CFlows::FullPath(strFolder);
    return Finish();
}

int Cli::ReadBackupFolder(const std::string& strFolder, Manifest& m, bool* pbManifest)
{
    if (!IsDirectory(strFolder)) {
        m_out.Err(Format("quorvane-cli: %s is not a folder", strFolder.c_str()));
        return EXIT_USAGE;
    }
    std::string strError;
    if (!ReadManifest(strFolder, m, pbManifest, strError)) {
        m_out.Err(Format("quorvane-cli: %s/%s: %s", strFolder.c_str(), MANIFEST_NAME, strError.c_str()));
        return EXIT_USAGE;
    }
    return 0;
}

int Cli::Restore(const std::vector<std::string>& a)
{
    std::string strFolder;
    bool bVerify = false, bForce = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--verify") bVerify = true;
        else if (a[i] == "--force") bForce = true;
        else if (strFolder.empty()) strFolder = a[i];
        else return Usage("restore DIR [--verify] [--force]");
    }
    if (strFolder.empty()) return Usage("restore DIR [--verify] [--force]");
    Manifest m;
    bool bManifest = false;
    if (int n = ReadBackupFolder(strFolder, m, &bManifest)) return n;
    if (!bManifest) {
        if (int n = Connect()) return n;
        m_flows.m_bVerifyRestore = bVerify;
        m_ui.m_paths = {strFolder};
        m_flows.OnDownMultiTemplate();
        return Finish();
    }

    // Every file is checked against the manifest before anything is sent.
    std::vector<CFlows::BulkRestoreItem> items;
    std::vector<FlowSkip> refused;
    int nHighest = 0;
    for (const ManifestEntry& e : m.entries) {
        // Read once: the bytes checked are the bytes sent.
        CFlows::BulkRestoreItem item{strFolder + "/" + e.strFile, e.nSlot, true, {}};
        std::string strWhy;
        const std::string strReal = flows::ResolveInsideFolder(strFolder, item.strPath, strWhy);
        item.abBytes.resize(TEMPLATE_BUFFER_SIZE);
        size_t nRead = 0;
        errno = 0;
        if (strReal.empty()) {
            refused.push_back({e.nSlot, e.strFile, strWhy});
            continue;
        }
        switch (flows::ReadWholeFile(strReal, item.abBytes.data(), item.abBytes.size(), &nRead, true)) {
        case flows::FileStatus::Ok: break;
        case flows::FileStatus::TooLarge: strWhy = "too large"; break;
        case flows::FileStatus::OpenFailed: strWhy = errno ? std::strerror(errno) : "not a regular file"; break;
        default: strWhy = "cannot be read whole"; break;
        }
        item.abBytes.resize(nRead);
        if (!strWhy.empty())
            refused.push_back({e.nSlot, e.strFile, strWhy});
        else if (static_cast<long long>(nRead) != e.nSize || Sha256Hex(item.abBytes.data(), nRead) != e.strSha256)
            refused.push_back({e.nSlot, e.strFile, "damaged: its SHA-256 is not the manifest's"});
        else
            items.push_back(std::move(item));
        nHighest = std::max(nHighest, e.nSlot);
    }
    if (nHighest > m_opt.nCapacity) {
        m_out.Err(Format("quorvane-cli: %s/%s: slot %d is beyond the capacity of %d; nothing restored",
                     strFolder.c_str(), MANIFEST_NAME, nHighest, m_opt.nCapacity));
        return EXIT_USAGE;
    }
    if (int n = Connect()) return n;
    if (nHighest > 0) {
        // The module itself must have every slot named, whatever --force says.
        int nOccupied = 0;
        const int nResult = m_flows.m_comm.GetStatus(static_cast<uint16_t>(nHighest), &nOccupied);
        if (nResult == RES_COMM_FAIL) return Emit(false, nResult, ResultText(nResult), EXIT_LINK);
        if (nResult) {
            m_out.Err(Format("quorvane-cli: the module has no slot %d (%s); nothing restored", nHighest,
                         ResultText(nResult).c_str()));
            return Emit(false, nResult, "", EXIT_USAGE);
        }
    }
    if (!bForce) {
        const std::string strWhy = ModuleMismatch(m_flows.m_comm, m, items.empty() ? nullptr : &items.front().abBytes);
        if (!strWhy.empty()) {
            m_out.Err(Format("quorvane-cli: %s; nothing restored (--force restores anyway)", strWhy.c_str()));
            return Emit(false, 0, "", EXIT_USAGE);
        }
    }
    m_json.Add("manifest", strFolder + "/" + MANIFEST_NAME);
    m_flows.m_bVerifyRestore = bVerify;
    m_flows.RestoreToSlots(strFolder, items, refused);
    return Finish();
}

int Cli::Diff(const std::string& strFolder)
{
    Manifest m;
    bool bManifest = false;
    if (int n = ReadBackupFolder(strFolder, m, &bManifest)) return n;
    // The slots of the folder: the manifest's, else the NNNN.fpt names a backup gives.
    std::vector<CFlows::BulkRestoreItem> items;
    if (bManifest) {
        for (const ManifestEntry& e : m.entries) items.push_back({strFolder + "/" + e.strFile, e.nSlot, false, {}});
    } else {
        for (const std::string& strPath : CFlows::ListTemplateFiles(strFolder)) {
            const std::string strName = strPath.substr(strPath.rfind('/') + 1);
            long long n = 0;
            if (strName.size() == 8 && strName.compare(4, 4, ".fpt") == 0 && ParseInt(strName.substr(0, 4), 1, 9999, &n))
                items.push_back({strPath, static_cast<int>(n), false, {}});
        }
    }
    if (int n = Connect()) return n;
    m_flows.CompareWithFiles(strFolder, items);
    const FlowReport& r = m_flows.LastReport();
    std::vector<int> onModule, onlyFolder, different;
    for (const FlowSkip& d : r.differences)
        (d.strReason == "module" ? onModule : d.strReason == "folder" ? onlyFolder : different).push_back(d.nSlot);
    m_json.Add("only_module", onModule);
    m_json.Add("only_folder", onlyFolder);
    m_json.Add("different", different);
    return Finish();
}
