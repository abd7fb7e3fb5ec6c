// CFolderDialog: a modal folder chooser that hands back the chosen folder's path.
#pragma once

#include <QString>

class QFileDialog;
class QWidget;

class CFolderDialog {
public:
    CFolderDialog(const QString& strTitle, const QString& strInitialFolder, QWidget* pParent);
    virtual ~CFolderDialog();
    CFolderDialog(const CFolderDialog&) = delete;
    CFolderDialog& operator=(const CFolderDialog&) = delete;

    // 1: a folder was chosen (GetFolderPath); 2: cancelled; -1: the choice is
    // not a folder on the file system.
    virtual int DoModal();
    QString GetFolderPath() const { return m_strFolderPath; }

protected:
    // Called once the chooser exists, before it shows; opens it at the initial
    // folder, or at the user's home folder when there is none.
    virtual void OnInitialized(QFileDialog& dlg);

private:
    QString m_strTitle;
    QString m_strInitialFolder;
    QString m_strFolderPath;
    QWidget* m_pParent;
};
