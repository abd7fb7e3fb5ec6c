// Progress reports of the long transfers, as a UI gets them: the same whole
// (wire bytes done and left) from the first report to the last, the link's
// baud rate for the time left, none over USB.
#include <gtest/gtest.h>

#include "ScriptedUi.h"
#include "flows/Flows.h"
#include "protocol/Protocol.h"

namespace {

// Every report adds up to nWire, moves forward, and the last one has nothing left.
void ExpectSteadyWhole(const std::vector<FlowProgress>& reports, size_t nFrom, long long nWire, const char* pszWhat)
{
    ASSERT_GT(reports.size(), nFrom) << pszWhat;
    for (size_t i = nFrom; i < reports.size(); ++i) {
        const FlowProgress& p = reports[i];
        // The first report that goes wrong says enough.
        ASSERT_EQ(p.strWhat, pszWhat) << "report " << i;
        ASSERT_EQ(p.nWireDone + p.nWireLeft, nWire) << pszWhat << " report " << i;
        if (i > nFrom) {
            ASSERT_GE(p.nWireDone, reports[i - 1].nWireDone) << pszWhat << " report " << i;
        }
    }
    EXPECT_EQ(reports.back().nWireLeft, 0) << pszWhat;
}

TEST(FlowsProgress, ImageAndFirmwareKnowTheirWholeFromTheFirstChunk)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.Run(&CFlows::OnUpImage);
    ASSERT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
    ExpectSteadyWhole(rig.ui.progress, 0, ImageWireBytes(256 * 360, false), "Uploading image");
    EXPECT_EQ(rig.ui.progress.front().nDone, IMAGE_CHUNK);
    EXPECT_EQ(rig.ui.progress.back().nDone, 256 * 360);
    EXPECT_EQ(rig.ui.progress.back().nBaud, 921600u);  // the rig's rate

    TempDir dir;
    WriteFileBytes(dir / "fw.bin", std::vector<uint8_t>(1100, 0x5A));
    rig.ui.openFiles.push_back(dir / "fw.bin");
    rig.Run(&CFlows::OnUpgrade);
    ASSERT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
    ExpectSteadyWhole(rig.ui.progress, 0, FirmwareWireBytes(1100), "Downloading firmware");
    EXPECT_EQ(rig.ui.progress.size(), 3u);  // 512 + 512 + 76
}

TEST(FlowsProgress, BulkBackupAndRestoreOverBothLinks)
{
    const struct {
        RigLink link;
        unsigned nBaud;
    } links[] = {{RigLink::Serial, 921600}, {RigLink::Usb, 0}};
    for (const auto& l : links) {
        SCOPED_TRACE(l.nBaud ? "serial" : "USB");
        FlowRig rig(l.link, {"--capacity", "500"});
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        rig.flows.OnFpCountChange(0);
        for (const char* psz : {"store 2 1", "store 7 2", "store 9 3"}) ASSERT_EQ(rig.sim.Control(psz), "ok");

        // Told how many templates to expect, the backup's whole is right from its
        // first template on (the size of one is not known before).
        TempDir dir;
        rig.flows.m_nExpectedTemplates = 3;
        rig.ui.folders.push_back(dir.Path());
        rig.Run(&CFlows::OnUpMultiTemplate);
        ASSERT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
        const auto& backup = rig.ui.progress;
        ASSERT_EQ(backup.size(), 4u);  // before each listed slot, and once at the end
        ASSERT_NO_FATAL_FAILURE(ExpectSteadyWhole(backup, 2, 3 * COMMAND_WIRE_BYTES + 3 * TemplateWireBytes(498, false),
                          "Backing up templates"));
        EXPECT_EQ(backup.back().nDone, 3 * 498);
        for (const FlowProgress& p : backup) EXPECT_EQ(p.nBaud, l.nBaud);

        // A restore knows its files, and so its whole, before it sends anything.
        rig.ui.controls.strUserId = "1";
        ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
        rig.flows.m_bVerifyRestore = true;
        rig.ui.folders.push_back(dir.Path());
        rig.Run(&CFlows::OnDownMultiTemplate);
        ASSERT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
        ASSERT_EQ(rig.ui.progress.size(), 4u);
        const long long nEach = TemplateWireBytes(498, true) + 2 * COMMAND_WIRE_BYTES + TemplateWireBytes(498, false);
        ExpectSteadyWhole(rig.ui.progress, 0, 3 * nEach, "Restoring templates");
        EXPECT_EQ(rig.ui.progress.back().nDone, 3 * 498);
        EXPECT_EQ(rig.ui.progress.back().nBaud, l.nBaud);
    }
}

}  // namespace
