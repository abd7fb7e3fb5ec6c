// Enroll and Enroll From Image against quorvane-sim.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "imaging/BmpFile.h"
#include "protocol/ResultText.h"

namespace {

// Presses needed, by the enroll-count list's selection.
void SetPresses(FlowRig& rig, int nPresses) { rig.ui.controls.nEnrollCountIndex = nPresses - 1; }

// Runs one enrollment as the dialog would, from the typed user ID to the last result text, which
// is returned. The final report can be read from rig.flows afterwards.
std::string Enroll(FlowRig& rig, int nSlot, int nPresses = 3)
{
    rig.ui.controls.strUserId = std::to_string(nSlot);
    SetPresses(rig, nPresses);
    return rig.Run(&CFlows::OnEnroll);
}

// The busy state of a finger flow: only Stop while it ran, all back after.
void ExpectBusyThenRestored(const FlowRig& rig)
{
    // Looks at what was recorded at the pumps, so a flow that did not pump passes this loop; the
    // checks after it still hold for such a flow.
    for (bool b : rig.ui.commandsAtPump) EXPECT_FALSE(b);
    // A flow that did not switch the commands at all has no value here and counts as a failure.
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
    EXPECT_TRUE(rig.ui.enabled.at(CTRL_DISCONNECT));
    // The ASSERT guards back() on an empty list. It leaves only this helper, and the calling test
    // goes on.
    ASSERT_FALSE(rig.ui.leds.empty());
    EXPECT_EQ(rig.ui.leds.back(), LED_STATE_IDLE);
}

TEST(FlowsEnroll, ThreePressesAreMergedAndStored)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // With three presses the prompts count down what is still needed: the first finger, then 2
    // more, then 1 more, and after the last press the merge and the store.
    EXPECT_EQ(Enroll(rig, 5), "Result : Success\r\nTemplate No : 5");
    EXPECT_TRUE(rig.ui.SawInOrder({"Input your finger", "Input 2 More Finger", "Input 1 More Finger",
                                   "Input More Finger", "Release Finger"}));
    EXPECT_TRUE(rig.ui.boxes.empty());
    ExpectBusyThenRestored(rig);
    EXPECT_EQ(rig.ui.leds.front(), LED_STATE_WAIT_FINGER);
    // The simulator is asked as well, so a success text without a stored template would be
    // noticed.
    EXPECT_EQ(rig.SimValue("enrolled"), 1);
    EXPECT_EQ(rig.SimValue("led"), 0);  // off at the end
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);
    EXPECT_EQ(rig.flows.LastReport().Value("id"), 5);
}

TEST(FlowsEnroll, OnePressStoresWithoutMerging)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // A merge, if one were sent, would fail.
    ASSERT_EQ(rig.sim.Control("fault result 0x61 0x1A"), "ok");
    // Success here shows that no merge was sent, since the fault above would have turned it into a
    // failure.
    EXPECT_EQ(Enroll(rig, 7, 1), "Result : Success\r\nTemplate No : 7");
    EXPECT_TRUE(rig.ui.SawResult("Input More Finger"));
    EXPECT_FALSE(rig.ui.SawResult("Release Finger"));
}

TEST(FlowsEnroll, OccupiedSlotAsksForNoFinger)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("store 4"), "ok");
    // The slot is looked at before any finger is asked for. The LED list therefore holds just the
    // idle state, without the wait for a finger.
    EXPECT_EQ(Enroll(rig, 4), "Template is already exist");
    EXPECT_EQ(rig.ui.leds, std::vector<uint8_t>{LED_STATE_IDLE});
    EXPECT_FALSE(rig.ui.SawResult("Input your finger"));
    ExpectBusyThenRestored(rig);
}

