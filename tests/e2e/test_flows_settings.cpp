// Connect and Disconnect, parameters, serial number, clock, standby,
// calibration and firmware upgrade against quorvane-sim.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TestKeys.h"
#include "crypt/HostKeyFile.h"
#include "protocol/Envelope.h"
#include "protocol/ResultText.h"

namespace {

// Runs the CFlows handlers against the simulated module and checks both ends: what the scripted UI
// recorded and what the simulator counted. A rig built with false starts unconnected, and its test
// calls OnConnect itself; the other tests assert the connection first. Inputs go into
// rig.ui.controls before a Run, the returned result text is compared, and SimValue then shows
// whether the module saw the command. Faults are armed through sim.Control right before the
// command they are meant to hit, so moving a command in between would change which one fails.
TEST(FlowsConnect, ConnectAndDisconnect)
{
    FlowRig rig({}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    rig.flows.OnConnect();
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    EXPECT_TRUE(rig.ui.boxes.empty());
    // The fallback is the opposite of what is expected, so a UI that was never told about the
    // commands fails the check as well.
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
    for (int nId : {CTRL_CONNECT, CTRL_COM_PORT, CTRL_BAUD_RATE, CTRL_SECURE_COMM})
        EXPECT_FALSE(rig.ui.enabled.at(nId)) << nId;
    EXPECT_TRUE(rig.ui.enabled.at(CTRL_DISCONNECT));
    // The whole list is compared, so a second LED state recorded while connecting would fail here
    // too.
    EXPECT_EQ(rig.ui.leds, std::vector<uint8_t>{LED_STATE_CONNECTED});

    // Something held on the PC side, then Disconnect.
    ASSERT_EQ(rig.sim.Control("store 1"), "ok");
    rig.ui.controls.strUserId = "1";
    // Both uploads have to succeed first: without a held template and image, the zero flags
    // checked after Disconnect would prove nothing.
    ASSERT_EQ(rig.Run(&CFlows::OnUpTemplate), "Result : Success");
    ASSERT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
    rig.Run(&CFlows::OnDisconnect);
    EXPECT_FALSE(rig.Connected());
    EXPECT_EQ(rig.ui.controls.strResult, "");
    EXPECT_EQ(rig.ui.controls.strTemplate, "");
    EXPECT_EQ(rig.ui.nClearImageCalls, 1);
    EXPECT_EQ(rig.flows.m_bTemplateValid, 0);
    EXPECT_EQ(rig.flows.m_bImageValid, 0);
    EXPECT_EQ(rig.flows.m_bCancel, 1);
    EXPECT_FALSE(rig.ui.commandsEnabled.value_or(true));
    for (int nId : {CTRL_CONNECT, CTRL_COM_PORT, CTRL_BAUD_RATE, CTRL_SECURE_COMM})
        EXPECT_TRUE(rig.ui.enabled.at(nId)) << nId;
    EXPECT_FALSE(rig.ui.enabled.at(CTRL_DISCONNECT));
    // The held template can no longer be saved.
    rig.Run(&CFlows::OnSaveTemplate);
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"template is not exist!"});
}

