// CPexloDlg: the Windows main dialog (template 133), the Win32 skin of the
// dialog controller, like the Qt dialog: it makes the controls from the
// template, hands their notifications to the controller and does what the
// controller asks of a control, a box or the message loop.
#pragma once

#include <windows.h>

#include <string>

#include "DialogScroll.h"
#include "FingerWnd.h"
// The flows' MessageBox, not the Win32 macro.
#undef MessageBox
#include "dialog/DialogController.h"
#include "dialog/DialogView.h"

// Drains the thread's queue without waiting: the flows' pump.
void PumpMessages();

class CPexloDlg : public DialogView {
public:
    CPexloDlg();
    ~CPexloDlg() override;
    CPexloDlg(const CPexloDlg&) = delete;
    CPexloDlg& operator=(const CPexloDlg&) = delete;

    // Runs the dialog modally; returns once it has closed.
    INT_PTR DoModal(HINSTANCE hInstance);
    // Closes the dialog as soon as it has been shown and painted.
    void SetQuitAfterShow(bool bQuit) { m_bQuitAfterShow = bQuit; }

    // DialogView.
    std::string ControlText(int nId) const override;
    void SetControlText(int nId, const std::string& strText) override;
    bool IsChecked(int nId) const override;
    void SetChecked(int nId, bool bChecked) override;
    int Selection(int nId) const override;
    void SetSelection(int nId, int nIndex) override;
    bool SelectText(int nId, const std::string& strText) override;
    void AddItem(int nId, const std::string& strText) override;
    void EnableControl(int nId, bool bEnable) override;
    void ShowControl(int nId, bool bShow) override;
    void FocusControl(int nId) override;
    std::string PortPath() const override;
    void ReadDateTime(FlowDateTime& dateTime) const override;
    void SetDateTime(const FlowDateTime& dateTime) override;
    void SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch) override;
    void ClearImage() override;
    FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption = "",
                          FlowIcon icon = FlowIcon::None, FlowButtons buttons = FlowButtons::Ok) override;
    bool AskYesNo(const std::string& strText, const std::string& strCaption) override;
    bool ChooseFile(bool bSave, const FileDialogSpec& spec, const std::string& strStartFolder, std::string& strPath,
                    std::string& strFolder) override;
    bool ChooseFolder(const std::string& strTitle, const std::string& strStartFolder, std::string& strPath,
                      std::string& strFolder) override;
    void Pump() override;
    void CloseView() override;

    void ApplyLanguage(int nLanguage) { m_ctl.ApplyLanguage(nLanguage); }

private:
    static INT_PTR CALLBACK DlgProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    void InitControls();
    void OnCommand(int nId, int nCode);
    void OnClose();
    // Where a file or folder box opens: the folder asked for while it
    // exists, else the user's Documents; never the program's own folder.
    static std::wstring StartFolder(const std::string& strStartFolder);

    HWND Item(int nId) const { return GetDlgItem(m_hWnd, nId); }
    std::wstring ItemText(int nId) const;
    // A list's selected entry, empty for none.
    std::wstring SelectedEntry(int nId) const;

    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    HFONT m_fontFixed = nullptr;
    CFingerWnd m_wndFinger;
    CDialogScroll m_scroll;
    CDialogController m_ctl;
    bool m_bQuitAfterShow = false;
};