TEST(FlowsEnroll, QualityProblemsRepeatThePress)
{
    const struct {
        const char* pszFault;
        const char* pszText;
    } cases[] = {
        {"quality bad 2", "Bad Quality. Try Again!"},
        {"fault result 0x60 0x30 1", "Finger rolled too much"},
        {"fault result 0x60 0x31 1", "Press other side of finger"},
    };
    for (const auto& c : cases) {
        FlowRig rig;
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        // The fault makes the module refuse a press with a given answer for a limited number of
        // times, after which the same flow must recover without being started again.
        ASSERT_EQ(rig.sim.Control(c.pszFault), "ok");
        // Two presses are needed. The refused one is not counted, so "Input 1 More Finger" still
        // appears once, after the complaint.
        EXPECT_EQ(Enroll(rig, 2, 2), "Result : Success\r\nTemplate No : 2") << c.pszText;
        EXPECT_TRUE(rig.ui.SawInOrder({c.pszText, "Input 1 More Finger", "Input More Finger"})) << c.pszText;
        // The number of presses still asked for did not change.
        EXPECT_EQ(rig.ui.CountResult("Input 1 More Finger"), 1) << c.pszText;
    }
}

TEST(FlowsEnroll, NoMoreRamBuffersGoesStraightToTheMerge)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("fault result 0x60 0x26 1"), "ok");
    // The merge is made to fail so that its result can be told apart: reaching RES_MERGE_FAILED
    // after one press out of three shows that the merge was sent.
    ASSERT_EQ(rig.sim.Control("fault result 0x61 0x1A 1"), "ok");
    // Three presses selected, but after the first the module has no buffer left.
    EXPECT_EQ(Enroll(rig, 3, 3), ResultText(RES_MERGE_FAILED));
    EXPECT_TRUE(rig.ui.SawInOrder({"Input your finger", "Input More Finger"}));
    EXPECT_FALSE(rig.ui.SawResult("Input 2 More Finger"));
    EXPECT_FALSE(rig.ui.SawResult("Input 1 More Finger"));
}

TEST(FlowsEnroll, MergeAsksForOneMorePress)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // The first merge answers that it needs another press. The fault is used up by then, so the
    // second merge goes through.
    ASSERT_EQ(rig.sim.Control("fault result 0x61 0x32 1"), "ok");
    EXPECT_EQ(Enroll(rig, 9, 2), "Result : Success\r\nTemplate No : 9");
    // Second press, then the extra one into RAM buffer 10, each followed by the same text.
    EXPECT_TRUE(rig.ui.SawInOrder({"Input 1 More Finger", "Input More Finger", "Input More Finger", "Release Finger"}));
}

TEST(FlowsEnroll, SameFingerInASecondSlotIsADuplicate)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(Enroll(rig, 1), "Result : Success\r\nTemplate No : 1");
    // The simulator presents the same finger again, and the module finds it in slot 1. The second
    // slot stays empty, so the number of enrolled templates remains 1.
    EXPECT_EQ(Enroll(rig, 2), "Result : Fail\r\nDuplication ID = 1");
    EXPECT_EQ(rig.flows.LastReport().Value("duplicate_id"), 1);
    EXPECT_EQ(rig.SimValue("enrolled"), 1);
}

