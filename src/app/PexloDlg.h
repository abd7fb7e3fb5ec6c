// CPexloDlg: the main dialog, Qt's skin of the dialog controller. It makes
// the controls from the form, hands their clicks to the controller and does
// what the controller asks of a control, a box or the event loop.
#pragma once

#include <QDialog>
#include <QFont>
#include <QHash>
#include <QIcon>
#include <memory>

#include "dialog/DialogController.h"
#include "dialog/DialogView.h"

namespace Ui {
class CPexloDlg;
}
class CFingerWnd;

class CPexloDlg : public QDialog, public DialogView {
    Q_OBJECT
public:
    explicit CPexloDlg(QWidget* pParent = nullptr);
    ~CPexloDlg() override;

    // DialogView. The boxes (MessageBox, Choose...) are the seam tests override.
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
                          FlowIcon icon = FlowIcon::None,
                          FlowButtons buttons = FlowButtons::Ok) override;
    bool AskYesNo(const std::string& strText, const std::string& strCaption) override;
    bool ChooseFile(bool bSave, const FileDialogSpec& spec, const std::string& strStartFolder, std::string& strPath,
                    std::string& strFolder) override;
    bool ChooseFolder(const std::string& strTitle, const std::string& strStartFolder, std::string& strPath,
                      std::string& strFolder) override;
    void Pump() override;
    void CloseView() override;

    void ApplyLanguage(int nLanguage) { m_ctl.ApplyLanguage(nLanguage); }
    // Preselects a port (the --port option); it need not be in the list.
    void SelectPort(const QString& strPath);

    // The control with this id, or null.
    QWidget* Control(int nId) const { return m_mapControls.value(nId, nullptr); }
    CFingerWnd* FingerWnd() const;
    CFlows& Flows() { return m_ctl.Flows(); }
    CDialogController& Controller() { return m_ctl; }
    bool IsFlowRunning() const { return m_ctl.IsFlowRunning(); }

public slots:
    void done(int nResult) override;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;
    void moveEvent(QMoveEvent* pEvent) override;

private:
    void OnInitDialog();
    void InitControls();
    void ConnectHandlers();
    // Sizes that follow the font, then the window's size.
    void FitToFont();
    void FitToScreen();
    // Where a file or folder box opens: the folder asked for while it
    // exists, else the home folder; never the working directory.
    static QString StartFolder(const std::string& strFolder);

    std::unique_ptr<Ui::CPexloDlg> m_pUi;
    QHash<int, QWidget*> m_mapControls;
    QFont m_fontFixed;
    QIcon m_icon;
    CDialogController m_ctl;
};
