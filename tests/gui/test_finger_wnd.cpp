// The image view's drawing, read back from what reached the window's backing
// store, and the folder chooser's two outcomes.
#include <QFileDialog>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QScopeGuard>
#include <QtTest>
#include <functional>
#include <memory>
#include <vector>

#include "FingerWnd.h"
#include "FolderDlg.h"

namespace {

// What is on screen in the view now, without repainting it.
QImage OnScreen(CFingerWnd& wnd)
{
    // Grabs through the screen by window id and not with QWidget::grab(), which would render the
    // widget afresh and hide what the last draw left there. The rectangle is the whole view, so
    // image coordinates are view coordinates.
    return wnd.screen()->grabWindow(wnd.winId(), 0, 0, wnd.width(), wnd.height()).toImage();
}

int GrayAt(const QImage& img, int x, int y) { return qGray(img.pixel(x, y)); }

// Four flat quadrants: a stretched draw keeps them apart, a shifted or
// mis-strided one does not.
std::vector<uint8_t> Quadrants(int w, int h)
{
    // The product is taken in size_t because the cast applies to w before the multiplication. Rows
    // lie end to end with no padding, so row y starts at y * w.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h);
    // For 60 x 60 the split is at 30: (10,10) is 0, (40,10) is 250, (10,40) is 120 and (40,40) is
    // 60. Four different greys mean that swapped or mirrored quadrants show up too.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<size_t>(y) * w + x] = (y < h / 2) ? (x < w / 2 ? 0 : 250) : (x < w / 2 ? 120 : 60);
    return px;
}

// A pattern that differs from row to row and column to column.
std::vector<uint8_t> Ramp(int w, int h)
{
    std::vector<uint8_t> px(static_cast<size_t>(w) * h);
    // Neighbours in a row differ by 3 and neighbours in a column by 7, modulo 256. At x = 80, y =
    // 3 the sum is 240 + 21 = 261, which wraps to 5.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x * 3 + y * 7) & 0xFF);
    return px;
}

// The view shows exactly the top-left part of the image at 1:1, white beyond it.
void ExpectNatural(const QImage& shot, const std::vector<uint8_t>& px, int w, int h)
{
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // With a 242 x 266 Ramp in a 300 x 300 view, (241,265) wants (723 + 1855) & 0xFF = 18,
            // while (242,0) lies past the image and wants 255. When the image is larger than the
            // view the white branch is not reached.
            const int nWant = (x < w && y < h) ? px[static_cast<size_t>(y) * w + x] : 255;
            // QFAIL returns at the first mismatch, so a shifted image gives one message with its
            // coordinates and not one per pixel.
            if (GrayAt(shot, x, y) != nWant)
                QFAIL(qPrintable(QString("pixel %1,%2 is %3, want %4").arg(x).arg(y).arg(GrayAt(shot, x, y)).arg(nWant)));
        }
    }
}

void ExpectStretchedQuadrants(const QImage& shot)
{
    const int w = shot.width(), h = shot.height();
    // The four samples sit at the quadrant centres, far from the seams where scaling could blend
    // two greys. In a 120 x 140 view they are (30,35), (90,35), (30,105) and (90,105).
    QCOMPARE(GrayAt(shot, w / 4, h / 4), 0);
    QCOMPARE(GrayAt(shot, 3 * w / 4, h / 4), 250);
    QCOMPARE(GrayAt(shot, w / 4, 3 * h / 4), 120);
    QCOMPARE(GrayAt(shot, 3 * w / 4, 3 * h / 4), 60);
    // The image reaches every edge of the frame.
    QCOMPARE(GrayAt(shot, 0, 0), 0);
    QCOMPARE(GrayAt(shot, w - 1, h - 1), 60);
}

// Acts on the next modal box once it is up (polls: it appears inside exec()).
void OnModal(std::function<void(QWidget*)> fnAct)
{
    // The timer has to outlive this function, which returns before the box exists, so it is on the
    // heap without a parent and its own slot disposes of it. Call OnModal before the blocking
    // DoModal(): the ticks are delivered by the event loop running inside it.
    auto* pTimer = new QTimer;
    QObject::connect(pTimer, &QTimer::timeout, [pTimer, fnAct] {
        if (QWidget* pBox = QApplication::activeModalWidget()) {
            // Stopping first makes the action run once. The deletion is deferred because the timer
            // is still emitting the signal that led here, and deleting it now would destroy the
            // running lambda with it.
            pTimer->stop();
            pTimer->deleteLater();
            fnAct(pBox);
        }
    });
    pTimer->start(10);
}

}  // namespace

