// A FlowUi for tests: the controls are a plain struct the test sets, message
// boxes are recorded and answered from a script, file and folder boxes take
// their answers from queues, and actions (Stop, closing) run at chosen pumps.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Folders.h"
#include "SimProcess.h"
#include "flows/FlowUi.h"
#include "flows/Flows.h"

class ScriptedUi : public FlowUi {
public:
    struct Box {
        std::string strText;
        std::string strCaption;
        FlowIcon icon;
        FlowButtons buttons;
    };

    // Also takes the exchange's own message boxes (into boxes) while it lives.
    ScriptedUi();
    ~ScriptedUi() override;
    ScriptedUi(const ScriptedUi&) = delete;
    ScriptedUi& operator=(const ScriptedUi&) = delete;

    // What the dialog's controls hold; tests set the inputs here.
    FlowControls controls;

    // Every message box, in order; answered from answers (default Ok / Yes).
    std::vector<Box> boxes;
    std::deque<FlowAnswer> answers;
    // Every Yes/No question, in order; answered from questionAnswers (default Yes).
    std::vector<std::string> questions;
    std::deque<bool> questionAnswers;

    // Answers of the file and folder boxes; nullopt (or an empty queue) cancels.
    std::deque<std::optional<std::string>> openFiles;
    std::deque<std::optional<std::string>> saveFiles;
    std::deque<std::optional<std::string>> folders;
    std::vector<FileDialogSpec> fileSpecs;      // every file box shown
    std::vector<std::string> folderTitles;      // every folder box shown

    // Every result box text written, in order (progress texts included).
    std::vector<std::string> results;

    // Pumps so far; actions run at a given pump (1-based) or at every pump.
    // ClearRecords keeps the actions and restarts the count.
    int nPumps = 0;
    std::map<int, std::function<void()>> atPump;
    std::function<void()> onEveryPump;
    // A test that goes wrong must not hang: this long after the records were
    // last cleared the UI closes, and every flow ends at its next pump.
    int nSecondsLimit = 20;
    bool bClosing = false;
    // Set when the limit above closed the UI: a flow that ended then was not
    // ended by what the test did. It stays set.
    bool bWatchdogFired = false;

    // Control states.
    std::optional<bool> commandsEnabled;        // unset until the first call
    std::map<int, bool> enabled;                // single controls by id
    std::vector<bool> commandToggles;           // every EnableCommandControls call
    // Command-control state seen at each pump (busy state while a flow runs).
    std::vector<bool> commandsAtPump;

    // Image view.
    std::vector<uint8_t> image;
    int nImageWidth = 0;
    int nImageHeight = 0;
    bool bImageStretch = false;
    int nSetImageCalls = 0;
    int nClearImageCalls = 0;

    bool bParamValueList = false;
    int nSelectedParamValue = -2;               // -2: never selected
    std::optional<FlowDateTime> dateTimeSet;
    std::vector<uint8_t> leds;
    std::vector<FlowProgress> progress;         // every progress report, in order
    std::chrono::steady_clock::time_point tStart = std::chrono::steady_clock::now();

    // Last result box text.
    const std::string& Result() const { return controls.strResult; }
    // The texts of all message boxes, in order.
    std::vector<std::string> BoxTexts() const;
    // True when some result written so far equals (or starts with) the text.
    bool SawResult(const std::string& strText) const;
    bool SawResultPrefix(const std::string& strPrefix) const;
    // How many writes of the result box held exactly this text.
    int CountResult(const std::string& strText) const;
    // True when the texts were written in this order (others may come between).
    bool SawInOrder(const std::vector<std::string>& texts) const;
    void ClearRecords();

    // FlowUi
    void ReadControls(FlowControls& c) override;
    void WriteControls(const FlowControls& c) override;
    void Pump() override;
    bool IsClosing() const override { return bClosing; }
    FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption, FlowIcon icon,
                          FlowButtons buttons) override;
    bool AskYesNo(const std::string& strText, const std::string& strCaption) override;
    bool ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath) override;
    bool ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath) override;
    bool ChooseFolder(const std::string& strTitle, std::string& strPath) override;
    void EnableCommandControls(bool bEnable) override;
    void EnableControl(int nId, bool bEnable) override;
    void SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch) override;
    void ClearImage() override;
    void ShowParamValueList(bool bList) override { bParamValueList = bList; }
    void SelectParamValue(int nIndex) override;
    void SetDateTime(const FlowDateTime& dateTime) override { dateTimeSet = dateTime; }
    void OnLedState(uint8_t byState) override { leds.push_back(byState); }
    void OnProgress(const FlowProgress& p) override { progress.push_back(p); }
};

// A fresh directory under /tmp, removed with its files at the end of the test.
// Helpers for test files.
std::vector<uint8_t> ReadFileBytes(const std::string& strPath);
void WriteFileBytes(const std::string& strPath, const std::vector<uint8_t>& bytes);

// How a rig reaches its simulator: the pseudo-terminal, or the virtual USB
// drive. Over the drive no serial port is named at all, and
// QUORVANE_VIRTUAL_USB names the rig's own socket while the rig lives, so
// nothing but that drive can answer.
enum class RigLink { Serial, Usb };

// A flow engine with a scripted UI, connected to a fresh quorvane-sim.
//
//     FlowRig rig({"--manual"});
//     ASSERT_TRUE(rig.Connected()) << rig.Problem();
//     rig.ui.controls.strUserId = "5";
//     rig.flows.OnEnroll();
//
//     FlowRig usb(RigLink::Usb, {"--manual"});
class FlowRig {
public:
    explicit FlowRig(const std::vector<std::string>& simArgs = {}, bool bConnect = true);
    explicit FlowRig(RigLink eLink, const std::vector<std::string>& simArgs = {}, bool bConnect = true);
    ~FlowRig();
    FlowRig(const FlowRig&) = delete;
    FlowRig& operator=(const FlowRig&) = delete;

    bool Connected() const { return flows.IsConnected(); }
    std::string Problem();
    // Runs OnConnect against the simulator's port.
    void Connect();
    // Runs a flow with fresh records and returns the result box; the
    // scripted pump actions set before it are dropped after it.
    std::string Run(void (CFlows::*pfn)());
    // A key of the simulator's status line as a number (-1 when missing).
    long SimValue(const std::string& strKey);

    const RigLink link;
    const std::string strUsbSocket;  // empty on the serial link
    SimProcess sim;
    ScriptedUi ui;
    CFlows flows{ui};
};
