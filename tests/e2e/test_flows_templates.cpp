// The template store, single templates between module and PC, and bulk
// backup and restore through a folder, against quorvane-sim.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "protocol/ResultText.h"

namespace {

bool StartsWith(const std::string& s, const std::string& strPrefix) { return s.rfind(strPrefix, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& strEnd)
{
    return s.size() >= strEnd.size() && s.compare(s.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

std::vector<uint8_t> HeldTemplate(const CFlows& flows)
{
    return std::vector<uint8_t>(flows.m_abTemplate, flows.m_abTemplate + flows.m_nTemplateSize);
}

// The template of a slot, fetched through Up Template.
std::vector<uint8_t> SlotTemplate(FlowRig& rig, int nSlot)
{
    rig.ui.controls.strUserId = std::to_string(nSlot);
    EXPECT_EQ(rig.Run(&CFlows::OnUpTemplate), "Result : Success") << nSlot;
    return HeldTemplate(rig.flows);
}

TEST(FlowsTemplates, StoreQueries)
{
    FlowRig rig({"--capacity", "500"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.flows.OnFpCountChange(0);
    for (const char* psz : {"store 3 1", "store 7 2", "break 7"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    rig.ui.controls.strUserId = "3";

    const struct {
        void (CFlows::*pfn)();
        const char* pszUserId;
        std::string strResult;
    } cases[] = {
        {&CFlows::OnGetUserCount, "1", "Result : Success\r\nEnroll Count = 2"},
        {&CFlows::OnGetEmptyId, "1", "Result : Success\r\nEmpty ID = 1"},
        {&CFlows::OnGetStatus, "3", "Result : Success\r\nStatus : Not Empty"},
        {&CFlows::OnGetStatus, "4", "Result : Success\r\nStatus : Empty"},
        {&CFlows::OnGetBrokenId, "1", "Result : Success\r\nBroken FP Count : 1\r\nFirst Broken FP No : 7"},
        {&CFlows::OnGetEnrolledIdList, "", "Result : Success\r\nEnroll Count = 2\r\nID = \r\n3\r\n7\r\n"},
        {&CFlows::OnDeleteId, "3", "Result : Success"},
        {&CFlows::OnGetEnrolledIdList, "", "Result : Success\r\nEnroll Count = 1\r\nID = \r\n7\r\n"},
        {&CFlows::OnDeleteAll, "1", "Result : Success"},
        {&CFlows::OnGetUserCount, "1", "Result : Success\r\nEnroll Count = 0"},
    };
    for (const auto& c : cases) {
        rig.ui.controls.strUserId = c.pszUserId;
        EXPECT_EQ(rig.Run(c.pfn), c.strResult);
        EXPECT_TRUE(rig.ui.boxes.empty()) << c.strResult;
        EXPECT_TRUE(rig.ui.commandToggles.empty()) << c.strResult;  // no busy state
    }
    EXPECT_EQ(rig.flows.LastReport().Value("count"), 0);

    // A slot beyond the capacity never reaches the module.
    const long nPackets = rig.SimValue("packets");
    rig.ui.controls.strUserId = "501";
    rig.Run(&CFlows::OnGetStatus);
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Please input correct user id(1~500)"});
    EXPECT_EQ(rig.SimValue("packets"), nPackets);
}

TEST(FlowsTemplates, DeleteAllAsksFirstAndNoDeletesNothing)
{
    FlowRig rig({"--capacity", "500"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.flows.OnFpCountChange(0);
    for (const char* psz : {"store 3 1", "store 7 2"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    rig.ui.controls.strUserId = "1";
    const std::vector<std::string> asked{"Delete all 2 templates on the module? This cannot be undone."};

    rig.ui.controls.strResult = "before";
    rig.ui.questionAnswers = {false};
    EXPECT_EQ(rig.Run(&CFlows::OnDeleteAll), "before");
    EXPECT_EQ(rig.ui.questions, asked);
    EXPECT_EQ(rig.SimValue("enrolled"), 2);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::None);

    rig.ui.questions.clear();
    rig.ui.questionAnswers = {true};
    EXPECT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    EXPECT_EQ(rig.ui.questions, asked);
    EXPECT_EQ(rig.SimValue("enrolled"), 0);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);
}

TEST(FlowsTemplates, UpAndDownTemplate)
{
    TempDir dir;
    for (const char* pszSize : {"498", "1500"}) {
        FlowRig rig({"--template-size", pszSize});
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        ASSERT_EQ(rig.sim.Control("store 2 4"), "ok");

        const std::vector<uint8_t> tmpl = SlotTemplate(rig, 2);
        ASSERT_EQ(tmpl.size(), static_cast<size_t>(std::stoi(pszSize)));
        EXPECT_EQ(rig.ui.controls.strTemplate, CFlows::FormatHexDump(tmpl.data(), static_cast<int>(tmpl.size()), 8));
        EXPECT_EQ(rig.flows.m_bTemplateValid, 1);
        EXPECT_EQ(rig.ui.commandToggles, (std::vector<bool>{false, true}));
        EXPECT_TRUE(rig.ui.enabled.at(CTRL_DISCONNECT));

        // The same finger in another slot is a duplicate while the check is on.
        rig.ui.controls.strUserId = "10";
        EXPECT_EQ(rig.Run(&CFlows::OnDownTemplate), "Result : Fail\r\nDuplication ID = 2");
        rig.ui.controls.strUserId = "2";
        ASSERT_EQ(rig.Run(&CFlows::OnDeleteId), "Result : Success");
        rig.ui.controls.strUserId = "10";
        EXPECT_EQ(rig.Run(&CFlows::OnDownTemplate), "Result : Success");
        EXPECT_EQ(SlotTemplate(rig, 10), tmpl);

        // Through a file and back: the same text and the same bytes.
        const std::string strShown = rig.ui.controls.strTemplate;
        rig.ui.saveFiles.push_back(dir / (std::string("t") + pszSize));
        rig.Run(&CFlows::OnSaveTemplate);
        ASSERT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Success!"});
        rig.ui.controls.strTemplate.clear();
        rig.ui.openFiles.push_back(dir / (std::string("t") + pszSize + ".fpt"));
        rig.Run(&CFlows::OnOpenTemplate);
        EXPECT_EQ(rig.ui.controls.strTemplate, strShown);
        EXPECT_EQ(HeldTemplate(rig.flows), tmpl);
    }
}

TEST(FlowsTemplates, OpenRefusesAFileThatCannotBeThisModulesTemplate)
{
    TempDir dir;
    FlowRig rig({"--template-size", "498"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("store 2 4"), "ok");
    WriteFileBytes(dir / "empty.fpt", {});
    WriteFileBytes(dir / "short.fpt", std::vector<uint8_t>(497, 0x41));
    WriteFileBytes(dir / "right.fpt", std::vector<uint8_t>(498, 0x42));
    auto open = [&](const char* pszName) {
        rig.ui.openFiles.push_back(dir / pszName);
        rig.Run(&CFlows::OnOpenTemplate);
        return rig.ui.BoxTexts();
    };

    // Before the module has given a template, only an empty file is sure to be wrong.
    EXPECT_EQ(open("empty.fpt"), std::vector<std::string>{"Template file is empty!"});
    EXPECT_EQ(rig.flows.m_bTemplateValid, 0);

    const std::vector<uint8_t> tmpl = SlotTemplate(rig, 2);
    ASSERT_EQ(tmpl.size(), 498u);
    const std::string strShown = rig.ui.controls.strTemplate;
    const long nPackets = rig.SimValue("packets");
    struct {
        const char* pszFile;
        std::vector<std::string> boxes;
    } refused[] = {
        {"empty.fpt", {"Template file is empty!"}},
        {"short.fpt", {"Template file has 497 bytes, but the module's templates have 498 bytes!"}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(open(c.pszFile), c.boxes) << c.pszFile;
        EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::BadInput) << c.pszFile;
        // The template held stays, shown as it was.
        EXPECT_EQ(HeldTemplate(rig.flows), tmpl) << c.pszFile;
        EXPECT_EQ(rig.ui.controls.strTemplate, strShown) << c.pszFile;
    }
    EXPECT_EQ(rig.SimValue("packets"), nPackets);
    EXPECT_TRUE(open("right.fpt").empty());
    EXPECT_EQ(HeldTemplate(rig.flows), std::vector<uint8_t>(498, 0x42));
}

TEST(FlowsTemplates, AFailedUploadKeepsTheHeldTemplate)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    ASSERT_EQ(rig.sim.Control("store 2 2"), "ok");
    const std::vector<uint8_t> tmpl = SlotTemplate(rig, 1);
    const std::string strShown = rig.ui.controls.strTemplate;

    // An empty slot: the module refuses.
    rig.ui.controls.strUserId = "3";
    EXPECT_NE(rig.Run(&CFlows::OnUpTemplate), "Result : Success");
    EXPECT_EQ(HeldTemplate(rig.flows), tmpl);

    // The data packet arrives damaged half-way (answers: load, upload, data).
    ASSERT_EQ(rig.sim.Control("fault corrupt 3 100"), "ok");
    rig.ui.controls.strUserId = "2";
    EXPECT_EQ(rig.Run(&CFlows::OnUpTemplate), ResultText(RES_COMM_FAIL));
    EXPECT_EQ(HeldTemplate(rig.flows), tmpl);
    EXPECT_EQ(rig.ui.controls.strTemplate, strShown);
    EXPECT_EQ(rig.flows.m_bTemplateValid, 1);
    EXPECT_EQ(rig.ui.commandToggles, (std::vector<bool>{false, true}));
}

class FlowsBulk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        rig.flows.OnFpCountChange(0);
    }

    std::string Backup(const std::string& strFolder)
    {
        rig.ui.folders.push_back(strFolder);
        return rig.Run(&CFlows::OnUpMultiTemplate);
    }
    std::string Restore(const std::string& strFolder)
    {
        rig.ui.folders.push_back(strFolder);
        return rig.Run(&CFlows::OnDownMultiTemplate);
    }

    FlowRig rig{{"--capacity", "500"}};
    TempDir dir;
};

// The summary's head, its time in whole milliseconds on a line of its own.
bool IsSummary(const std::string& s, const std::string& strPrefix)
{
    const size_t nTime = s.find("Total Time : ");
    if (!StartsWith(s, strPrefix) || nTime == std::string::npos) return false;
    size_t n = nTime + 13;
    const size_t nDigits = n;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n > nDigits && s.compare(n, 2, "ms") == 0 && (n + 2 == s.size() || s.compare(n + 2, 2, "\r\n") == 0);
}

TEST_F(FlowsBulk, BackupAndRestoreAModuleWithGaps)
{
    for (const char* psz : {"store 1 1", "store 3 2", "store 500 3"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    const std::vector<uint8_t> t1 = SlotTemplate(rig, 1), t3 = SlotTemplate(rig, 3), t500 = SlotTemplate(rig, 500);

    const std::string s = Backup(dir.Path());
    EXPECT_TRUE(IsSummary(s, "Uploaded Template Count : 3\r\nTotal Time : ")) << s;
    EXPECT_EQ(rig.ui.folderTitles, std::vector<std::string>{"Select the folder to save templates"});
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0001.fpt", "0003.fpt", "0500.fpt", "manifest.json"}));
    EXPECT_EQ(ReadFileBytes(dir / "0001.fpt"), t1);
    EXPECT_EQ(ReadFileBytes(dir / "0003.fpt"), t3);
    EXPECT_EQ(ReadFileBytes(dir / "0500.fpt"), t500);
    EXPECT_TRUE(rig.ui.SawInOrder({"Upload Template : 1 of 3", "Upload Template : 2 of 3", "Upload Template : 3 of 3"}));
    EXPECT_NE(s.find("\r\nSaved 3 templates to " + dir.Path()), std::string::npos) << s;
    // Busy with Stop, Disconnect left alone.
    for (bool b : rig.ui.commandsAtPump) EXPECT_FALSE(b);
    EXPECT_EQ(rig.ui.enabled.at(CTRL_DISCONNECT), true);
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
    EXPECT_EQ(rig.flows.LastReport().Value("count"), 3);

    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    const std::string r = Restore(dir.Path());
    EXPECT_TRUE(IsSummary(r, "Total Time : ")) << r;
    EXPECT_EQ(rig.ui.folderTitles, std::vector<std::string>{"Select the folder to open templates"});
    EXPECT_TRUE(rig.ui.SawInOrder({"Downloaded Template Count : 1 of 3", "Downloaded Template Count : 2 of 3",
                                   "Downloaded Template Count : 3 of 3"}));
    EXPECT_NE(r.find("\r\nRestored 3 templates from " + dir.Path()), std::string::npos) << r;
    // By the manifest, each template back into its own slot.
    EXPECT_EQ(rig.Run(&CFlows::OnGetEnrolledIdList), "Result : Success\r\nEnroll Count = 3\r\nID = \r\n1\r\n3\r\n500\r\n");
    EXPECT_EQ(SlotTemplate(rig, 1), t1);
    EXPECT_EQ(SlotTemplate(rig, 3), t3);
    EXPECT_EQ(SlotTemplate(rig, 500), t500);
    EXPECT_EQ(rig.SimValue("dup_check"), 1);
}

TEST_F(FlowsBulk, RestoreTurnsTheDuplicationCheckOffAndBack)
{
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    const std::vector<uint8_t> tmpl = SlotTemplate(rig, 1);
    // The same finger twice would be refused with the check on.
    WriteFileBytes(dir / "0001.fpt", tmpl);
    WriteFileBytes(dir / "0002.fpt", tmpl);
    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");

    for (int nHeld : {1, 0}) {
        rig.ui.controls.nParamType = 2;
        rig.ui.controls.strParamValue = std::to_string(nHeld);
        ASSERT_EQ(rig.Run(&CFlows::OnSetParam), "Result : Success");
        EXPECT_TRUE(IsSummary(Restore(dir.Path()), "Total Time : "));
        EXPECT_TRUE(rig.ui.SawResult("Downloaded Template Count : 2 of 2")) << nHeld;
        EXPECT_EQ(rig.SimValue("enrolled"), 2);
        EXPECT_EQ(rig.SimValue("dup_check"), nHeld);
        ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    }

    // The check cannot be read: nothing is restored, nothing is changed.
    ASSERT_EQ(rig.sim.Control("fault result 0x03 0x22 1"), "ok");
    EXPECT_EQ(Restore(dir.Path()), ResultText(RES_INVALID_PARAMETER));
    EXPECT_EQ(rig.SimValue("enrolled"), 0);
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
    // It cannot be switched off: put back as it was, nothing restored.
    ASSERT_EQ(rig.sim.Control("fault result 0x02 0x22 1"), "ok");
    EXPECT_EQ(Restore(dir.Path()), ResultText(RES_INVALID_PARAMETER));
    EXPECT_EQ(rig.SimValue("enrolled"), 0);
    EXPECT_EQ(rig.SimValue("dup_check"), 0);
}

TEST_F(FlowsBulk, RestoreTakesWhatCanBeATemplateAndNamesTheRest)
{
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    ASSERT_EQ(rig.sim.Control("store 2 2"), "ok");
    const std::vector<uint8_t> t1 = SlotTemplate(rig, 1), t2 = SlotTemplate(rig, 2);
    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");

    TempDir outside;
    WriteFileBytes(outside / "mine.fpt", t2);
    WriteFileBytes(dir / "a.fpt", t1);
    WriteFileBytes(dir / "b.fpt", std::vector<uint8_t>(TEMPLATE_BUFFER_SIZE + 1, 0x55));  // cannot be a template
    // The operator's own link within the folder they chose is followed; one
    // that leads out of it is not.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    WriteFileBytes(dir / "sub/mine", t2);
    ASSERT_EQ(::symlink("sub/mine", (dir / "c.fpt").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "mine.fpt").c_str(), (dir / "c2.fpt").c_str()), 0);
    WriteFileBytes(dir / "d.txt", t2);
    WriteFileBytes(dir / "E.FPT", t1);

    const std::string s = Restore(dir.Path());
    EXPECT_TRUE(StartsWith(s, "Total Time : ")) << s;
    EXPECT_NE(s.find("ms\r\nNot Restored : 2\r\n  b.fpt : too large (2049 bytes, at most 2048)\r\n"
                     "  c2.fpt : a link that leads outside the folder"),
              std::string::npos)
        << s;
    const FlowReport& r = rig.flows.LastReport();
    EXPECT_EQ(r.status, FlowStatus::Failed);
    EXPECT_EQ(r.Value("count"), 3);
    ASSERT_EQ(r.skipped.size(), 2u);
    EXPECT_EQ(r.skipped[0].strFile, "b.fpt");
    EXPECT_EQ(r.skipped[1].strFile, "c2.fpt");
    // Slots by place among the files taken: the skipped file takes none.
    EXPECT_EQ(SlotTemplate(rig, 1), t1);
    EXPECT_EQ(SlotTemplate(rig, 2), t2);
    EXPECT_EQ(SlotTemplate(rig, 3), t1);
    EXPECT_EQ(rig.SimValue("enrolled"), 3);
}

TEST_F(FlowsBulk, BackupSkipsATemplateTooLargeAndGoesOn)
{
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3", "fault oversize 2"})
        ASSERT_EQ(rig.sim.Control(psz), "ok") << psz;
    const std::vector<uint8_t> t3 = SlotTemplate(rig, 3);
    const std::string s = Backup(dir.Path());
    EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : 2\r\nTotal Time : ")) << s;
    EXPECT_NE(s.find("ms\r\nNot Saved : 1\r\n  2 : template too large (2049 bytes, at most 2048)"), std::string::npos)
        << s;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0001.fpt", "0003.fpt"}));
    EXPECT_EQ(ReadFileBytes(dir / "0003.fpt"), t3);
    const FlowReport& r = rig.flows.LastReport();
    EXPECT_EQ(r.status, FlowStatus::Failed);
    EXPECT_EQ(r.nResult, 0);
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].nSlot, 2);
    // The link stayed in step: the next command is answered as usual.
    EXPECT_EQ(SlotTemplate(rig, 3), t3);
}

TEST_F(FlowsBulk, BackupNamesFailedSlotsAndStopsWhenTheLinkFails)
{
    // Only the module's own "empty" makes a slot empty: a refusal is a slot
    // not saved, named with its reason, and the loop goes on; an answer that
    // is no valid answer ends the loop at once.
    struct Case {
        const char* pszFault;
        std::string strText;
        int nResult;
        int nCount;
        std::vector<std::string> files;
    } cases[] = {
        {"fault result 0x42 0x22 1", "ms\r\nNot Saved : 1\r\n  1 : Invalid Parameter", RES_INVALID_PARAMETER, 2,
         {"0002.fpt", "0003.fpt"}},
        {"fault load 2 0x1c", "ms\r\nNot Saved : 1\r\n  2 : Memory Error", RES_MEMORY_ERROR, 2, {"0001.fpt", "0003.fpt"}},
        {"fault load 2 corrupt", "ms\r\nStopped at template 2\r\n" + ResultText(RES_COMM_FAIL), RES_COMM_FAIL, 1,
         {"0001.fpt"}},
    };
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(rig.sim.Control(psz), "ok") << psz;
    for (const Case& c : cases) {
        TempDir folder;
        ASSERT_EQ(rig.sim.Control(c.pszFault), "ok");
        const std::string s = Backup(folder.Path());
        EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : " + std::to_string(c.nCount) + "\r\nTotal Time : "))
            << s;
        EXPECT_NE(s.find(c.strText), std::string::npos) << s;
        EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Failed) << c.pszFault;
        EXPECT_EQ(rig.flows.LastReport().nResult, c.nResult) << c.pszFault;
        EXPECT_EQ(folder.List(), c.files) << c.pszFault;
    }
}

TEST_F(FlowsBulk, BackupVisitsOnlyTheEnrolledSlotsTheModuleLists)
{
    for (const char* psz : {"store 3 1", "store 480 2"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    const std::vector<uint8_t> t480 = SlotTemplate(rig, 480);
    const long nPackets = rig.SimValue("packets");
    std::string s = Backup(dir.Path());
    EXPECT_TRUE(IsSummary(s, "Uploaded Template Count : 2\r\nTotal Time : ")) << s;
    EXPECT_TRUE(rig.ui.SawInOrder({"Upload Template : 1 of 2", "Upload Template : 2 of 2"}));
    EXPECT_FALSE(rig.ui.SawResult("Upload Template : 3 of 2"));
    // The list, then a load and an upload per template: not 500 slots.
    EXPECT_LT(rig.SimValue("packets") - nPackets, 40);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0003.fpt", "0480.fpt", "manifest.json"}));
    EXPECT_EQ(ReadFileBytes(dir / "0480.fpt"), t480);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);

    // A module that refuses the list: every slot is visited, as before.
    TempDir every;
    ASSERT_EQ(rig.sim.Control("fault result 0x49 0x22 1"), "ok");
    s = Backup(every.Path());
    EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : 2\r\n")) << s;
    EXPECT_TRUE(rig.ui.SawInOrder({"Upload Template : 1 of 500", "Upload Template : 500 of 500"}));
    EXPECT_EQ(every.List(), (std::vector<std::string>{"0003.fpt", "0480.fpt", "manifest.json"}));
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);

    // An empty list is the module's word: nothing to visit, nothing written.
    TempDir none;
    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    s = Backup(none.Path());
    EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : 0\r\n")) << s;
    EXPECT_FALSE(rig.ui.SawResultPrefix("Upload Template : "));
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);

    // No valid answer to the list is a link failure, not a reason to try all slots.
    TempDir lost;
    ASSERT_EQ(rig.sim.Control("store 3 1"), "ok");
    ASSERT_EQ(rig.sim.Control("fault corrupt 1"), "ok");
    s = Backup(lost.Path());
    EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : 0\r\nTotal Time : ")) << s;
    EXPECT_NE(s.find("ms\r\n" + ResultText(RES_COMM_FAIL)), std::string::npos) << s;
    EXPECT_FALSE(rig.ui.SawResultPrefix("Upload Template : "));
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Failed);
    EXPECT_EQ(rig.flows.LastReport().nResult, RES_COMM_FAIL);
    EXPECT_TRUE(lost.List().empty());
}

TEST_F(FlowsBulk, BulkTextsNameTheFolderInFull)
{
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    // A relative folder, as a CLI user may give one, is named from the root.
    char szCwd[4096];
    ASSERT_NE(::getcwd(szCwd, sizeof szCwd), nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    ASSERT_EQ(::mkdir("sub", 0700), 0);
    const std::string s = Backup("./sub/../sub/");
    const std::string r = (rig.ui.controls.strUserId = "1", rig.Run(&CFlows::OnDeleteAll), Restore("sub"));
    ASSERT_EQ(::chdir(szCwd), 0);
    EXPECT_TRUE(s.size() > 0 && s.substr(s.rfind("\r\n")) == "\r\nSaved 1 templates to " + (dir / "sub")) << s;
    EXPECT_NE(r.find("\r\nRestored 1 templates from " + (dir / "sub") + "\r\n"), std::string::npos) << r;
}

TEST_F(FlowsBulk, BackupLeavesOtherFilesOfTheFolderAlone)
{
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    // A file of the operator's that happens to bear a side name of ours.
    WriteFileBytes(dir / "0001.fpt.tmp", {7, 7, 7});
    EXPECT_TRUE(IsSummary(Backup(dir.Path()), "Uploaded Template Count : 1\r\n"));
    EXPECT_EQ(ReadFileBytes(dir / "0001.fpt.tmp"), (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0001.fpt", "0001.fpt.tmp", "manifest.json"}));
    EXPECT_EQ(ReadFileBytes(dir / "0001.fpt"), SlotTemplate(rig, 1));
}

TEST_F(FlowsBulk, BackupNeverFollowsALinkOutOfTheFolder)
{
    ASSERT_EQ(rig.sim.Control("store 1 1"), "ok");
    TempDir outside;
    WriteFileBytes(outside / "victim", {1, 2, 3});
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir / "0001.fpt").c_str()), 0);
    EXPECT_TRUE(IsSummary(Backup(dir.Path()), "Uploaded Template Count : 1\r\n"));
    EXPECT_EQ(ReadFileBytes(outside / "victim"), (std::vector<uint8_t>{1, 2, 3}));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "0001.fpt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFileBytes(dir / "0001.fpt"), SlotTemplate(rig, 1));
}

TEST_F(FlowsBulk, BackupCountsOnlyFilesWrittenWhole)
{
    for (const char* psz : {"store 1 1", "store 2 2"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    std::string s;
    {
        // Files stop growing at 100 bytes, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit r = old;
        r.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &r);
        s = Backup(dir.Path());
        ::setrlimit(RLIMIT_FSIZE, &old);
    }
    EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : 0\r\n")) << s;
    EXPECT_NE(s.find("ms\r\nNot Saved : 2\r\n  1 : cannot write 0001.fpt: File too large\r\n"
                     "  2 : cannot write 0002.fpt: File too large"),
              std::string::npos)
        << s;
    EXPECT_EQ(rig.flows.LastReport().Value("write_failures"), 2);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Failed);
    EXPECT_TRUE(dir.List().empty());

    // A folder that does not exist: nothing written, nothing counted.
    s = Backup(dir / "missing");
    EXPECT_TRUE(StartsWith(s, "Uploaded Template Count : 0\r\n")) << s;
    EXPECT_NE(s.find("  2 : cannot write 0002.fpt: No such file or directory"), std::string::npos) << s;
}

TEST_F(FlowsBulk, StopEndsAfterTheCurrentSlot)
{
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(rig.sim.Control("store " + std::to_string(i) + " " + std::to_string(i)), "ok");
    rig.ui.atPump[3] = [&] { rig.flows.OnStop(); };  // the pump after slot 1 was saved
    EXPECT_TRUE(IsSummary(Backup(dir.Path()), "Uploaded Template Count : 2\r\n"));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0001.fpt", "0002.fpt"}));
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Canceled);

    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    rig.ui.atPump[1] = [&] { rig.flows.OnStop(); };
    EXPECT_TRUE(IsSummary(Restore(dir.Path()), "Total Time : "));
    EXPECT_EQ(rig.SimValue("enrolled"), 1);
    EXPECT_EQ(rig.SimValue("dup_check"), 1);

    // A cancelled folder box does nothing.
    rig.ui.folders.push_back(std::nullopt);
    rig.ui.controls.strResult = "x";
    EXPECT_EQ(rig.Run(&CFlows::OnUpMultiTemplate), "x");
    EXPECT_TRUE(rig.ui.commandToggles.empty());
}

TEST_F(FlowsBulk, DisconnectDuringABackupLeavesTheCommandsOff)
{
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(rig.sim.Control("store " + std::to_string(i) + " " + std::to_string(i)), "ok");
    // Disconnect stays usable during the bulk flows and its handler runs inside them.
    rig.ui.atPump[2] = [&] { rig.flows.OnDisconnect(); };
    const std::string s = Backup(dir.Path());
    EXPECT_TRUE(IsSummary(s, "Uploaded Template Count : 1\r\n")) << s;
    EXPECT_FALSE(rig.flows.IsConnected());
    EXPECT_FALSE(rig.ui.commandsEnabled.value_or(true));
    EXPECT_TRUE(rig.ui.enabled.at(CTRL_CONNECT));
}

// Slot numbers stand for people: what Up Multi Tmpl saved, Down Multi Tmpl
// puts back into the same slots, and says where before and after.
TEST_F(FlowsBulk, RestoreKeepsEachTemplateInItsSlot)
{
    for (const char* psz : {"store 5 1", "store 7 2", "store 12 3"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    const std::vector<uint8_t> t5 = SlotTemplate(rig, 5), t7 = SlotTemplate(rig, 7), t12 = SlotTemplate(rig, 12);
    Backup(dir.Path());
    ASSERT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0005.fpt", "0007.fpt", "0012.fpt", "manifest.json"}));
    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");

    for (const int nLanguage : {0, 1}) {
        SCOPED_TRACE(nLanguage);
        rig.ui.controls.nLanguage = rig.flows.m_ctl.nLanguage = nLanguage;
        const std::string r = Restore(dir.Path());
        EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << r;
        // A manifest needs no question: one box, before anything is stored.
        ASSERT_EQ(rig.ui.boxes.size(), 1u);
        EXPECT_EQ(rig.ui.boxes[0].buttons, FlowButtons::OkCancel);
        EXPECT_EQ(rig.ui.boxes[0].strText, nLanguage ? "3 templates go into slots 5, 7, 12.\r\n"
                                                       "None of these slots is in use.\r\nStore them?"
                                                     : "3 个模板将存入编号 5, 7, 12。\r\n这些编号均未被占用。\r\n是否继续？");
        EXPECT_TRUE(EndsWith(r, nLanguage ? "\r\n0005.fpt -> slot 5\r\n0007.fpt -> slot 7\r\n0012.fpt -> slot 12"
                                          : "\r\n0005.fpt → 编号 5\r\n0007.fpt → 编号 7\r\n0012.fpt → 编号 12"))
            << r;
        EXPECT_EQ(rig.Run(&CFlows::OnGetEnrolledIdList),
                  "Result : Success\r\nEnroll Count = 3\r\nID = \r\n5\r\n7\r\n12\r\n");
        EXPECT_EQ(SlotTemplate(rig, 5), t5);
        EXPECT_EQ(SlotTemplate(rig, 7), t7);
        EXPECT_EQ(SlotTemplate(rig, 12), t12);
        ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    }

    // Told which slots hold a template already; Cancel stores nothing.
    ASSERT_EQ(rig.sim.Control("store 7 4"), "ok");
    rig.ui.controls.nLanguage = rig.flows.m_ctl.nLanguage = 1;
    rig.ui.answers.push_back(FlowAnswer::Cancel);
    EXPECT_EQ(Restore(dir.Path()), "Nothing restored.");
    ASSERT_EQ(rig.ui.boxes.size(), 1u);
    EXPECT_NE(rig.ui.boxes[0].strText.find("\r\nAlready in use: slots 7.\r\n"), std::string::npos)
        << rig.ui.boxes[0].strText;
    EXPECT_EQ(rig.SimValue("enrolled"), 1);
    EXPECT_EQ(rig.SimValue("dup_check"), 1);
}

// A folder without a manifest whose files are named by slot: the operator
// chooses once, the names (the default) or consecutive slots from 1. Any
// other folder goes by position without a question.
TEST_F(FlowsBulk, RestoreOfFilesNamedBySlotAsksOnce)
{
    for (const char* psz : {"store 5 1", "store 7 2", "store 12 3"}) ASSERT_EQ(rig.sim.Control(psz), "ok");
    const std::vector<uint8_t> t5 = SlotTemplate(rig, 5), t7 = SlotTemplate(rig, 7), t12 = SlotTemplate(rig, 12);
    TempDir named, other;
    WriteFileBytes(named / "0005.fpt", t5);
    WriteFileBytes(named / "0007.fpt", t7);
    WriteFileBytes(named / "0012.fpt", t12);
    WriteFileBytes(other / "alice.fpt", t5);
    WriteFileBytes(other / "bob.fpt", t7);
    rig.ui.controls.nLanguage = 1;
    const struct {
        const char* what;
        const TempDir& folder;
        std::deque<FlowAnswer> answers;
        size_t nQuestions;
        std::vector<int> slots;
    } cases[] = {
        {"by their names", named, {}, 1, {5, 7, 12}},
        {"consecutive from 1", named, {FlowAnswer::No}, 1, {1, 2, 3}},
        {"other names", other, {}, 0, {1, 2}},
    };
    for (const auto& c : cases) {
        rig.ui.controls.strUserId = "1";
        ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success") << c.what;
        rig.flows.m_ctl.nLanguage = 1;
        rig.ui.answers = c.answers;
        const std::string r = Restore(c.folder.Path());
        EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << c.what << "\n" << r;
        ASSERT_EQ(rig.ui.boxes.size(), c.nQuestions + 1) << c.what;
        if (c.nQuestions) {
            EXPECT_EQ(rig.ui.boxes[0].buttons, FlowButtons::YesNo) << c.what;
            EXPECT_TRUE(StartsWith(rig.ui.boxes[0].strText, "The files of this folder are named by slot")) << c.what;
        }
        std::string strIds;
        for (int n : c.slots) strIds += std::to_string(n) + "\r\n";
        EXPECT_EQ(rig.Run(&CFlows::OnGetEnrolledIdList),
                  "Result : Success\r\nEnroll Count = " + std::to_string(c.slots.size()) + "\r\nID = \r\n" + strIds)
            << c.what;
        EXPECT_EQ(SlotTemplate(rig, c.slots[0]), t5) << c.what;
        EXPECT_EQ(SlotTemplate(rig, c.slots[1]), t7) << c.what;
    }
}

// A manifest the module cannot take, or whose files do not match it, is
// refused as the CLI's restore refuses it; many files are named by the first and last.
TEST_F(FlowsBulk, RestoreByAManifestChecksItFirst)
{
    for (int n = 1; n <= 10; ++n) ASSERT_EQ(rig.sim.Control("store " + std::to_string(n) + " " + std::to_string(n)), "ok");
    Backup(dir.Path());
    ASSERT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    rig.ui.controls.nLanguage = rig.flows.m_ctl.nLanguage = 0;
    std::string r = Restore(dir.Path());
    ASSERT_EQ(rig.ui.boxes.size(), 1u);
    EXPECT_TRUE(StartsWith(rig.ui.boxes[0].strText, "10 个模板将存入编号 1 … 10。")) << rig.ui.boxes[0].strText;
    EXPECT_TRUE(EndsWith(r, "\r\n共 10 个文件，从 0001.fpt → 编号 1 到 0010.fpt → 编号 10")) << r;
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");

    // A file that is not the manifest's is named and stores nothing.
    std::vector<uint8_t> t = ReadFileBytes(dir / "0004.fpt");
    t[20] ^= 1;
    WriteFileBytes(dir / "0004.fpt", t);
    r = Restore(dir.Path());
    EXPECT_NE(r.find("\r\nNot Restored : 1\r\n  0004.fpt (slot 4) : damaged: its SHA-256 is not the manifest's"),
              std::string::npos)
        << r;
    EXPECT_EQ(rig.SimValue("enrolled"), 9);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Failed);
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");

    // A slot beyond the module's capacity: nothing is stored, nor asked.
    rig.ui.controls.nLanguage = rig.flows.m_ctl.nLanguage = 1;
    const std::string strManifest = (dir / "manifest.json");
    std::vector<uint8_t> m = ReadFileBytes(strManifest);
    std::string strText(m.begin(), m.end());
    const size_t n = strText.find("\"slot\": 10,");
    ASSERT_NE(n, std::string::npos) << strText;
    strText.replace(n, 11, "\"slot\": 600,");
    WriteFileBytes(strManifest, std::vector<uint8_t>(strText.begin(), strText.end()));
    EXPECT_EQ(Restore(dir.Path()), "manifest.json names slot 600, beyond the capacity of 500; nothing restored.");
    EXPECT_TRUE(rig.ui.boxes.empty());
    EXPECT_EQ(rig.SimValue("enrolled"), 0);
}

}  // namespace