// Qt Test runs the private slots in turn. The image tests follow one path: Show() puts up a fresh
// view, SetImage() gives it pixels, and OnScreen() reads back what was drawn. The folder tests
// have no view and drive the dialog through OnModal().
class TestFingerWnd : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CFingerWnd> m_pWnd;

    // The returned reference is good until cleanup() or the next Show(), both of which destroy the
    // view it refers to.
    CFingerWnd& Show(int w, int h)
    {
        m_pWnd = std::make_unique<CFingerWnd>();
        // The size is fixed so that a layout or window manager does not change it; the tests'
        // pixel coordinates and expected scaling depend on it.
        m_pWnd->setFixedSize(w, h);
        m_pWnd->show();
        // qFatal stops the whole run, since QVERIFY leaves with a plain return and so cannot be
        // used in a function that returns a value.
        if (!QTest::qWaitForWindowExposed(m_pWnd.get())) qFatal("view not exposed");
        return *m_pWnd;
    }

private slots:
    // Called by Qt Test after each test function, also after a failed one, so no view or image
    // carries over into the next test.
    void cleanup() { m_pWnd.reset(); }

    void emptyViewIsBlack()
    {
        CFingerWnd& wnd = Show(120, 140);
        QImage shot = OnScreen(wnd);
        QCOMPARE(GrayAt(shot, 0, 0), 0);
        QCOMPARE(GrayAt(shot, 60, 70), 0);
        QCOMPARE(GrayAt(shot, 119, 139), 0);

        const std::vector<uint8_t> px = Quadrants(64, 64);
        // Stretched, this image puts grey 60 at (119,139), so the black read there after
        // ClearImage() cannot be a leftover of it.
        wnd.SetImage(px.data(), 64, 64, true);
        QVERIFY(wnd.HasImage());
        wnd.ClearImage();
        QVERIFY(!wnd.HasImage());
        // No repaint is requested between ClearImage() and this grab, so the black must already
        // have reached the screen when the call returns.
        shot = OnScreen(wnd);
        QCOMPARE(GrayAt(shot, 60, 70), 0);
        QCOMPARE(GrayAt(shot, 119, 139), 0);
    }

    void notAnImageClearsTheView_data()
    {
        QTest::addColumn<bool>("bNullPixels");
        QTest::addColumn<int>("nWidth");
        QTest::addColumn<int>("nHeight");
        QTest::newRow("null pixels") << true << 64 << 64;
        QTest::newRow("zero width") << false << 0 << 64;
        QTest::newRow("negative height") << false << 64 << -5;
        // The product of the two is +4096, the size of the real buffer, so a check of the product
        // alone would let this row through.
        QTest::newRow("both negative") << false << -64 << -64;
        // 1 x 0x7FFFFFFF is 2147483647, which still fits an int, and both sides are positive.
        // Neither a sign check nor an overflow check catches it; it takes a limit on the size.
        QTest::newRow("absurd size") << false << 1 << 0x7FFFFFFF;
    }

    void notAnImageClearsTheView()
    {
        QFETCH(bool, bNullPixels);
        QFETCH(int, nWidth);
        QFETCH(int, nHeight);
        CFingerWnd& wnd = Show(50, 50);
        const std::vector<uint8_t> px(64 * 64, 200);
        wnd.SetImage(px.data(), 64, 64, true);
        // Shows first that the view really holds grey 200, so that the black at the end is a
        // change made by the refused call.
        QCOMPARE(GrayAt(OnScreen(wnd), 25, 25), 200);
        // True is the expected answer here: being handed something that is no image counts as a
        // successful clear, not as a failure.
        QVERIFY(wnd.SetImage(bNullPixels ? nullptr : px.data(), nWidth, nHeight, true));
        QVERIFY(!wnd.HasImage());
        QCOMPARE(wnd.ImageWidth(), 0);
        QCOMPARE(GrayAt(OnScreen(wnd), 25, 25), 0);
    }

    void stretchedFillsTheFrame()
    {
        CFingerWnd& wnd = Show(120, 140);
        // The width shrinks by 256/120 and the height by 360/140, so the two axes need separate
        // factors; one common factor would leave part of the frame uncovered or cut the image off.
        const std::vector<uint8_t> px = Quadrants(256, 360);
        wnd.SetImage(px.data(), 256, 360, true);
        ExpectStretchedQuadrants(OnScreen(wnd));
    }

    void naturalSizeSmallImageSitsTopLeftOnWhite()
    {
        // 242 is not a multiple of 4: every row must still start where it should.
        CFingerWnd& wnd = Show(300, 300);
        // A draw that took rows as padded to 4 bytes would step 244 instead of 242, so row 1 would
        // start 2 pixels late and, in this pattern, read 6 grey levels off.
        const std::vector<uint8_t> px = Ramp(242, 266);
        wnd.SetImage(px.data(), 242, 266, false);
        ExpectNatural(OnScreen(wnd), px, 242, 266);
    }

    void naturalSizeLargeImageShowsItsTopLeftPart()
    {
        CFingerWnd& wnd = Show(120, 140);
        const std::vector<uint8_t> px = Ramp(256, 360);
        wnd.SetImage(px.data(), 256, 360, false);
        ExpectNatural(OnScreen(wnd), px, 256, 360);
    }

    void everyRepaintStretches()
    {
        CFingerWnd& wnd = Show(120, 140);
        const std::vector<uint8_t> px = Quadrants(60, 60);
        // The false applies to the draw SetImage() makes itself. A later paint event stretches
        // regardless, which is why the same image gives two different pictures below.
        wnd.SetImage(px.data(), 60, 60, false);
        QCOMPARE(GrayAt(OnScreen(wnd), 100, 100), 255);  // white beyond the image
        wnd.repaint();                                   // as after being covered
        ExpectStretchedQuadrants(OnScreen(wnd));
    }

    void keepsItsOwnCopy()
    {
        CFingerWnd& wnd = Show(80, 80);
        std::vector<uint8_t> px(40 * 40, 30);
        wnd.SetImage(px.data(), 40, 40, true);
        // Overwriting the buffer and then emptying it means a view that kept the caller's pointer
        // would show 220 or read released memory; 30 can come only from a copy made inside
        // SetImage().
        std::fill(px.begin(), px.end(), 220);
        px.clear();
        px.shrink_to_fit();
        wnd.repaint();
        QCOMPARE(GrayAt(OnScreen(wnd), 40, 40), 30);
    }

    void folderDialogAcceptedGivesThePath()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CFolderDialog dlg("Select the folder to save templates", dir.path(), nullptr);
        QString strTitle;
        // Capturing strTitle by reference is fine because DoModal() blocks in this scope until the
        // box is closed, and the action runs inside that call.
        OnModal([&](QWidget* pBox) {
            strTitle = pBox->windowTitle();
            qobject_cast<QDialog*>(pBox)->accept();  // the initial folder is the choice
        });
        QCOMPARE(dlg.DoModal(), 1);
        QCOMPARE(strTitle, QString("Select the folder to save templates"));
        // Canonical paths are compared because the temporary directory may be reached through a
        // symbolic link, and the two spellings would then differ as strings.
        QCOMPARE(QFileInfo(dlg.GetFolderPath()).canonicalFilePath(), QFileInfo(dir.path()).canonicalFilePath());
    }

    void folderDialogWithoutAnInitialFolderOpensAtHome()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // If the working directory were the same as the new home, the test could not tell a dialog
        // opened at home from one opened in the current directory.
        QVERIFY(QDir::currentPath() != home.path());
        const QByteArray strOldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        // A guard and not a closing statement, since a failing QCOMPARE returns early and HOME
        // would otherwise stay pointed at a deleted directory for the tests that follow.
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", strOldHome); });
        CFolderDialog dlg("Select the folder to save templates", QString(), nullptr);
        QString strOpenedAt;
        OnModal([&](QWidget* pBox) {
            // The folder is noted before accept(), so it is the one the dialog opened at; the path
            // returned afterwards is checked separately.
            strOpenedAt = qobject_cast<QFileDialog*>(pBox)->directory().absolutePath();
            qobject_cast<QDialog*>(pBox)->accept();
        });
        QCOMPARE(dlg.DoModal(), 1);
        QCOMPARE(strOpenedAt, home.path());
        QCOMPARE(dlg.GetFolderPath(), home.path());
    }

    void folderDialogCancelledGivesTwo()
    {
        CFolderDialog dlg("Select the folder to open templates", QString(), nullptr);
        OnModal([](QWidget* pBox) { qobject_cast<QDialog*>(pBox)->reject(); });
        // The result codes are 1 for accepted and 2 for cancelled, so a caller must compare with
        // 1: a plain truth test would take a cancel for a choice.
        QCOMPARE(dlg.DoModal(), 2);
        QVERIFY(dlg.GetFolderPath().isEmpty());
    }
};

QTEST_MAIN(TestFingerWnd)
#include "test_finger_wnd.moc"
