// What a dialog skin (Qt or Win32) does for the controller: its controls by
// id, its boxes and its event pump. Texts are UTF-8 with lines separated by
// "\r\n"; the skin converts at the toolkit's edge.
#pragma once

#include <cstdint>
#include <string>

#include "flows/FlowUi.h"

class DialogView {
public:
    virtual ~DialogView() = default;

    // A control's text: an edit's contents, a caption, a list's current entry.
    virtual std::string ControlText(int nId) const = 0;
    // Leaves an unchanged text alone, so a caret being typed with stays put.
    virtual void SetControlText(int nId, const std::string& strText) = 0;
    virtual bool IsChecked(int nId) const = 0;
    virtual void SetChecked(int nId, bool bChecked) = 0;
    // A list's selected entry, -1 for none.
    virtual int Selection(int nId) const = 0;
    virtual void SetSelection(int nId, int nIndex) = 0;
    // Selects the entry with exactly this text; false when there is none.
    virtual bool SelectText(int nId, const std::string& strText) = 0;
    virtual void AddItem(int nId, const std::string& strText) = 0;
    virtual void EnableControl(int nId, bool bEnable) = 0;
    virtual void ShowControl(int nId, bool bShow) = 0;
    virtual void FocusControl(int nId) = 0;

    // The selected port as the link opens it (the file system's encoding).
    virtual std::string PortPath() const = 0;
    // The clock pickers; a picker without a valid value leaves its fields.
    virtual void ReadDateTime(FlowDateTime& dateTime) const = 0;
    virtual void SetDateTime(const FlowDateTime& dateTime) = 0;

    virtual void SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch) = 0;
    virtual void ClearImage() = 0;

    // Boxes, as the flows ask for them. Tests script these.
    virtual FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption = "",
                                  FlowIcon icon = FlowIcon::None, FlowButtons buttons = FlowButtons::Ok) = 0;
    virtual bool AskYesNo(const std::string& strText, const std::string& strCaption) = 0;
    // File and folder boxes open at strStartFolder (UTF-8) while it is a
    // folder, else at the skin's usual place. strPath is the choice as the
    // core opens it, strFolder where the next box of its kind should open.
    virtual bool ChooseFile(bool bSave, const FileDialogSpec& spec, const std::string& strStartFolder,
                            std::string& strPath, std::string& strFolder) = 0;
    virtual bool ChooseFolder(const std::string& strTitle, const std::string& strStartFolder, std::string& strPath,
                              std::string& strFolder) = 0;

    virtual void Pump() = 0;
    // Ends the dialog, through its own close path.
    virtual void CloseView() = 0;
};
