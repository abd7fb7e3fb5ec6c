// A module that goes away during a session, and what Connect says when the
// module it reaches does not answer as it should, against quorvane-sim.
#include <gtest/gtest.h>

#include <string>

#include "ScriptedUi.h"
#include "protocol/ResultText.h"

namespace {

// The state after a lost serial link: the user can pick port and rate and connect again, but
// nothing that needs a module. A link shown as USB needs other checks, as its port lists stay
// disabled.
void ExpectDisconnected(const FlowRig& rig)
{
    EXPECT_FALSE(rig.Connected());
    // With no recorded value the default true makes the check fail, so the commands must really
    // have been switched off.
    EXPECT_FALSE(rig.ui.commandsEnabled.value_or(true));
    for (int nId : {CTRL_CONNECT, CTRL_COM_PORT, CTRL_BAUD_RATE})
        EXPECT_TRUE(rig.ui.enabled.at(nId)) << nId;
    EXPECT_FALSE(rig.ui.enabled.at(CTRL_DISCONNECT));
}

TEST(FlowsLink, ASimulatorKilledDuringAnEnrollIsNoticed)
{
    FlowRig rig({"--manual"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.nLanguage = 1;
    // Kept before the run, because the simulator is gone by the time the text is compared.
    const std::string strPty = rig.sim.PtyPath();
    rig.ui.controls.strUserId = "1";
    // The stop comes from the flow's own pump, in the middle of the wait, so the running flow has
    // to notice the loss itself.
    rig.ui.atPump[3] = [&] { rig.sim.Stop(); };
    EXPECT_EQ(rig.Run(&CFlows::OnEnroll),
              "Error Connection\r\nThe port of the module on " + strPty +
                  " is gone: plug the module in again, then Connect.");
    // The report carries the cause in a fixed word beside the translated text, so it can be told
    // without reading the language.
    EXPECT_EQ(rig.flows.LastReport().Text("link"), "port_gone");
    ExpectDisconnected(rig);
}

// The radio says what the next Connect uses; the port that went is the link's.
TEST(FlowsLink, APortGoneIsNoticedAfterTheRadioWasTurnedToUsb)
{
    FlowRig rig({"--manual"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.nLanguage = 1;
    // Turned after the connection was made. A message built from this setting would speak of USB,
    // while the lost link is the serial port.
    rig.ui.controls.nCommMode = 1;
    const std::string strPty = rig.sim.PtyPath();
    rig.ui.controls.strUserId = "1";
    rig.ui.atPump[3] = [&] { rig.sim.Stop(); };
    EXPECT_EQ(rig.Run(&CFlows::OnEnroll),
              "Error Connection\r\nThe port of the module on " + strPty +
                  " is gone: plug the module in again, then Connect.");
    EXPECT_EQ(rig.flows.LastReport().Text("link"), "port_gone");
    EXPECT_FALSE(rig.Connected());
    EXPECT_TRUE(rig.ui.enabled.at(CTRL_CONNECT));
    // Port and rate stay disabled because the radio now stands on USB, where they have no use.
    // Connect itself is available again.
    for (int nId : {CTRL_COM_PORT, CTRL_BAUD_RATE}) EXPECT_FALSE(rig.ui.enabled.at(nId)) << nId;
}

TEST(FlowsLink, AModuleSilentSeveralFlowsInARowIsGivenUp)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.nLanguage = 1;
    ASSERT_EQ(rig.sim.Control("fault silent on"), "ok");
    const std::string strFail = ResultText(RES_COMM_FAIL);
    // Runs one flow fewer than the limit. Each gives the plain failure text and leaves the link
    // open, since a single silence may pass.
    for (int i = 1; i < CFlows::SILENT_FLOWS_LIMIT; ++i) {
        EXPECT_EQ(rig.Run(&CFlows::OnGetUserCount), strFail) << i;
        EXPECT_TRUE(rig.Connected()) << i;
    }
    // The flow that reaches the limit gets the same failure text with the advice added, and only
    // this one closes the link.
    EXPECT_EQ(rig.Run(&CFlows::OnGetUserCount),
              strFail + "\r\nThe module on " + rig.sim.PtyPath() +
                  " stopped answering: check the cable and power, then Connect.");
    // Differs from "port_gone": here the port still exists and only the answers are missing.
    EXPECT_EQ(rig.flows.LastReport().Text("link"), "silent");
    ExpectDisconnected(rig);
}

// The language of the moment, not the one Connect was made in.
TEST(FlowsLink, AUsbModuleGivenUpIsNamedInTheDialogsLanguage)
{
    // The rig starts without a connection so that the language can be set to English before
    // Connect runs.
    FlowRig rig(RigLink::Usb, {}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    rig.ui.controls.nLanguage = 1;
    rig.Run(&CFlows::OnConnect);
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // Changed while connected. A name for the link stored at Connect would still be the English
    // one.
    rig.ui.controls.nLanguage = 0;
    ASSERT_EQ(rig.sim.Control("fault silent on"), "ok");
    std::string strText;
    // Only the text of the last round is kept, the one in which the limit is reached.
    for (int i = 1; i <= CFlows::SILENT_FLOWS_LIMIT; ++i) strText = rig.Run(&CFlows::OnGetUserCount);
    // The text is searched for the Chinese name of the USB link along with the Chinese advice.
    EXPECT_NE(strText.find("\r\nUSB 盘 上的模块已停止应答"), std::string::npos) << strText;
    EXPECT_FALSE(rig.Connected());
}

TEST(FlowsLink, AnAnswerInBetweenStartsTheCountAgain)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("fault silent on"), "ok");
    // Stops one short of the limit, so the next silent flow would end the link if the count went
    // on.
    for (int i = 1; i < CFlows::SILENT_FLOWS_LIMIT; ++i) rig.Run(&CFlows::OnGetUserCount);
    ASSERT_EQ(rig.sim.Control("fault silent off"), "ok");
    // Only the start is compared, as the count that follows does not matter here; what matters is
    // that an answer came.
    EXPECT_EQ(rig.Run(&CFlows::OnGetUserCount).rfind("Result : Success", 0), 0u);
    // One more silent flow is the first of a new row.
    ASSERT_EQ(rig.sim.Control("fault silent on"), "ok");
    rig.Run(&CFlows::OnGetUserCount);
    // Without the new start this would have been silent flow number SILENT_FLOWS_LIMIT, and the
    // link would be closed.
    EXPECT_TRUE(rig.Connected());
}

TEST(FlowsLink, ConnectSaysWhatItReached)
{
    FlowRig rig({}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    const std::string strPty = rig.sim.PtyPath();
    const struct {
        int nLanguage;
        std::string strExpected;
    } cases[] = {
        {1, "Connected to " + strPty + " at 921600 baud, device id 0, secure communication off"},
        {0, "已连接 " + strPty + "，波特率 921600，设备号 0，加密通讯未开启"},
    };
    // The same rig is used for both languages, so each round has to disconnect before the next one
    // can connect.
    for (const auto& c : cases) {
        rig.ui.controls.nLanguage = c.nLanguage;
        EXPECT_EQ(rig.Run(&CFlows::OnConnect), c.strExpected);
        rig.Run(&CFlows::OnDisconnect);
    }
}

TEST(FlowsLink, AFailedConnectionTestSaysWhatItLooksLike)
{
    const std::string strHead = "Fail in communicating with the device !\n";
    // Nothing at all comes back.
    {
        // The simulator runs and its port opens, but no answer comes: the failure is in the
        // connection test, not in opening the port.
        FlowRig rig({"--silent"}, false);
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        rig.ui.controls.nLanguage = 1;
        rig.Run(&CFlows::OnConnect);
        ASSERT_EQ(rig.ui.boxes.size(), 1u);
        EXPECT_EQ(rig.ui.boxes[0].strText, strHead + "Nothing came back on " + rig.sim.PtyPath() +
                                               " at 921600 baud: no module seems to be there, or it is off or "
                                               "silent. Check the port, the cable and the power; a module set to "
                                               "another baud rate stays silent too: quorvane-cli scan finds the "
                                               "port and rate it answers on.");
        // A failed test must not leave the port held as a link.
        EXPECT_FALSE(rig.Connected());
    }
    // Bytes that are no answer: what a line at the wrong rate delivers.
    {
        FlowRig rig({}, false);
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        // The first answer is damaged, so bytes do arrive but do not make a valid packet. That has
        // to lead to other advice than silence.
        ASSERT_EQ(rig.sim.Control("fault corrupt 1 0"), "ok");
        rig.ui.controls.nLanguage = 1;
        rig.Run(&CFlows::OnConnect);
        ASSERT_EQ(rig.ui.boxes.size(), 1u);
        const std::string& strText = rig.ui.boxes[0].strText;
        // The number of bytes is part of the text, so what came in has to be counted even though
        // it is thrown away as an answer.
        EXPECT_EQ(strText.rfind(strHead + rig.sim.PtyPath() + " sent back 26 bytes that are no answer at 921600 baud", 0), 0u)
            << strText;
        EXPECT_NE(strText.find("9600, 19200, 38400, 57600, 115200, 230400, 460800 or 921600"), std::string::npos);
        // The advice narrows the scan to this port, since something there did respond; after
        // silence the scan is suggested without a port.
        EXPECT_NE(strText.find("quorvane-cli scan --port " + rig.sim.PtyPath()), std::string::npos);
    }
}

}  // namespace