TEST(FlowsEnroll, StopWhileWaitingForAFinger)
{
    FlowRig rig({"--manual"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // OnStop is called from within the running flow's pump, as a click on the button would be. It
    // can only raise a flag, which the wait has to look at.
    rig.ui.atPump[5] = [&] { rig.flows.OnStop(); };
    EXPECT_EQ(Enroll(rig, 1), "Operation canceled");
    // Without this check a wait ended by the rig's watchdog could be taken for one ended by Stop.
    EXPECT_FALSE(rig.ui.bWatchdogFired);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Canceled);
    ExpectBusyThenRestored(rig);
    EXPECT_EQ(rig.SimValue("led"), 0);
    // The next flow starts with the flag cleared.
    ASSERT_EQ(rig.sim.Control("auto on"), "ok");
    // With automatic presses back on, a stop flag left over from the first run would cancel this
    // one at once.
    EXPECT_EQ(Enroll(rig, 1, 1), "Result : Success\r\nTemplate No : 1");
}

TEST(FlowsEnroll, ClosingTheDialogEndsEveryWait)
{
    // While waiting for a finger.
    {
        FlowRig rig({"--manual"});
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        // Closing is only announced by a flag, so the flow must leave its wait and restore the
        // controls by itself.
        rig.ui.atPump[3] = [&] { rig.ui.bClosing = true; };
        EXPECT_EQ(Enroll(rig, 1), "Operation canceled");
        ExpectBusyThenRestored(rig);
    }
    // While waiting for a finger that is never lifted (Stop is not looked at there).
    {
        FlowRig rig({"--manual"});
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        // The finger is on the sensor before the flow starts and nothing lifts it, which holds the
        // flow in the wait for release.
        ASSERT_EQ(rig.sim.Control("press 1"), "ok finger=1");
        rig.ui.onEveryPump = [&] {
            // The third "Release your finger" shows that the flow has gone round its wait several
            // times before the dialog closes.
            if (rig.ui.CountResult("Release your finger") == 3) rig.ui.bClosing = true;
        };
        EXPECT_EQ(Enroll(rig, 1), "Operation canceled");
        ExpectBusyThenRestored(rig);
    }
}

TEST(FlowsEnroll, BrokenLineWhileWaitingForAFinger)
{
    FlowRig rig({"--manual"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // One damaged answer during the wait is enough to end the flow. It must not be read as "no
    // finger yet", or the wait would go on over a bad line.
    rig.ui.atPump[3] = [&] { rig.sim.Control("fault corrupt 1"); };
    EXPECT_EQ(Enroll(rig, 1), "Error Connection");
    EXPECT_EQ(rig.flows.LastReport().nResult, RES_COMM_FAIL);
    ExpectBusyThenRestored(rig);
}

TEST(FlowsEnroll, ShowImageFetchesEveryPress)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.bShowImage = true;
    rig.ui.controls.bStretch = true;
    EXPECT_EQ(Enroll(rig, 3, 2), "Result : Success\r\nTemplate No : 3");
    // One picture for each of the two presses. A fetch for the last press only would give 1.
    EXPECT_EQ(rig.ui.nSetImageCalls, 2);
    EXPECT_EQ(rig.ui.nImageWidth, 256);
    EXPECT_EQ(rig.ui.nImageHeight, 360);
    // Enroll draws the picture as the Stretch box says, while Up Image draws it the other way
    // round, so the two must not share this rule by accident.
    EXPECT_TRUE(rig.ui.bImageStretch);
    EXPECT_TRUE(rig.ui.SawInOrder({"Uploading image...", "Uploading image...\r\n100%...",
                                   "Uploading image is successed."}));
    EXPECT_EQ(g_nImageWidth, 256);
}

// Fetches the current finger's image through Up Image and saves the middle
// of it as a BMP (small, since each image goes down in 6 ms chunks).
void SavePress(FlowRig& rig, const std::string& strPath, int nWidth = 220, int nHeight = 300)
{
    // Type 0 is the full 256 x 360 image, the size the cropping below relies on.
    rig.ui.controls.nImageType = 0;
    ASSERT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
    // Widened to size_t before the multiplication. The default crop is 220 x 300, 66,000 bytes,
    // which is below the 90,880 that are refused further down.
    std::vector<uint8_t> crop(static_cast<size_t>(nWidth) * nHeight);
    // Centres the crop: 220 x 300 starts at column 18 and row 30. At 256 x 355 the column is 0 and
    // the odd remainder rounds down, 5 / 2 = 2.
    const int nLeft = (256 - nWidth) / 2, nTop = (360 - nHeight) / 2;
    // Rows are copied one at a time because the source rows are 256 bytes apart and those of the
    // crop only nWidth.
    for (int y = 0; y < nHeight; ++y)
        std::memcpy(crop.data() + static_cast<size_t>(y) * nWidth, g_abImage + (y + nTop) * 256 + nLeft,
                    static_cast<size_t>(nWidth));
    ASSERT_EQ(SaveGrayBmp(strPath.c_str(), nWidth, nHeight, crop.data()), 1);
}

TEST(FlowsEnroll, FromImages)
{
    TempDir dir;
    FlowRig rig({"--seed", "11"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // Three uploads give three pictures of the simulator's finger, which then stand in for three
    // presses.
    for (const char* psz : {"a.bmp", "b.bmp", "c.bmp"}) SavePress(rig, dir / psz);

    rig.ui.controls.strUserId = "12";
    SetPresses(rig, 3);
    // The answers for the open boxes are queued beforehand and used in order, one for each press.
    for (const char* psz : {"a.bmp", "b.bmp", "c.bmp"}) rig.ui.openFiles.push_back(dir / psz);
    EXPECT_EQ(rig.Run(&CFlows::OnEnrollFromImage), "Result : Success\r\nTemplate No : 12");
    EXPECT_TRUE(rig.ui.boxes.empty());
    ASSERT_EQ(rig.ui.fileSpecs.size(), 3u);
    EXPECT_EQ(rig.ui.fileSpecs[0].strFilter, "BMP File(*.bmp)|*.bmp|All File(*.*)|*.*||");
    // Each box offers the file the one before it took.
    EXPECT_EQ(rig.ui.fileSpecs[0].strDefaultName, "");
    // The second box already offers the first file, which shows that the name is carried over
    // within one flow.
    EXPECT_EQ(rig.ui.fileSpecs[1].strDefaultName, dir / "a.bmp");
    EXPECT_TRUE(rig.ui.SawResultPrefix("Downloading image...\r\n"));
    // No busy state and no LED.
    EXPECT_TRUE(rig.ui.commandToggles.empty());
    EXPECT_TRUE(rig.ui.leds.empty());

    // The stored template is the finger that was pressed.
    rig.ui.controls.strUserId = "12";
    // Only the start of the text is compared, as the learn result after it is not fixed here.
    EXPECT_EQ(rig.Run(&CFlows::OnVerify).rfind("Result : Success\r\nTemplate No : 12, Learn Result : ", 0), 0u)
        << rig.ui.Result();

    // The same finger again: the module finds it in slot 12.
    rig.ui.controls.strUserId = "13";
    SetPresses(rig, 1);
    rig.ui.openFiles.push_back(dir / "b.bmp");
    // Enrolling from a file goes through the same duplicate check as a live finger, so the text
    // names slot 12 and not the requested 13.
    EXPECT_EQ(rig.Run(&CFlows::OnEnrollFromImage), "Result : Fail\r\nDuplication ID = 12");
}

TEST(FlowsEnroll, FromImagesRefusals)
{
    TempDir dir;
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    SavePress(rig, dir / "ok.bmp");
    SavePress(rig, dir / "wide.bmp", 256, 355);  // 90,880 pixels: more than a slot holds
    rig.ui.controls.strUserId = "20";
    SetPresses(rig, 3);
    // Read after the uploads above, so that the packets sent from here on can be told apart.
    const long nPackets = rig.SimValue("packets");

    // Cancelling the second box sends nothing more than the status query.
    rig.ui.openFiles = {dir / "ok.bmp", std::nullopt};
    // A marker text: if it is still there after the run, the flow wrote no result of its own.
    rig.ui.controls.strResult = "before";
    EXPECT_EQ(rig.Run(&CFlows::OnEnrollFromImage), "before");
    EXPECT_TRUE(rig.ui.boxes.empty());
    EXPECT_EQ(rig.SimValue("packets"), nPackets + 1);

    rig.ui.openFiles = {dir / "ok.bmp", dir / "wide.bmp"};
    // The second file is refused on loading, with a box instead of a result text, and the first
    // file alone does not lead to an enrollment.
    EXPECT_EQ(rig.Run(&CFlows::OnEnrollFromImage), "before");
    ASSERT_EQ(rig.ui.boxes.size(), 1u);
    EXPECT_EQ(rig.ui.boxes[0].strText.rfind("Load Fail!!!", 0), 0u);

    rig.ui.openFiles = {dir / "missing.bmp"};
    rig.Run(&CFlows::OnEnrollFromImage);
    // Exactly one text, although the run before also showed a box: the recorded boxes start afresh
    // with each run.
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Load Fail!!!\nNo such file or directory"});

    ASSERT_EQ(rig.sim.Control("store 20"), "ok");
    // The slot is checked before any file is asked for, so the user does not pick three files in
    // vain.
    EXPECT_EQ(rig.Run(&CFlows::OnEnrollFromImage), "Template is already exist");
    EXPECT_TRUE(rig.ui.fileSpecs.empty());
}

}  // namespace
