// CPexloDlg: the Windows main dialog (template 133). It owns the flow engine
// and serves as its UI, like the Qt dialog: every button hands its click to
// the engine, which talks back through FlowUi.
#pragma once

#include <windows.h>

#include <string>

#include "DialogScroll.h"
#include "FingerWnd.h"
// The flows' MessageBox, not the Win32 macro.
#undef MessageBox
#include "dialog/DialogSettings.h"
#include "flows/FlowUi.h"
#include "flows/Flows.h"

constexpr int COMMAND_CONTROL_COUNT = 39;
extern const int g_anCommandControls[COMMAND_CONTROL_COUNT];

// Drains the thread's queue without waiting: the flows' pump.
void PumpMessages();

class CPexloDlg : public FlowUi {
public:
    CPexloDlg();
    ~CPexloDlg() override;
    CPexloDlg(const CPexloDlg&) = delete;
    CPexloDlg& operator=(const CPexloDlg&) = delete;

    // Runs the dialog modally; returns once it has closed.
    INT_PTR DoModal(HINSTANCE hInstance);
    // Closes the dialog as soon as it has been shown and painted.
    void SetQuitAfterShow(bool bQuit) { m_bQuitAfterShow = bQuit; }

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

    void ApplyLanguage(int nLanguage);

private:
    static INT_PTR CALLBACK DlgProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    void InitControls();
    void OnCommand(int nId, int nCode);
    void OnConnect();
    void OnDisconnect();
    void OnStop();
    void OnChinese();
    void OnEnglish();
    void OnClose();
    // Runs one flow; refuses to start one inside another (they share the one
    // packet buffer), then carries out a close or Disconnect asked for meanwhile.
    template <class Fn>
    void RunFlow(Fn fnFlow);
    void ReleaseLink();
    bool ChooseFile(bool bSave, const FileDialogSpec& spec, std::string& strPath);
    // The values of the last run, once the lists are filled; written back on close.
    void RestoreSettings();
    void SaveSettings();
    // Where a file or folder box opens: the last folder of its kind while it
    // exists, else the user's Documents; never the program's own folder.
    std::wstring StartFolder(FolderKind kind) const;

    HWND Item(int nId) const { return GetDlgItem(m_hWnd, nId); }
    std::wstring ItemText(int nId) const;
    void SetItemTextIfChanged(int nId, const std::wstring& strText);
    int Selection(int nId) const;

    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    HFONT m_fontFixed = nullptr;
    CFingerWnd m_wndFinger;
    CDialogScroll m_scroll;
    CFlows m_flows;
    DialogSettings m_settings;
    int m_nFlowDepth = 0;
    bool m_bClosing = false;
    bool m_bDisconnectPending = false;
    bool m_bQuitAfterShow = false;
};
