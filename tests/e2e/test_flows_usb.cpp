// The flows over the USB drive transport, against quorvane-sim's virtual
// drive. The rig names no serial port, so these can only pass over the drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "protocol/ResultText.h"

namespace {

// Over the drive the image comes as one raw block: no progress texts.
bool SawUploadProgress(const ScriptedUi& ui) { return ui.SawResultPrefix("Uploading image...\r\n"); }

TEST(FlowsUsb, ConnectAndDisconnect)
{
    FlowRig rig(RigLink::Usb, {}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        const long nPackets = rig.SimValue("packets");
        rig.flows.OnConnect();
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        EXPECT_TRUE(rig.ui.boxes.empty());
        EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);
        EXPECT_EQ(rig.ui.leds.back(), LED_STATE_CONNECTED);
        EXPECT_GT(rig.SimValue("packets"), nPackets);
        rig.Run(&CFlows::OnDisconnect);
        EXPECT_FALSE(rig.Connected());
    }
}

TEST(FlowsUsb, EnrollWithItsImagesThenVerify)
{
    FlowRig rig(RigLink::Usb);
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.strUserId = "5";
    rig.ui.controls.nEnrollCountIndex = 1;  // two presses
    rig.ui.controls.bShowImage = true;
    EXPECT_EQ(rig.Run(&CFlows::OnEnroll), "Result : Success\r\nTemplate No : 5");
    EXPECT_TRUE(rig.ui.SawInOrder({"Input your finger", "Uploading image...", "Uploading image is successed.",
                                   "Input More Finger", "Release Finger"}));
    EXPECT_EQ(rig.ui.nSetImageCalls, 2);
    EXPECT_EQ(rig.ui.nImageWidth, 256);
    EXPECT_EQ(rig.ui.nImageHeight, 360);
    EXPECT_FALSE(SawUploadProgress(rig.ui));
    EXPECT_TRUE(rig.ui.boxes.empty());
    EXPECT_EQ(rig.SimValue("enrolled"), 1);

    rig.ui.controls.bShowImage = false;
    EXPECT_EQ(rig.Run(&CFlows::OnVerify).rfind("Result : Success\r\nTemplate No : 5, Learn Result : ", 0), 0u)
        << rig.ui.Result();
}

TEST(FlowsUsb, UpImage)
{
    const struct {
        int nType;
        const char* pszFault;  // nullptr: the sensor's own size
        const char* pszResult;
    } cases[] = {
        {0, nullptr, "Uploading finger image is success."},
        {1, nullptr, "Uploading finger image is success."},
        {0, "fault image 400 300", "Result : Fail\r\nImage is too large"},
    };
    FlowRig rig(RigLink::Usb);
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.nType << (c.pszFault ? c.pszFault : ""));
        ASSERT_EQ(rig.sim.Control(c.pszFault ? c.pszFault : "fault clear"), "ok");
        g_nImageWidth = g_nImageHeight = 0;
        rig.ui.controls.nImageType = c.nType;
        EXPECT_EQ(rig.Run(&CFlows::OnUpImage), c.pszResult);
        EXPECT_FALSE(SawUploadProgress(rig.ui));
        EXPECT_TRUE(rig.ui.boxes.empty());
        if (c.pszFault) {
            EXPECT_EQ(g_nImageWidth, 0);
        } else {
            EXPECT_EQ(g_nImageWidth, 256);
            EXPECT_EQ(g_nImageHeight, 360);
            EXPECT_EQ(rig.ui.nImageWidth, 256);
        }
    }
}

// The module takes the new rate, but the drive has no line rate to follow:
// the link stays as it is.
TEST(FlowsUsb, BaudRateParameterKeepsTheDrive)
{
    FlowRig rig(RigLink::Usb);
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.nParamType = 3;
    rig.ui.controls.nParamValueIndex = 4;  // "115200"
    EXPECT_EQ(rig.Run(&CFlows::OnSetParam), "Result : Success");
    EXPECT_TRUE(rig.ui.boxes.empty());
    EXPECT_EQ(rig.SimValue("baud"), 5);
    EXPECT_TRUE(rig.Connected());

    rig.ui.nSelectedParamValue = -2;
    EXPECT_EQ(rig.Run(&CFlows::OnGetParam), "Result : Success");
    EXPECT_EQ(rig.ui.nSelectedParamValue, 4);
    EXPECT_TRUE(rig.ui.boxes.empty());
}

TEST(FlowsUsb, BackupAndRestore)
{
    FlowRig rig(RigLink::Usb, {"--capacity", "500"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.flows.OnFpCountChange(0);
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(rig.sim.Control(psz), "ok");

    TempDir dir;
    rig.ui.folders.push_back(dir.Path());
    rig.Run(&CFlows::OnUpMultiTemplate);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"0001.fpt", "0002.fpt", "0003.fpt", "manifest.json"}));

    rig.ui.controls.strUserId = "1";
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    ASSERT_EQ(rig.SimValue("enrolled"), 0);
    rig.ui.folders.push_back(dir.Path());
    rig.Run(&CFlows::OnDownMultiTemplate);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success) << rig.ui.Result();
    EXPECT_EQ(rig.SimValue("enrolled"), 3);
    EXPECT_EQ(rig.SimValue("dup_check"), 1);

    // What came back is what went out, slot by slot.
    const std::vector<std::string> names = dir.List();
    ASSERT_EQ(names.size(), 4u);  // and the manifest, last
    for (int nSlot = 1; nSlot <= 3; ++nSlot) {
        rig.ui.controls.strUserId = std::to_string(nSlot);
        ASSERT_EQ(rig.Run(&CFlows::OnUpTemplate), "Result : Success") << nSlot;
        EXPECT_EQ(std::vector<uint8_t>(rig.flows.m_abTemplate, rig.flows.m_abTemplate + rig.flows.m_nTemplateSize),
                  ReadFileBytes(dir / names[static_cast<size_t>(nSlot - 1)]))
            << nSlot;
    }
    EXPECT_TRUE(rig.ui.boxes.empty());
}

}  // namespace