// A module that never answers must leave the dialog as it was before connecting: commands off,
// Connect usable, and a communication failure in the report.
TEST(FlowsConnect, ASilentModuleIsNotConnected)
{
    FlowRig rig({"--silent"}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    rig.flows.OnConnect();
    EXPECT_FALSE(rig.Connected());
    ASSERT_FALSE(rig.ui.boxes.empty());
    // rfind with position 0 only tests the prefix; what follows the first line of the message is
    // left open.
    EXPECT_EQ(rig.ui.boxes.back().strText.rfind("Fail in communicating with the device !\n", 0), 0u);
    EXPECT_FALSE(rig.ui.commandsEnabled.value_or(true));
    EXPECT_TRUE(rig.ui.enabled.at(CTRL_CONNECT));
    EXPECT_EQ(rig.flows.LastReport().nResult, RES_COMM_FAIL);
}

// Shared by the tests that point QUORVANE_HOST_KEY at a file in a temporary directory. The
// directory belongs to the fixture, so a key file lives as long as the test that wrote it.
class FlowsSecure : public ::testing::Test {
protected:
    // The environment belongs to the whole process, and gtest runs TearDown even after a fatal
    // assertion, so no later test inherits the key path.
    void TearDown() override { ::unsetenv("QUORVANE_HOST_KEY"); }
    TempDir dir;
};

// The key file is written and the variable set before OnConnect, which does the key exchange when
// bSecureComm is on.
TEST_F(FlowsSecure, KeyExchangeTurnsTheEnvelopeOn)
{
    std::string strError;
    ASSERT_TRUE(WriteHostKeyFile(dir / "host-key", TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError))
        << strError;
    ::setenv("QUORVANE_HOST_KEY", (dir / "host-key").c_str(), 1);
    FlowRig rig({}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    // Read before connecting, so it is a precondition of the test and not a result of the key
    // exchange.
    ASSERT_EQ(rig.SimValue("envelope"), 1) << rig.sim.Control("status");
    rig.ui.controls.bSecureComm = true;
    rig.flows.OnConnect();
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    EXPECT_TRUE(rig.ui.boxes.empty());
    EXPECT_TRUE(rig.flows.m_comm.IsEnvelopeOn());
    EXPECT_EQ(rig.flows.LastReport().Text("envelope"), "on");
    EXPECT_EQ(rig.SimValue("host_key"), 1);
    // Flows work through the envelope, and the module saw it: the count of
    // enveloped packets goes up by the flow's one command.
    ASSERT_EQ(rig.sim.Control("store 2"), "ok");
    // Taken right before the flow under test, because the check below wants exactly one more
    // enveloped packet.
    const long nEnveloped = rig.SimValue("enveloped");
    ASSERT_GE(nEnveloped, 0);
    rig.ui.controls.strUserId = "1";
    EXPECT_EQ(rig.Run(&CFlows::OnGetUserCount), "Result : Success\r\nEnroll Count = 1");
    EXPECT_EQ(rig.SimValue("enveloped"), nEnveloped + 1);
    rig.flows.OnDisconnect();
    EXPECT_FALSE(rig.flows.m_comm.IsEnvelopeOn());
}

// The variable names a file that does not exist. Connecting must still succeed, with one warning
// that contains the path, and a plain command must work afterwards.
TEST_F(FlowsSecure, AFailedKeyExchangeIsToldAndTheLinkGoesOnPlain)
{
    ::setenv("QUORVANE_HOST_KEY", (dir / "missing-key").c_str(), 1);
    FlowRig rig({}, false);
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    rig.ui.controls.bSecureComm = true;
    rig.flows.OnConnect();
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.ui.boxes.size(), 1u);
    EXPECT_EQ(rig.ui.boxes[0].strText.rfind(KEY_EXCHANGE_FAILED_TEXT, 0), 0u) << rig.ui.boxes[0].strText;
    EXPECT_NE(rig.ui.boxes[0].strText.find("missing-key"), std::string::npos) << rig.ui.boxes[0].strText;
    EXPECT_EQ(rig.ui.boxes[0].icon, FlowIcon::Warning);
    EXPECT_FALSE(rig.flows.m_comm.IsEnvelopeOn());
    // The flow's own copy of the setting is cleared as well, so it agrees with the link that is
    // really in use.
    EXPECT_FALSE(rig.flows.m_ctl.bSecureComm);
    EXPECT_EQ(rig.flows.LastReport().Text("envelope"), "off");
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
    rig.ui.controls.strUserId = "1";
    EXPECT_EQ(rig.Run(&CFlows::OnGetUserCount), "Result : Success\r\nEnroll Count = 0");
}

// Each row is set, looked up in the simulator, then read back through Get. Type 1 comes twice, 7
// and then "0001": the second must change the stored value and come back as "1", without the
// leading zeros. Type 3 is missing because it is chosen by list index and has a test of its own.
TEST(FlowsSettings, SetAndGetEachParameter)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    const struct {
        int nType;
        const char* pszValue;
        const char* pszStatusKey;
    } cases[] = {
        {0, "255", "device_id"}, {1, "7", "security"}, {2, "0", "dup_check"}, {4, "0", "auto_learn"},
        {1, "0001", "security"},
    };
    for (const auto& c : cases) {
        rig.ui.controls.nParamType = c.nType;
        rig.ui.controls.strParamValue = c.pszValue;
        EXPECT_EQ(rig.Run(&CFlows::OnSetParam), "Result : Success") << c.pszStatusKey;
        const int nValue = std::atoi(c.pszValue);
        EXPECT_EQ(rig.ui.controls.strParamValue, std::to_string(nValue));  // written back as read
        EXPECT_EQ(rig.SimValue(c.pszStatusKey), nValue);
        // Emptied so that Get has to fill it; otherwise the text left by Set would pass the check
        // below.
        rig.ui.controls.strParamValue.clear();
        EXPECT_EQ(rig.Run(&CFlows::OnGetParam), "Result : Success");
        EXPECT_EQ(rig.ui.controls.strParamValue, std::to_string(nValue)) << c.pszStatusKey;
    }
    // The dialog keeps addressing the module as before.
    rig.ui.controls.strUserId = "1";
    // The first row left the device id at 255 and no later row puts it back, so this answer shows
    // that commands still get through with the changed id.
    EXPECT_EQ(rig.Run(&CFlows::OnGetUserCount), "Result : Success\r\nEnroll Count = 0");
}

