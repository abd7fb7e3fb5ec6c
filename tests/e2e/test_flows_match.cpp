// Verify, Identify, the PC-side identifications and Is Press Finger against
// quorvane-sim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "protocol/ResultText.h"

namespace {

// Searching backwards from position 0 can only match at position 0, so this is a prefix test that
// does not scan the rest of the string.
bool StartsWith(const std::string& s, const std::string& strPrefix) { return s.rfind(strPrefix, 0) == 0; }

// "<prefix>NNms": the match time is a number of milliseconds.
bool EndsWithMatchTime(const std::string& s)
{
    // The marker ends in a space, so it cannot overlap the closing "ms", and the length computed
    // below never goes under zero.
    const size_t n = s.rfind("\r\nMatch Time : ");
    if (n == std::string::npos || s.size() < 2 || s.compare(s.size() - 2, 2, "ms") != 0) return false;
    // The marker is 15 characters long and "ms" adds 2, hence 17. For "\r\nMatch Time : 42ms" n is
    // 0 and the size 19, which leaves 2 characters, "42". With no digits the substring is empty
    // and is refused.
    const std::string strMs = s.substr(n + 15, s.size() - n - 17);
    return !strMs.empty() && strMs.find_first_not_of("0123456789") == std::string::npos;
}

// Enrolls through the flow itself, so the slot holds whatever finger the simulator presents at
// that moment. A failed ASSERT in here only leaves this helper, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop their test as well.
void Enroll(FlowRig& rig, int nSlot)
{
    rig.ui.controls.strUserId = std::to_string(nSlot);
    rig.ui.controls.nEnrollCountIndex = 2;
    ASSERT_EQ(rig.Run(&CFlows::OnEnroll), "Result : Success\r\nTemplate No : " + std::to_string(nSlot))
        << rig.Problem() << " " << rig.sim.Control("status");
}

// Runs Identify until its first outcome is shown, then presses Stop.
std::string IdentifyOnce(FlowRig& rig)
{
    std::string strOutcome;
    // Identify keeps starting new cycles, so the outcome is picked up from inside a pump. Only a
    // text with a match time counts: a bad quality message is passed over and the flow goes on to
    // its next cycle. Once strOutcome is filled, later cycles can neither overwrite it nor press
    // Stop again.
    rig.ui.onEveryPump = [&] {
        if (rig.ui.results.empty()) return;
        const std::string& s = rig.ui.results.back();
        if (strOutcome.empty() && s.find("Match Time") != std::string::npos) {
            strOutcome = s;
            rig.flows.OnStop();
        }
    };
    // The flow's final text is that of the cancel, so the outcome is only available from the copy
    // taken in the hook.
    EXPECT_EQ(rig.Run(&CFlows::OnIdentify), "Operation Canceled");
    EXPECT_FALSE(rig.ui.bWatchdogFired);
    return strOutcome;
}

TEST(FlowsMatch, SameFingerMatchesAndAnotherDoesNot)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_NO_FATAL_FAILURE(Enroll(rig, 5));

    rig.ui.controls.strUserId = "5";
    std::string s = rig.Run(&CFlows::OnVerify);
    // Only the start is compared, because the learn result and the match time that follow may
    // differ from run to run.
    EXPECT_TRUE(StartsWith(s, "Result : Success\r\nTemplate No : 5, Learn Result : ")) << s;
    EXPECT_TRUE(EndsWithMatchTime(s)) << s;
    EXPECT_TRUE(rig.ui.SawInOrder({"Input your finger.", "Release your finger"}));
    EXPECT_EQ(rig.ui.leds, (std::vector<uint8_t>{LED_STATE_WAIT_FINGER, LED_STATE_CAPTURED, LED_STATE_SUCCESS,
                                                 LED_STATE_IDLE}));
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Success);
    EXPECT_GE(rig.flows.LastReport().Value("match_ms"), 0);
    // Each entry is the state of the command buttons at one pump, so they were disabled during the
    // whole wait and match.
    for (bool b : rig.ui.commandsAtPump) EXPECT_FALSE(b);
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));

    s = IdentifyOnce(rig);
    EXPECT_TRUE(StartsWith(s, "Result : Success\r\nTemplate No : 5, Learn Result : ")) << s;
    EXPECT_TRUE(EndsWithMatchTime(s)) << s;
    // The next cycle asks on the line below the outcome.
    EXPECT_TRUE(rig.ui.SawResult(s + "\r\nInput your finger."));
    // The run ended by Stop, yet its report still carries the ID of the match made before.
    EXPECT_EQ(rig.flows.LastReport().Value("id"), 5);

    // From here the simulator presents a finger that was not enrolled, so the same slot has to
    // fail in Verify and the search in Identify.
    ASSERT_EQ(rig.sim.Control("finger 2"), "ok");
    rig.ui.controls.strUserId = "5";
    EXPECT_EQ(rig.Run(&CFlows::OnVerify), ResultText(RES_VERIFY_NG));
    // The third state is the one that tells the outcome: failure stands where the matching run
    // above had success.
    EXPECT_EQ(rig.ui.leds.at(2), LED_STATE_FAILURE);
    EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Failed);

    s = IdentifyOnce(rig);
    EXPECT_TRUE(StartsWith(s, ResultText(RES_IDENTIFY_NG) + "\r\nMatch Time : ")) << s;
    EXPECT_TRUE(EndsWithMatchTime(s)) << s;
}

