// One instance per user: the real program against the lock, and its options.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "PexloApp.h"

namespace {

// Stands in for the application where a refusal would put up a box: the override stores the text,
// so nothing waits for a click and the test can compare the exact wording.
class CRecordingApp : public CPexloApp {
public:
    QStringList boxes;

protected:
    void MessageBox(const QString& strText) override { boxes << strText; }
};

}  // namespace

// Apps in this process and the started programs meet over one lock file in m_dirRuntime. Tests
// that expect a start to succeed need that lock free, or left by a dead process, so each running
// program has to be ended before its test returns.
class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dirRuntime;

    // The real program, offscreen, sharing this test's runtime directory.
    void StartProgram(QProcess& proc)
    {
        // Starts from the full system environment and overrides two entries, since the program may
        // still need the rest, such as library paths.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_dirRuntime.path());
        proc.setProcessEnvironment(env);
        proc.start(QUORVANE_APP_PATH, {});
        QVERIFY(proc.waitForStarted(10000));
        // It holds the lock once the lock file is there.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(CPexloApp::LockFilePath()), 20000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dirRuntime.isValid());
        // The XDG rules want the runtime directory accessible to its owner alone, that is mode
        // 0700.
        QFile::setPermissions(m_dirRuntime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_dirRuntime.path().toLocal8Bit());
        // Makes sure the lock path follows the variable. Otherwise these tests would contend with
        // a copy the user is really running.
        QVERIFY(CPexloApp::LockFilePath().startsWith(m_dirRuntime.path()));
    }

    void secondInstanceInProcessIsRefused()
    {
        CRecordingApp first, second, third;
        QVERIFY(first.InitInstance());
        QVERIFY(!second.InitInstance());
        QCOMPARE(second.boxes, QStringList{"Program already is running."});
        QVERIFY(first.boxes.isEmpty());
        // The second app was refused and holds nothing, so the first one's exit alone must free
        // the lock for the third.
        first.ExitInstance();
        QVERIFY(third.InitInstance());
        QVERIFY(third.boxes.isEmpty());
    }

    void runningProgramRefusesASecondStartAndRunsOn()
    {
        QProcess program;
        StartProgram(program);
        CRecordingApp second;
        QVERIFY(!second.InitInstance());
        QCOMPARE(second.boxes, QStringList{"Program already is running."});
        // Gives the program time to react to the refused start. qWait also runs the event loop, so
        // an exit in the meantime would show in the state read next.
        QTest::qWait(200);
        QCOMPARE(program.state(), QProcess::Running);
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
    }

    void lockOfACrashedProgramIsTakenOver()
    {
        QProcess program;
        StartProgram(program);
        ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
        // Waiting also reaps the killed process; until then its id would still exist as a zombie
        // and the lock's owner could seem alive.
        QVERIFY(program.waitForFinished(10000));
        // SIGKILL leaves no chance to tidy up, so the file must still be there. Without this check
        // the takeover below could pass on a lock that was simply gone.
        QVERIFY(QFile::exists(CPexloApp::LockFilePath()));
        CRecordingApp next;
        QVERIFY(next.InitInstance());
        QVERIFY(next.boxes.isEmpty());
    }

    void helpNeedsNoDisplay()
    {
        QProcess proc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With these three gone Qt has no display to connect to, so the option must be answered
        // before the graphical application is created.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        proc.setProcessEnvironment(env);
        proc.start(QUORVANE_APP_PATH, {"--help"});
        QVERIFY(proc.waitForFinished(10000));
        QCOMPARE(proc.exitCode(), 0);
        const QString strOut = QString::fromLocal8Bit(proc.readAllStandardOutput());
        QVERIFY(strOut.contains("--port PATH"));
        QVERIFY(strOut.contains("--quit-after-show"));
    }

    void unknownOptionIsAnError()
    {
        QProcess proc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform keeps a missing display from being the reason for the failure, so
        // that exit code 2 and the message belong to the option.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_dirRuntime.path());
        proc.setProcessEnvironment(env);
        proc.start(QUORVANE_APP_PATH, {"--prot", "/dev/null"});
        QVERIFY(proc.waitForFinished(20000));
        QCOMPARE(proc.exitCode(), 2);
        QVERIFY(QString::fromLocal8Bit(proc.readAllStandardError()).contains("--prot"));
    }

    void quitAfterShowStartsShowsAndEnds()
    {
        QProcess proc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_dirRuntime.path());
        proc.setProcessEnvironment(env);
        // The port does not exist, yet exit code 0 is expected: showing the window must not depend
        // on a device being there.
        proc.start(QUORVANE_APP_PATH, {"--quit-after-show", "--port", "/dev/ttyNOWHERE"});
        QVERIFY(proc.waitForFinished(30000));
        QCOMPARE(proc.exitCode(), 0);
        // Compares the whole output, less the line end, so any other text on standard output fails
        // the test too.
        QCOMPARE(QString::fromLocal8Bit(proc.readAllStandardOutput()).trimmed(), QString("shown"));
        // The lock went with it.
        CRecordingApp next;
        QVERIFY(next.InitInstance());
    }
};

QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