// The rate the host's port runs at (a pty's two ends share their settings).
speed_t PortSpeed(const std::string& strPty)
{
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // open from waiting on the line.
    const int fd = ::open(strPty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    const bool bOk = fd >= 0 && ::tcgetattr(fd, &tio) == 0;
    if (fd >= 0) ::close(fd);
    // B0 stands for any failure. It equals none of the rates compared with it, so a port that
    // cannot be read fails the test.
    return bOk ? ::cfgetospeed(&tio) : B0;
}

// The list index and the module's value differ by one: index 4 is stored as 5. Set writes the
// module's value into the text control, while Get selects the index.
TEST(FlowsSettings, BaudRateChangeReopensTheLink)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    EXPECT_EQ(PortSpeed(rig.sim.PtyPath()), static_cast<speed_t>(B921600));
    rig.ui.controls.nParamType = 3;
    rig.ui.controls.nParamValueIndex = 4;  // "115200"
    EXPECT_EQ(rig.Run(&CFlows::OnSetParam), "Result : Success");
    EXPECT_EQ(rig.SimValue("baud"), 5);
    EXPECT_EQ(rig.ui.controls.strParamValue, "5");
    EXPECT_TRUE(rig.ui.boxes.empty());
    // The simulator's value only shows that the module changed; this shows that the host's side of
    // the link changed with it.
    EXPECT_EQ(PortSpeed(rig.sim.PtyPath()), static_cast<speed_t>(B115200));

    // A value Get would not select, so the check below cannot pass on a leftover.
    rig.ui.nSelectedParamValue = -2;
    EXPECT_EQ(rig.Run(&CFlows::OnGetParam), "Result : Success");
    EXPECT_EQ(rig.ui.nSelectedParamValue, 4);

    rig.ui.controls.nParamValueIndex = 7;  // back to 921600
    EXPECT_EQ(rig.Run(&CFlows::OnSetParam), "Result : Success");
    EXPECT_EQ(PortSpeed(rig.sim.PtyPath()), static_cast<speed_t>(B921600));
    EXPECT_EQ(rig.Run(&CFlows::OnGetParam), "Result : Success");
    EXPECT_EQ(rig.ui.nSelectedParamValue, 7);

    // A change the module refused reopens nothing.
    ASSERT_EQ(rig.sim.Control("fault result 0x02 0x22 1"), "ok");
    // An index other than the current one, so that reopening the link in spite of the refusal
    // would show up as a different port speed.
    rig.ui.controls.nParamValueIndex = 0;
    EXPECT_EQ(rig.Run(&CFlows::OnSetParam), ResultText(RES_INVALID_PARAMETER));
    EXPECT_EQ(PortSpeed(rig.sim.PtyPath()), static_cast<speed_t>(B921600));
}

// The limit counts UTF-8 bytes, not letters. Sixteen ASCII letters just fit, and a shorter number
// comes back without padding.
TEST(FlowsSettings, ModuleSerialNumber)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    const struct {
        const char* pszTyped;
        const char* pszRead;
    } cases[] = {
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"SN-42", "SN-42"},
        // Five characters of three bytes each: 15 of the module's 16 bytes.
        {"指纹模块序", "指纹模块序"},
    };
    for (const auto& c : cases) {
        rig.ui.controls.strModuleSN = c.pszTyped;
        EXPECT_EQ(rig.Run(&CFlows::OnSetModuleSN), "Result : Success") << c.pszTyped;
        rig.ui.controls.strModuleSN.clear();
        EXPECT_EQ(rig.Run(&CFlows::OnGetModuleSN), "Result : Success\r\n");
        EXPECT_EQ(rig.ui.controls.strModuleSN, c.pszRead);
        EXPECT_EQ(rig.flows.LastReport().Text("sn"), c.pszRead);
    }

    // What the module cannot hold whole is refused before anything is sent:
    // six characters of three bytes are 18 bytes, though only six letters.
    for (const char* pszTyped : {"ABCDEFGHIJKLMNOPQ", "指纹模块序号"}) {
        // Reading a status value must not count as a packet itself, since the same reading is
        // compared again after the refusal.
        const long nPackets = rig.SimValue("packets");
        rig.ui.boxes.clear();
        rig.ui.controls.strModuleSN = pszTyped;
        rig.Run(&CFlows::OnSetModuleSN);
        EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Please input SN less than 16 letters!"}) << pszTyped;
        EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::BadInput) << pszTyped;
        EXPECT_EQ(rig.SimValue("packets"), nPackets) << pszTyped;
    }
}

