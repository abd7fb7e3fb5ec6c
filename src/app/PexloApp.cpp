/*
 * Holds a per-user lock file for as long as the main dialog runs. Run takes the lock through
 * InitInstance, shows the dialog modally and releases the lock through ExitInstance; the
 * destructor calls that again, which does nothing once the pointer is null.
 */
#include "PexloApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "PexloDlg.h"

CPexloApp::CPexloApp() = default;

CPexloApp::~CPexloApp() { ExitInstance(); }

QString CPexloApp::LockFilePath()
{
    QString strDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (strDir.isEmpty()) strDir = QDir::tempPath();
    return QDir(strDir).filePath(QStringLiteral("Quorvane.lock"));
}

bool CPexloApp::InitInstance()
{
    m_pInstanceLock = std::make_unique<QLockFile>(LockFilePath());
    // 0: a lock is stale only when its owner is gone (after a crash), never by age.
    m_pInstanceLock->setStaleLockTime(0);
    // A zero timeout makes the attempt fail at once instead of waiting for the other instance to
    // end.
    if (m_pInstanceLock->tryLock(0)) return true;
    MessageBox(QStringLiteral("Program already is running."));
    m_pInstanceLock.reset();
    return false;
}

void CPexloApp::ExitInstance()
{
    if (m_pInstanceLock) m_pInstanceLock->unlock();
    m_pInstanceLock.reset();
}

void CPexloApp::MessageBox(const QString& strText)
{
    QMessageBox::warning(nullptr, QStringLiteral("Quorvane"), strText);
}

int CPexloApp::Run(const AppOptions& options)
{
    if (!InitInstance()) return 1;
    {
        // The inner scope destroys the dialog before ExitInstance gives up the lock, so no second
        // instance can start while this one still exists.
        CPexloDlg dlg;
        if (!options.strPort.isEmpty()) dlg.SelectPort(options.strPort);
        if (options.bQuitAfterShow) {
            // Polls until the window system shows the dialog, lets it paint, then closes.
            auto* pTimer = new QTimer(&dlg);
            QObject::connect(pTimer, &QTimer::timeout, &dlg, [&dlg, pTimer] {
                // The native window handle is null until the window is created, so it is tested
                // before asking for exposure; the timer simply tries again.
                if (!dlg.windowHandle() || !dlg.windowHandle()->isExposed()) return;
                pTimer->stop();
                QCoreApplication::processEvents();
                std::printf("shown\n");
                std::fflush(stdout);
                dlg.done(QDialog::Accepted);
            });
            pTimer->start(1);
        }
        dlg.exec();
    }
    ExitInstance();
    return 0;
}