TEST(FlowsMatch, VerifyAnEmptySlot)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.strUserId = "8";
    EXPECT_EQ(rig.Run(&CFlows::OnVerify), "Template is empty");
    // No state for waiting or capture appears, so the flow ended before it asked for a finger.
    EXPECT_EQ(rig.ui.leds, std::vector<uint8_t>{LED_STATE_IDLE});
}

TEST(FlowsMatch, CancelTextsAndBrokenLines)
{
    const struct {
        const char* pszName;
        void (CFlows::*pfn)();
        const char* pszCancel;
    } cases[] = {
        {"verify", &CFlows::OnVerify, "Operation Canceled"},
        {"identify", &CFlows::OnIdentify, "Operation Canceled"},
        {"verify down template", &CFlows::OnVerifyDownTemplate, "Operation canceled!"},
    };
    for (const auto& c : cases) {
        // A new simulator and connection for each flow keep stored templates and armed faults from
        // reaching the next case.
        FlowRig rig({"--manual"});
        ASSERT_TRUE(rig.Connected()) << rig.Problem();
        ASSERT_EQ(rig.sim.Control("store 1"), "ok");
        rig.ui.controls.strUserId = "1";
        // Leaves a template on the PC side, which the verification of a downloaded template works
        // with, while slot 1 serves the two flows that match inside the module.
        ASSERT_EQ(rig.Run(&CFlows::OnUpTemplate), "Result : Success");

        rig.ui.atPump[4] = [&] { rig.flows.OnStop(); };
        EXPECT_EQ(rig.Run(c.pfn), c.pszCancel) << c.pszName;
        EXPECT_FALSE(rig.ui.bWatchdogFired) << c.pszName;
        EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false)) << c.pszName;
        EXPECT_EQ(rig.ui.leds.back(), LED_STATE_IDLE) << c.pszName;

        // A broken line during the wait ends the flow with its text.
        rig.ui.atPump[3] = [&] { rig.sim.Control("fault corrupt 1"); };
        // This run follows a cancelled one on the same rig. A cancel flag left over from it would
        // show the cancel text here instead of the communication error.
        EXPECT_EQ(rig.Run(c.pfn), ResultText(RES_COMM_FAIL)) << c.pszName;
        EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false)) << c.pszName;
    }
}

TEST(FlowsMatch, IdentifyEndsOnNotAuthorizedAndRetriesAFailedTemplate)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_NO_FATAL_FAILURE(Enroll(rig, 2));

    ASSERT_EQ(rig.sim.Control("fault result 0x20 0x1B 1"), "ok");
    // Nobody presses Stop in this run: this result ends the cycles by itself, while the bad
    // quality below only starts another one.
    EXPECT_EQ(rig.Run(&CFlows::OnIdentify), ResultText(RES_NOT_AUTHORIZED));
    EXPECT_EQ(rig.ui.leds.back(), LED_STATE_IDLE);

    // A bad template is shown and, a second later, the finger is asked for again.
    ASSERT_EQ(rig.sim.Control("quality bad 1"), "ok");
    const std::string s = IdentifyOnce(rig);
    EXPECT_TRUE(rig.ui.SawResult(ResultText(RES_BAD_QUALITY) + "\r\nInput your finger."));
    EXPECT_TRUE(StartsWith(s, "Result : Success\r\nTemplate No : 2")) << s;
}

TEST(FlowsMatch, ClosingEndsIdentify)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_NO_FATAL_FAILURE(Enroll(rig, 1));
    int nOutcomes = 0;
    rig.ui.onEveryPump = [&] {
        const std::string& s = rig.ui.Result();
        // Texts that already ask for the next finger repeat the outcome above the prompt, so they
        // are left out. The count goes up at pumps that show an outcome alone, and the comparison
        // with 2 is true just once.
        if (StartsWith(s, "Result : Success") && s.find("Input your finger") == std::string::npos &&
            ++nOutcomes == 2)
            rig.ui.bClosing = true;
    };
    // OnStop is never called here, so closing alone ends the cycles, with the same text as a
    // cancel.
    EXPECT_EQ(rig.Run(&CFlows::OnIdentify), "Operation Canceled");
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
}