TEST(FlowsSettings, Clock)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.dateTime = {2024, 2, 29, 13, 45, 7};
    EXPECT_EQ(rig.Run(&CFlows::OnSetRtc), "Set RTC Success");
    EXPECT_EQ(rig.Run(&CFlows::OnGetRtc), "Get RTC Success");
    ASSERT_TRUE(rig.ui.dateTimeSet);
    const FlowDateTime& dt = *rig.ui.dateTimeSet;
    EXPECT_EQ(dt.nYear, 2024);
    EXPECT_EQ(dt.nMonth, 2);
    EXPECT_EQ(dt.nDay, 29);
    EXPECT_EQ(dt.nHour, 13);
    EXPECT_EQ(dt.nMinute, 45);
    // The clock runs on between Set and Get, so up to two seconds more than the 7 that were set
    // are accepted.
    EXPECT_GE(dt.nSecond, 7);
    EXPECT_LE(dt.nSecond, 9);

    // A date the clock cannot hold is refused before anything is sent; a year
    // the record carries goes to the module, which may refuse it itself.
    const struct {
        FlowDateTime dt;
        bool bSent;
    } cases[] = {
        {{65536, 1, 1, 0, 0, 0}, false},  // past the record's 16 bits
        {{-1, 1, 1, 0, 0, 0}, false},
        {{2023, 2, 29, 0, 0, 0}, false},
        {{2024, 4, 31, 0, 0, 0}, false},
        {{2024, 1, 1, 24, 0, 0}, false},
        {{1999, 12, 31, 23, 59, 59}, true},  // the simulated module counts 2000 to 2099 only
    };
    for (const auto& c : cases) {
        const long nPackets = rig.SimValue("packets");
        rig.ui.boxes.clear();
        rig.ui.controls.dateTime = c.dt;
        const std::string strResult = rig.Run(&CFlows::OnSetRtc);
        // Both sides are booleans: the packet count may grow only in the row marked as sent, and
        // there it must.
        EXPECT_EQ(rig.SimValue("packets") > nPackets, c.bSent) << c.dt.nYear << "-" << c.dt.nMonth << "-" << c.dt.nDay;
        if (c.bSent) {
            EXPECT_EQ(strResult, ResultText(RES_INVALID_PARAMETER));
        } else {
            EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Invalid date or time"});
            EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::BadInput);
        }
    }
}

TEST(FlowsSettings, CalibrationAndStandby)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    EXPECT_EQ(rig.Run(&CFlows::OnAdjustSensor), "Adjust OK!");
    EXPECT_TRUE(rig.ui.SawInOrder({"Please screen off sensor.\r\nAdjusting sensor...", "Adjust OK!"}));
    EXPECT_EQ(rig.ui.nPumps, 1);
    EXPECT_EQ(rig.SimValue("calibrations"), 1);

    ASSERT_EQ(rig.sim.Control("fault result 0x25 0x22 1"), "ok");
    EXPECT_EQ(rig.Run(&CFlows::OnAdjustSensor), ResultText(RES_INVALID_PARAMETER));

    // Kept last, so that no further command has to be answered by a module in standby.
    EXPECT_EQ(rig.Run(&CFlows::OnEnterStandby), "Result : Success");
    EXPECT_EQ(rig.SimValue("standby"), 1);
}

// 32-bit FNV-1a, compared with the hash the simulator reports. The XOR comes before the
// multiplication, and the product is meant to wrap modulo 2^32. Empty input gives the start value
// 2166136261.
uint32_t Fnv1a(const std::vector<uint8_t>& bytes)
{
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

TEST(FlowsSettings, FirmwareUpgradeWithProgress)
{
    TempDir dir;
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    std::vector<uint8_t> firmware(5000);
    // The pattern repeats only every 256 bytes, so neighbouring bytes differ and a lost or swapped
    // byte changes the hash.
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 31 + 7);
    WriteFileBytes(dir / "fw.bin", firmware);

    rig.ui.openFiles.push_back(dir / "fw.bin");
    EXPECT_EQ(rig.Run(&CFlows::OnUpgrade), ResultText(0));
    // With chunks of 512 bytes the first report is 512 of 5000, or 10.24 percent, shown as 10%.
    EXPECT_TRUE(rig.ui.SawInOrder({"Downloading firmware...\r\n10%...", "Downloading firmware...\r\n100%..."}));
    EXPECT_EQ(rig.ui.commandToggles, (std::vector<bool>{false, true}));
    for (bool b : rig.ui.commandsAtPump) EXPECT_FALSE(b);
    EXPECT_EQ(rig.SimValue("firmware_bytes"), 5000);
    char szFnv[16];
    std::snprintf(szFnv, sizeof szFnv, "0x%08x", Fnv1a(firmware));
    EXPECT_EQ(rig.sim.Status("firmware_fnv"), szFnv);

    // No value stands for a cancelled file box; the old result text must then stay untouched.
    rig.ui.openFiles.push_back(std::nullopt);
    rig.ui.controls.strResult = "x";
    EXPECT_EQ(rig.Run(&CFlows::OnUpgrade), "x");
    EXPECT_TRUE(rig.ui.boxes.empty());
}

}  // namespace
