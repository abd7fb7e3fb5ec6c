/*
 * Wraps Qt's file dialog, limited to directories, and reduces its outcome to a result code.
 * DoModal builds the dialog, lets the overridable OnInitialized prepare it, then runs it.
 */
#include "FolderDlg.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

CFolderDialog::CFolderDialog(const QString& strTitle, const QString& strInitialFolder, QWidget* pParent)
    : m_strTitle(strTitle), m_strInitialFolder(strInitialFolder), m_pParent(pParent)
{
}

CFolderDialog::~CFolderDialog() = default;

int CFolderDialog::DoModal()
{
    QFileDialog dlg(m_pParent, m_strTitle);
    dlg.setFileMode(QFileDialog::Directory);
    dlg.setOption(QFileDialog::ShowDirsOnly, true);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    OnInitialized(dlg);

    if (dlg.exec() != QDialog::Accepted) return 2;
    const QStringList aSelected = dlg.selectedFiles();
    if (aSelected.isEmpty()) return -1;
    const QFileInfo info(aSelected.first());
    if (!info.isDir()) return -1;
    // Set on success alone, so after a cancel or a refused choice GetFolderPath still returns the
    // result of an earlier run, if there was one.
    m_strFolderPath = info.absoluteFilePath();
    return 1;
}

void CFolderDialog::OnInitialized(QFileDialog& dlg)
{
    // Never the working directory: "Choose" at once would take the program's
    // own folder for a bulk save.
    dlg.setDirectory(m_strInitialFolder.isEmpty() ? QDir::homePath() : m_strInitialFolder);
}