TEST(FlowsMatch, IdentifyTemplateAndVerifyDownTemplate)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("store 4 3"), "ok");  // finger 3 in slot 4
    rig.ui.controls.strUserId = "4";
    ASSERT_EQ(rig.Run(&CFlows::OnUpTemplate), "Result : Success");
    // The template now exists only on the PC, and the same finger is stored again in slot 9. A
    // match that reports 9 must therefore come from a search of the module and not from the slot
    // the template was read from.
    ASSERT_EQ(rig.Run(&CFlows::OnDeleteId), "Result : Success");
    ASSERT_EQ(rig.sim.Control("store 9 3"), "ok");

    // The ID is checked although it is not used.
    rig.ui.controls.strUserId = "0";
    rig.Run(&CFlows::OnIdentifyTemplate);
    EXPECT_TRUE(rig.ui.results.empty());
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Please input correct user id(1~3000)"});

    // Any ID in range will do: 1 is typed and slot 9 is found.
    rig.ui.controls.strUserId = "1";
    std::string s = rig.Run(&CFlows::OnIdentifyTemplate);
    EXPECT_TRUE(StartsWith(s, "Result : Success\r\nTemplate No : 9, Learn Result : ")) << s;
    EXPECT_TRUE(EndsWithMatchTime(s)) << s;
    // The held template is compared without a capture, so the sensor's LED is not touched.
    EXPECT_TRUE(rig.ui.leds.empty());
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));

    ASSERT_EQ(rig.sim.Control("finger 3"), "ok");
    EXPECT_EQ(rig.Run(&CFlows::OnVerifyDownTemplate), "Result : Verify Success");
    EXPECT_EQ(rig.ui.leds, (std::vector<uint8_t>{LED_STATE_WAIT_FINGER, LED_STATE_CAPTURED, LED_STATE_SUCCESS,
                                                 LED_STATE_IDLE}));
    // The held template belongs to finger 3, so another finger has to be refused.
    ASSERT_EQ(rig.sim.Control("finger 1"), "ok");
    EXPECT_EQ(rig.Run(&CFlows::OnVerifyDownTemplate), ResultText(RES_VERIFY_NG));

    ASSERT_EQ(rig.Run(&CFlows::OnDeleteAll), "Result : Success");
    s = rig.Run(&CFlows::OnIdentifyTemplate);
    // The search now runs on a module without templates; either text is accepted for that, as long
    // as a match time follows.
    EXPECT_TRUE(StartsWith(s, ResultText(RES_IDENTIFY_NG) + "\r\nMatch Time : ") ||
                StartsWith(s, ResultText(RES_ALL_EMPTY) + "\r\nMatch Time : "))
        << s;
}

TEST(FlowsMatch, IdentifyImage)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.sim.Control("store 6 2"), "ok");
    ASSERT_EQ(rig.sim.Control("finger 2"), "ok");
    // Puts the image of finger 2 into the PC's buffer, from where the flow below sends it back to
    // be searched for.
    ASSERT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");

    rig.ui.controls.strUserId = "1";
    int nStopEnabled = 0;
    rig.ui.onEveryPump = [&] { nStopEnabled += rig.ui.enabled[CTRL_STOP]; };
    const std::string s = rig.Run(&CFlows::OnIdentifyImage);
    EXPECT_TRUE(StartsWith(s, "Result : Success\r\nTemplate No : 6, Learn Result : ")) << s;
    EXPECT_TRUE(rig.ui.SawInOrder({"Downloading image...", "Downloading image...\r\n100%..."}));
    // Busy without Stop throughout.
    EXPECT_GT(rig.ui.nPumps, 1);
    // A sum of 0 would also come from a flow that never pumped, so the pump count is checked
    // first.
    EXPECT_EQ(nStopEnabled, 0);
    for (bool b : rig.ui.commandsAtPump) EXPECT_FALSE(b);
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
}

TEST(FlowsMatch, IsPressFinger)
{
    FlowRig rig({"--manual"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.strUserId = "77";  // typed but never read by this flow
    // Gives the flow's own copy of the controls a value that differs from the typed one. The flow
    // writes its copy back without reading the dialog, so "77" turns into "1".
    rig.flows.m_ctl.strUserId = "1";
    EXPECT_EQ(rig.Run(&CFlows::OnIsPressFinger), "Result : Success\r\nFinger is not detected");
    EXPECT_EQ(rig.ui.controls.strUserId, "1");
    ASSERT_EQ(rig.sim.Control("press 1"), "ok finger=1");
    EXPECT_EQ(rig.Run(&CFlows::OnIsPressFinger), "Result : Success\r\nFinger is detected");
    EXPECT_EQ(rig.ui.leds, (std::vector<uint8_t>{LED_STATE_WAIT_FINGER, LED_STATE_CAPTURED, LED_STATE_IDLE}));
    // A single question to the module does not wait, and the command buttons are neither disabled
    // nor enabled on the way.
    EXPECT_TRUE(rig.ui.commandToggles.empty());
    EXPECT_EQ(rig.flows.LastReport().Value("finger"), 1);
}

}  // namespace
