// CPexloApp: the application. One instance per user: a second start says so
// and ends; the first runs the dialog until it closes.
#pragma once

#include <QString>
#include <memory>

class QLockFile;
class CPexloDlg;

struct AppOptions {
    QString strPort;             // preselected serial port (--port)
    bool bQuitAfterShow = false; // close as soon as the dialog is on screen (start-up timing)
};

class CPexloApp {
public:
    CPexloApp();
    virtual ~CPexloApp();
    CPexloApp(const CPexloApp&) = delete;
    CPexloApp& operator=(const CPexloApp&) = delete;

    // Runs the dialog if no other instance does; the process exit code.
    int Run(const AppOptions& options);

    // Takes the instance lock; false, after telling the operator, when another
    // instance holds it.
    bool InitInstance();
    void ExitInstance();

    // Where the lock lives: the user's runtime directory.
    static QString LockFilePath();

protected:
    virtual void MessageBox(const QString& strText);

private:
    std::unique_ptr<QLockFile> m_pInstanceLock;
};
