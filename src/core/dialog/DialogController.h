// CDialogController: what the Qt and the Windows dialog share. It owns the
// flow engine and serves as its UI, reading and writing the controls through
// the skin's DialogView; the skin only creates the controls, forwards their
// clicks and shows the boxes.
#pragma once

#include <functional>
#include <string>

#include "dialog/DialogSettings.h"
#include "dialog/DialogView.h"
#include "flows/FlowUi.h"
#include "flows/Flows.h"

// The 39 command controls, in the order they are switched.
constexpr int COMMAND_CONTROL_COUNT = 39;
extern const int g_anCommandControls[COMMAND_CONTROL_COUNT];

// The command buttons by control id and the flow each one runs: the dialog
// controller runs a click's flow from this one table.
struct CommandButton {
    int nId;
    void (CFlows::*pfnFlow)();
};
const std::vector<CommandButton>& CommandButtons();

// A decimal number as the dialog's numeric fields accept it: blanks around
// it, a sign for signed fields; anything else, or out of range, does not parse.
bool ParseDecimal(const std::string& strText, bool bSigned, long long* pnValue);

// A control's caption in the given language; empty for a control without one.
const char* CaptionOf(int nId, int nLanguage);

class CDialogController : public FlowUi {
public:
    explicit CDialogController(DialogView& view);
    ~CDialogController() override;
    CDialogController(const CDialogController&) = delete;
    CDialogController& operator=(const CDialogController&) = delete;

    // Fills the lists and writes the start-up state; the skin has made the
    // controls and filled the port list before.
    void InitControls();
    // The values of the last run, once the lists are filled; written back on close.
    void RestoreSettings(SettingsStore& store);
    void SaveSettings(SettingsStore& store);
    DialogSettings& Settings() { return m_settings; }
    const DialogSettings& Settings() const { return m_settings; }

    void ApplyLanguage(int nLanguage);

    // The operator's clicks and list choices, by control id.
    void OnClick(int nId);
    void OnSelChange(int nId);
    void OnConnect();
    void OnDisconnect();
    void OnStop();
    // Serial or USB chosen: the port and the rate only for a serial link.
    void OnCommModeChange();
    void OnChinese();
    void OnEnglish();
    // Esc or the close box: true when the dialog may close now. Inside a
    // flow it stops the flow, which closes the dialog once it has ended.
    bool OnCloseRequest();
    // Disconnects a connected module (closing, or the dialog going away).
    void ReleaseLink();

    CFlows& Flows() { return m_flows; }
    bool IsFlowRunning() const { return m_nFlowDepth > 0; }

    // FlowUi.
    void ReadControls(FlowControls& controls) override;
    void WriteControls(const FlowControls& controls) override;
    void Pump() override;
    bool IsClosing() const override { return m_bClosing; }
    FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption = "",
                          FlowIcon icon = FlowIcon::None, FlowButtons buttons = FlowButtons::Ok) override;
    bool AskYesNo(const std::string& strText, const std::string& strCaption) override;
    bool ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath) override;
    bool ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath) override;
    bool ChooseFolder(const std::string& strTitle, std::string& strPath) override;
    void EnableCommandControls(bool bEnable) override;
    void EnableControl(int nId, bool bEnable) override;
    void SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch) override;
    void ClearImage() override;
    void ShowParamValueList(bool bList) override;
    void SelectParamValue(int nIndex) override;
    void SetDateTime(const FlowDateTime& dateTime) override;

private:
    // Runs one flow; refuses to start one inside another (they share the one
    // packet buffer), then carries out a close or Disconnect asked for meanwhile.
    void RunFlow(const std::function<void()>& fnFlow);
    bool ChooseFile(bool bSave, const FileDialogSpec& spec, std::string& strPath);

    DialogView& m_view;
    CFlows m_flows;
    DialogSettings m_settings;
    int m_nFlowDepth = 0;
    bool m_bClosing = false;
    bool m_bDisconnectPending = false;
};
