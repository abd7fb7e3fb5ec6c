// CPexloDlg: the main dialog. It owns the flow engine and serves as its UI:
// every button hands its click to the engine, which talks back through FlowUi.
#pragma once

#include <QDialog>
#include <QFont>
#include <QHash>
#include <QIcon>
#include <functional>
#include <memory>

#include "dialog/DialogSettings.h"
#include "flows/FlowUi.h"
#include "flows/Flows.h"

namespace Ui {
class CPexloDlg;
}
class CFingerWnd;
class CPortComboBox;

// The 39 command controls, in the order they are switched.
constexpr int COMMAND_CONTROL_COUNT = 39;
extern const int g_anCommandControls[COMMAND_CONTROL_COUNT];

class CPexloDlg : public QDialog, public FlowUi {
    Q_OBJECT
public:
    explicit CPexloDlg(QWidget* pParent = nullptr);
    ~CPexloDlg() override;

    // FlowUi. The boxes (MessageBox, Choose...) are the seam tests override.
    void ReadControls(FlowControls& controls) override;
    void WriteControls(const FlowControls& controls) override;
    void Pump() override;
    bool IsClosing() const override { return m_bClosing; }
    FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption = "",
                          FlowIcon icon = FlowIcon::None,
                          FlowButtons buttons = FlowButtons::Ok) override;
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
    // Preselects a port (the --port option); it need not be in the list.
    void SelectPort(const QString& strPath);

    // The control with this id, or null.
    QWidget* Control(int nId) const { return m_mapControls.value(nId, nullptr); }
    CFingerWnd* FingerWnd() const;
    CFlows& Flows() { return m_flows; }
    bool IsFlowRunning() const { return m_nFlowDepth > 0; }

    // Handlers of this dialog's own (the rest go straight to the engine).
    void OnConnect();
    void OnDisconnect();
    void OnStop();
    void OnFpCountChange(int nSelection);
    void OnChinese();
    void OnEnglish();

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
    // Runs one flow; refuses to start one inside another (they share the one
    // packet buffer), then carries out a close or Disconnect asked for meanwhile.
    void RunFlow(const std::function<void()>& fnFlow);
    void ReleaseLink();
    // The values of the last run, once the lists are filled; written back on close.
    void RestoreSettings();
    void SaveSettings();
    // Where a file or folder box opens: the last folder of its kind while it
    // exists, else the home folder; never the working directory.
    QString StartFolder(FolderKind kind) const;

    std::unique_ptr<Ui::CPexloDlg> m_pUi;
    CFlows m_flows;
    QHash<int, QWidget*> m_mapControls;
    QFont m_fontFixed;
    QIcon m_hIcon;
    DialogSettings m_settings;
    int m_nFlowDepth = 0;
    bool m_bClosing = false;
    bool m_bDisconnectPending = false;
};
