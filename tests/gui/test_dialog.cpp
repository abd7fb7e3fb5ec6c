// The main dialog as the operator meets it: start-up state, captions in both
// languages, the input checks with their messages, Connect and Disconnect with
// a simulated module and without one, progress in the result box, and closing
// while a flow runs.
#include <QCheckBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>
#include <map>
#include <memory>

#include "dialog/Captions.h"
#include "FingerWnd.h"
#include "PtyPeer.h"
#include "SettingsStore.h"
#include "SimProcess.h"
#include "TestDlg.h"
#include "TestKeys.h"
#include "crypt/HostKeyFile.h"
#include "imaging/BmpFile.h"
#include "protocol/Envelope.h"
#include "serial/Serial.h"

namespace {

struct ExpectedCaption {
    int nId;
    const char* pszEnglish;
    const char* pszChinese;
};

// The captions as the operator must see them, kept apart from the dialog's own table.
const ExpectedCaption CAPTIONS[] = {
    {1099, "Connect", "打开设备"}, {1124, "Disconnect", "断开设备"},
    {1160, "Set Param", "设置参数"}, {1161, "Get Param", "获取参数"},
    {1164, "Enroll", "录入指纹"}, {1165, "Verify", "比对(1:1)"},
    {1166, "Identify", "比对(1:N)"}, {1167, "Identify Template", "下载特征值识别"},
    {1170, "Identify Image", "下载图像识别"}, {1171, "Is press Finger", "检测手指"},
    {1173, "Get User Count", "用户总数"}, {1174, "Delete ID", "单个删除"},
    {1181, "Delete All", "全部删除"}, {1179, "Get Empty ID", "可注册编号"},
    {1180, "Get Status", "获取注册状态"}, {1177, "Get Broken ID", "坏损特征值编号"},
    {1175, "Up Template", "上传特征值"}, {1176, "Down Template", "下载特征值"},
    {1182, "Down Multi Tmpl", "批量下载特征值"}, {1178, "NULL", "空"},
    {1172, "Up Image", "上传指纹图像"}, {1169, "Verify Down Tmpl", "下载特征值比对"},
    {1142, "Stop", "取消操作"}, {1185, "Set Module SN", "设置模块序列号"},
    {1186, "Get Module SN", "获取模块序列号"}, {1095, "Open", "打开文件"},
    {1094, "Save", "保存文件"}, {1093, "Stretch", "拉伸显示"},
    {1132, "Open", "打开文件"}, {1133, "Save", "保存文件"},
    {1183, "Enroll Image", "从图像注册"}, {1184, "Get Enrolled ID List", "获取已注册用户列表"},
    {1211, "Enter Standby", "进入休眠"}, {1190, "Adjust Sensor", "初始化传感器"},
    {1197, "Param Value :", "参数值 :"}, {1196, "Param Type :", "参数类型 :"},
    {1198, "Received Result", "接收到的结果\t"}, {1199, "Finger Image", "指纹图像"},
    {1200, "Template", "指纹特征值"}, {1201, "Communication Information", "通讯信息"},
    {1202, "Con Mode", "通讯方式"}, {1203, "ComPort", "串口"},
    {1204, "Baudrate", "波特率"}, {1205, "Dst Device ID", "目标设备ID"},
    {1206, "Fp Count", "指纹容量"}, {1207, "Language", "语言"},
    {1208, "Image Type :", "图像类别 :"}, {1004, "Show Image", "预览图像"},
    {1210, "Enroll Count :", "图像数量 :"}, {1212, "Upgrade", "升级固件"},
    {1191, "Up Multi Tmpl", "批量上传特征值"}, {1005, "Advanced Led", "特需灯控制"},
    {1222, "Secure Comm", "安全通讯"}, {1221, "RTC Control", "RTC控制"},
    {1215, "Set RTC", "设置RTC"}, {1217, "Get RTC", "获取RTC"},
};

const int COMMAND_CONTROLS[] = {1160, 1161, 1164, 1165, 1166, 1167, 1170, 1171, 1173, 1174,
                                1181, 1179, 1180, 1177, 1175, 1176, 1182, 1178, 1172, 1169,
                                1142, 1183, 1185, 1186, 1095, 1094, 1093, 1132, 1133, 1184,
                                1211, 1190, 1004, 1212, 1191, 1216, 1218, 1215, 1217};

QString Caption(QWidget* pWnd)
{
    if (auto* p = qobject_cast<QAbstractButton*>(pWnd)) return p->text();
    if (auto* p = qobject_cast<QLabel*>(pWnd)) return p->text();
    if (auto* p = qobject_cast<QGroupBox*>(pWnd)) return p->title();
    return QString("<no caption>");
}

QStringList Items(QComboBox* pCombo)
{
    QStringList a;
    for (int i = 0; i < pCombo->count(); ++i) a << pCombo->itemText(i);
    return a;
}

// Every leaf control the operator can see, with its place in the dialog.
std::vector<std::pair<QWidget*, QRect>> VisibleLeaves(QWidget& dlg)
{
    std::vector<std::pair<QWidget*, QRect>> a;
    for (QWidget* p : dlg.findChildren<QWidget*>()) {
        if (!p->isVisibleTo(&dlg) || qobject_cast<QGroupBox*>(p)) continue;
        if (!p->property("controlId").isValid() && !qobject_cast<QLabel*>(p)) continue;
        a.emplace_back(p, QRect(p->mapTo(&dlg, QPoint(0, 0)), p->size()));
    }
    return a;
}

// Every text the result box showed while it is being watched.
class ResultLog : public QObject {
public:
    struct Entry {
        QString strText;
        bool bStopEnabled;
        bool bCommandsEnabled;  // Enroll, as one of the 39
        bool bDisconnectEnabled;
    };
    std::vector<Entry> entries;
    std::function<void(const QString&)> onText;

    explicit ResultLog(CTestDlg& dlg)
    {
        QPlainTextEdit* pBox = dlg.Get<QPlainTextEdit>(1129);
        connect(pBox, &QPlainTextEdit::textChanged, this, [this, &dlg, pBox] {
            const QString strText = pBox->toPlainText();
            entries.push_back({strText, dlg.Control(1142)->isEnabled(), dlg.Control(1164)->isEnabled(),
                               dlg.Control(1124)->isEnabled()});
            if (onText) onText(strText);
        });
    }
    bool Saw(const QString& strText) const
    {
        for (const Entry& e : entries)
            if (e.strText == strText) return true;
        return false;
    }
};

// Acts on the next modal box once it is up.
void OnModal(std::function<void(QWidget*)> fnAct)
{
    auto* pTimer = new QTimer;
    QObject::connect(pTimer, &QTimer::timeout, [pTimer, fnAct] {
        if (QWidget* pBox = QApplication::activeModalWidget()) {
            pTimer->stop();
            pTimer->deleteLater();
            fnAct(pBox);
        }
    });
    pTimer->start(10);
}

QString Name(QWidget* p)
{
    const QVariant id = p->property("controlId");
    return id.isValid() ? QString::number(id.toInt()) : Caption(p);
}

}  // namespace

class TestDialog : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CTestDlg> m_pDlg;
    // The dialog remembers its values here; each test starts as the first start.
    QTemporaryDir m_config;

    CTestDlg& Open()
    {
        m_pDlg = std::make_unique<CTestDlg>();
        m_pDlg->show();
        if (!QTest::qWaitForWindowExposed(m_pDlg.get())) qFatal("dialog not exposed");
        return *m_pDlg;
    }

    static void ExpectDisconnected(CTestDlg& dlg)
    {
        QVERIFY(dlg.Control(1099)->isEnabled());
        QVERIFY(!dlg.Control(1124)->isEnabled());
        for (int nId : COMMAND_CONTROLS) QVERIFY2(!dlg.Control(nId)->isEnabled(), qPrintable(QString::number(nId)));
        QVERIFY(dlg.Control(1222)->isEnabled());
        // The port and the rate only for a serial link.
        const bool bSerial = !dlg.Get<QRadioButton>(1189)->isChecked();
        for (int nId : {1111, 1112}) QCOMPARE(dlg.Control(nId)->isEnabled(), bSerial);
        QVERIFY(!dlg.Flows().m_comm.g_serial.IsOpen());
    }

    static void ExpectConnected(CTestDlg& dlg)
    {
        QVERIFY(!dlg.Control(1099)->isEnabled());
        QVERIFY(dlg.Control(1124)->isEnabled());
        for (int nId : COMMAND_CONTROLS) QVERIFY2(dlg.Control(nId)->isEnabled(), qPrintable(QString::number(nId)));
        for (int nId : {1111, 1112, 1222}) QVERIFY(!dlg.Control(nId)->isEnabled());
        QVERIFY(dlg.Flows().m_comm.g_serial.IsOpen());
    }

    // No control leaves the dialog's body or overlaps another; the window fits
    // the screen, and what it cannot show at once can be scrolled to.
    static void ExpectTidy(CTestDlg& dlg)
    {
        auto* pScroll = dlg.findChild<QScrollArea*>();
        QVERIFY(pScroll && pScroll->widget());
        QWidget& body = *pScroll->widget();
        const auto leaves = VisibleLeaves(body);
        QVERIFY(leaves.size() > 60);
        const QRect rcBody = body.rect();
        for (size_t i = 0; i < leaves.size(); ++i) {
            QVERIFY2(rcBody.contains(leaves[i].second), qPrintable(Name(leaves[i].first) + " leaves the dialog"));
            for (size_t j = i + 1; j < leaves.size(); ++j) {
                QVERIFY2(!leaves[i].second.intersects(leaves[j].second),
                         qPrintable(Name(leaves[i].first) + " overlaps " + Name(leaves[j].first)));
            }
        }
        const QSize sizeScreen = dlg.screen()->availableGeometry().size();
        QVERIFY2(dlg.width() <= sizeScreen.width() && dlg.height() <= sizeScreen.height(),
                 qPrintable(QString("%1 x %2").arg(dlg.width()).arg(dlg.height())));
        const QSize sizeView = pScroll->viewport()->size();
        QCOMPARE(pScroll->horizontalScrollBar()->maximum(), std::max(0, body.width() - sizeView.width()));
        QCOMPARE(pScroll->verticalScrollBar()->maximum(), std::max(0, body.height() - sizeView.height()));
    }

    // Closes the dialog as the operator does, which is when it remembers.
    void CloseAndReopen()
    {
        m_pDlg->done(QDialog::Rejected);
        m_pDlg.reset();
        Open();
    }

    // Opens a file box (kind by its filter) and picks strChoose; the folder it opened at.
    static QString PickFile(CTestDlg& dlg, const char* pszFilter, bool bSave, const QString& strChoose)
    {
        QString strOpenedAt;
        OnModal([&](QWidget* pBox) {
            auto* pPicker = qobject_cast<QFileDialog*>(pBox);
            if (!pPicker) {
                pBox->close();
                return;
            }
            strOpenedAt = pPicker->directory().absolutePath();
            // Typed, not selected: a selection in the folder shown waits for
            // the file list to load, which may not have happened yet.
            if (auto* pName = pPicker->findChild<QLineEdit*>("fileNameEdit")) pName->setText(strChoose);
            static_cast<QDialog*>(pPicker)->accept();
            if (pPicker->isVisible()) pPicker->reject();  // refused: fail, do not hang
        });
        FileDialogSpec spec;
        spec.strFilter = pszFilter;
        std::string strPath;
        dlg.bRealBoxes = true;
        const bool bChosen = bSave ? dlg.Controller().ChooseSaveFile(spec, strPath)
                                   : dlg.Controller().ChooseOpenFile(spec, strPath);
        dlg.bRealBoxes = false;
        if (!bChosen || QString::fromStdString(strPath) != strChoose)
            return QStringLiteral("(chose \"%1\")").arg(QString::fromStdString(strPath));
        return strOpenedAt;
    }

    static QString PickFolder(CTestDlg& dlg, const QString& strChoose)
    {
        QString strOpenedAt;
        OnModal([&](QWidget* pBox) {
            auto* pPicker = qobject_cast<QFileDialog*>(pBox);
            if (!pPicker) {
                pBox->close();
                return;
            }
            strOpenedAt = pPicker->directory().absolutePath();
            pPicker->setDirectory(strChoose);
            static_cast<QDialog*>(pPicker)->accept();
        });
        std::string strPath;
        dlg.bRealBoxes = true;
        dlg.Controller().ChooseFolder("Select the folder to save templates", strPath);
        dlg.bRealBoxes = false;
        return strOpenedAt;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    }

    void init() { QFile::remove(CQtSettingsStore::FilePath()); }

    // The port is the dialog's own link's: it goes with the dialog.
    void cleanup() { m_pDlg.reset(); }

    void startUpState()
    {
        CTestDlg& dlg = Open();
        QCOMPARE(dlg.windowTitle(), QString("Quorvane"));
        QVERIFY(!dlg.windowIcon().isNull());
        QCOMPARE(dlg.property("controlId").toInt(), 133);
        QVERIFY(dlg.boxes.empty());

        QCOMPARE(Items(dlg.Get<QComboBox>(1112)),
                 QStringList({"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}));
        QCOMPARE(dlg.Get<QComboBox>(1112)->currentText(), QString("115200"));
        QCOMPARE(Items(dlg.Get<QComboBox>(1113)), Items(dlg.Get<QComboBox>(1112)));
        QCOMPARE(dlg.Get<QComboBox>(1113)->currentIndex(), 0);
        QCOMPARE(Items(dlg.Get<QComboBox>(1158)),
                 QStringList({"Device ID", "Security Level", "Duplication Check", "Baudrate", "Auto Learn"}));
        QCOMPARE(dlg.Get<QComboBox>(1158)->currentIndex(), 0);
        QCOMPARE(Items(dlg.Get<QComboBox>(1168)), QStringList({"Full", "Quarter"}));
        QCOMPARE(dlg.Get<QComboBox>(1168)->currentIndex(), 0);
        QCOMPARE(Items(dlg.Get<QComboBox>(1114)), QStringList({"500", "3000"}));
        QCOMPARE(dlg.Get<QComboBox>(1114)->currentText(), QString("3000"));
        QCOMPARE(dlg.Flows().m_comm.g_nFpCount, 3000);
        QCOMPARE(Items(dlg.Get<QComboBox>(1209)),
                 QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
        QCOMPARE(dlg.Get<QComboBox>(1209)->currentText(), QString("3"));
        QVERIFY(dlg.Get<QComboBox>(1111)->isEditable());  // any device path can be typed

        QCOMPARE(dlg.Get<QLineEdit>(1162)->text(), QString("1"));
        QCOMPARE(dlg.Get<QLineEdit>(1194)->text(), QString("0"));
        QCOMPARE(dlg.Get<QLineEdit>(1213)->text(), QString("256"));
        QCOMPARE(dlg.Get<QLineEdit>(1214)->text(), QString("360"));
        QVERIFY(dlg.Get<QLineEdit>(1159)->text().isEmpty());
        QVERIFY(dlg.Get<QLineEdit>(1187)->text().isEmpty());
        QVERIFY(dlg.Result().isEmpty());
        QVERIFY(dlg.Get<QPlainTextEdit>(1131)->toPlainText().isEmpty());
        QVERIFY(dlg.Get<QPlainTextEdit>(1129)->isReadOnly());
        QVERIFY(dlg.Get<QPlainTextEdit>(1131)->isReadOnly());
        QVERIFY(dlg.Get<QRadioButton>(1188)->isChecked());
        QVERIFY(!dlg.Get<QRadioButton>(1189)->isChecked());
        QVERIFY(dlg.Get<QRadioButton>(1193)->isChecked());
        QVERIFY(!dlg.Get<QCheckBox>(1004)->isChecked());
        QVERIFY(!dlg.Get<QCheckBox>(1093)->isChecked());
        QVERIFY(!dlg.Get<QCheckBox>(1222)->isChecked());
        QVERIFY(!dlg.FingerWnd()->HasImage());
        QVERIFY(qobject_cast<QPushButton*>(dlg.Control(1099))->isDefault());

        ExpectDisconnected(dlg);
        // Enabled in every state.
        for (int nId : {1188, 1189, 1193, 1195, 1162, 1159, 1187, 1194, 1114, 1209, 1158, 1113, 1168})
            QVERIFY2(dlg.Control(nId)->isEnabled(), qPrintable(QString::number(nId)));

        // Hidden, except Secure Comm, which the operator may use.
        for (int nId : {1113, 1005, 1178, 1213, 1214, 1221, 1215, 1217, 1216, 1218})
            QVERIFY2(!dlg.Control(nId)->isVisibleTo(&dlg), qPrintable(QString::number(nId)));
        for (int nId : {1159, 1222, 1004, 1092, 1129, 1131, 1093})
            QVERIFY2(dlg.Control(nId)->isVisibleTo(&dlg), qPrintable(QString::number(nId)));
    }

    void everyControlHasItsKind()
    {
        CTestDlg& dlg = Open();
        const std::map<const char*, std::vector<int>> kinds = {
            {"QRadioButton", {1188, 1189, 1193, 1195}},
            {"QComboBox", {1111, 1112, 1114, 1158, 1113, 1209, 1168}},
            {"QLineEdit", {1194, 1159, 1162, 1187, 1213, 1214}},
            {"QPlainTextEdit", {1129, 1131}},
            {"QCheckBox", {1004, 1005, 1222, 1093}},
            {"QPushButton", {1099, 1124, 1160, 1161, 1142, 1164, 1165, 1166, 1167, 1170, 1171, 1173,
                             1174, 1181, 1179, 1180, 1177, 1175, 1176, 1178, 1191, 1182, 1169, 1172,
                             1185, 1186, 1183, 1212, 1211, 1184, 1190, 1095, 1094, 1132, 1133, 1215, 1217}},
            {"QDateEdit", {1216}},
            {"QTimeEdit", {1218}},
            {"CFingerWnd", {1092}},
            {"QGroupBox", {1201, 1202, 1207, 1198, 1199, 1200, 1221}},
            {"QLabel", {1203, 1204, 1205, 1206, 1196, 1197, 1210, 1208}},
        };
        int nCount = 0;
        for (const auto& [pszClass, ids] : kinds) {
            for (int nId : ids) {
                QWidget* p = dlg.Control(nId);
                QVERIFY2(p, qPrintable(QString("no control %1").arg(nId)));
                QVERIFY2(p->inherits(pszClass), qPrintable(QString("%1 is a %2").arg(nId).arg(p->metaObject()->className())));
                ++nCount;
            }
        }
        QCOMPARE(nCount, 63 + 15);  // the control table and the labelled frames
        // The two labels without an id.
        QStringList aPlain;
        for (QLabel* p : dlg.findChildren<QLabel*>())
            if (!p->property("controlId").isValid()) aPlain << p->text();
        aPlain.sort();
        QCOMPARE(aPlain, QStringList({"ID :", "SN :"}));
    }

    void arrangement()
    {
        CTestDlg& dlg = Open();
        auto at = [&](int nId) { return QRect(dlg.Control(nId)->mapTo(&dlg, QPoint(0, 0)), dlg.Control(nId)->size()); };
        // Top band above both columns; language frame at its right.
        QVERIFY(at(1201).bottom() < at(1198).top());
        QVERIFY(at(1207).left() > at(1201).right());
        QVERIFY(at(1099).bottom() < at(1124).top());
        // Left column left of the right one.
        QVERIFY(at(1198).right() < at(1199).left());
        QVERIFY(at(1164).right() < at(1199).left());
        QVERIFY(at(1199).bottom() < at(1200).top());
        QVERIFY(at(1092).right() < at(1095).left());
        // The button grid: rows top to bottom, three columns left to right.
        const int aGrid[][3] = {{1164, 1165, 1166}, {1167, 1170, 1171}, {1173, 1174, 1181},
                                {1179, 1180, 1177}, {1175, 1176, 1169}, {1183, 1212, 1211}};
        for (const auto& row : aGrid) {
            QCOMPARE(at(row[0]).top(), at(row[1]).top());
            QCOMPARE(at(row[1]).top(), at(row[2]).top());
            QVERIFY(at(row[0]).right() < at(row[1]).left());
            QVERIFY(at(row[1]).right() < at(row[2]).left());
        }
        for (size_t i = 0; i + 1 < std::size(aGrid); ++i) QVERIFY(at(aGrid[i][0]).bottom() < at(aGrid[i + 1][0]).top());
        QVERIFY(at(1184).top() > at(1183).bottom());
    }

    void tidyAtAnyFontSize_data()
    {
        QTest::addColumn<int>("nPointSize");
        QTest::newRow("default") << 0;
        QTest::newRow("small") << 7;
        QTest::newRow("large") << 16;
    }

    void tidyAtAnyFontSize()
    {
        QFETCH(int, nPointSize);
        CTestDlg& dlg = Open();
        for (int nLanguage : {LANGUAGE_CHINESE, LANGUAGE_ENGLISH}) {
            dlg.ApplyLanguage(nLanguage);
            if (nPointSize) {
                QFont font = dlg.font();
                font.setPointSize(nPointSize);
                dlg.setFont(font);
            }
            dlg.adjustSize();
            QCoreApplication::processEvents();
            ExpectTidy(dlg);
            // Every caption fits its button.
            for (QPushButton* p : dlg.findChildren<QPushButton*>()) {
                if (!p->isVisibleTo(&dlg)) continue;
                QVERIFY2(p->fontMetrics().horizontalAdvance(p->text()) < p->width(), qPrintable(p->text()));
            }
        }
    }

    // A 1366 x 768 screen leaves about 690 pixels under the title bar and
    // above the taskbar; switching the language must not move anything.
    void fitsALaptopScreenInBothLanguages()
    {
        CTestDlg& dlg = Open();
        QVERIFY2(dlg.screen()->availableGeometry().height() >= 768, "needs a screen of 768 pixels or more");
        auto* pScroll = dlg.findChild<QScrollArea*>();
        QVERIFY(pScroll && pScroll->widget());
        std::map<int, QRect> mapFirst;
        QSize sizeFirst;
        for (int nLanguage : {LANGUAGE_CHINESE, LANGUAGE_ENGLISH, LANGUAGE_CHINESE}) {
            dlg.ApplyLanguage(nLanguage);
            dlg.adjustSize();
            QCoreApplication::processEvents();
            QVERIFY2(dlg.height() <= 690, qPrintable(QString::number(dlg.height())));
            // All of it in view: nothing to scroll at this size.
            QCOMPARE(pScroll->viewport()->size(), pScroll->widget()->size());
            for (const auto& [pWnd, rc] : VisibleLeaves(dlg)) {
                const QVariant id = pWnd->property("controlId");
                if (!id.isValid()) continue;
                const auto it = mapFirst.find(id.toInt());
                if (it == mapFirst.end())
                    mapFirst.emplace(id.toInt(), rc);
                else
                    QVERIFY2(it->second == rc, qPrintable(Name(pWnd) + " moved"));
            }
            if (!sizeFirst.isValid()) sizeFirst = dlg.size();
            QCOMPARE(dlg.size(), sizeFirst);
        }
        QVERIFY(mapFirst.size() > 60);
    }

    void chineseCaptionsHaveGlyphs()
    {
        CTestDlg& dlg = Open();
        for (const ExpectedCaption& c : CAPTIONS) {
            const QString strText = QString::fromUtf8(c.pszChinese).remove('\t');
            QFontMetrics fm(dlg.Control(c.nId)->font());
            for (const QChar ch : strText)
                QVERIFY2(fm.inFontUcs4(ch.unicode()), qPrintable(QString("no glyph for ") + ch));
        }
    }

    void languageSwitchCoversEveryCaption()
    {
        CTestDlg& dlg = Open();
        auto expectAll = [&](bool bEnglish) {
            for (const ExpectedCaption& c : CAPTIONS) {
                const QString strWant = QString::fromUtf8(bEnglish ? c.pszEnglish : c.pszChinese);
                QVERIFY2(dlg.Control(c.nId), qPrintable(QString::number(c.nId)));
                QCOMPARE(Caption(dlg.Control(c.nId)), strWant);
            }
            QCOMPARE(g_bEnglish, bEnglish ? 1 : 0);
            // The labels without an id keep their captions.
            QStringList aPlain;
            for (QLabel* p : dlg.findChildren<QLabel*>())
                if (!p->property("controlId").isValid()) aPlain << p->text();
            aPlain.sort();
            QCOMPARE(aPlain, QStringList({"ID :", "SN :"}));
            QCOMPARE(dlg.windowTitle(), QString("Quorvane"));
            QCOMPARE(dlg.Get<QComboBox>(1158)->itemText(0), QString("Device ID"));
        };
        QCOMPARE(int(std::size(CAPTIONS)), 56);
        expectAll(false);
        dlg.Click(1195);
        QVERIFY(dlg.Get<QRadioButton>(1195)->isChecked());
        expectAll(true);
        dlg.Click(1193);
        QVERIFY(dlg.Get<QRadioButton>(1193)->isChecked());
        expectAll(false);
    }

    void paramTypeBaudrateSwapsTheValueField()
    {
        CTestDlg& dlg = Open();
        dlg.Click(1195);
        dlg.Type(1159, "77");
        QComboBox* pType = dlg.Get<QComboBox>(1158);
        pType->setCurrentIndex(3);
        emit pType->activated(3);
        QVERIFY(dlg.Control(1113)->isVisibleTo(&dlg));
        QVERIFY(!dlg.Control(1159)->isVisibleTo(&dlg));
        QVERIFY(dlg.Get<QLineEdit>(1159)->text().isEmpty());
        QCoreApplication::processEvents();
        // In the value edit's place, beside Get Param.
        QCOMPARE(dlg.Control(1113)->mapTo(&dlg, QPoint(0, 0)).y(), dlg.Control(1161)->mapTo(&dlg, QPoint(0, 0)).y());
        QCOMPARE(Caption(dlg.Control(1160)), QString("Set Param"));
        dlg.Click(1193);
        pType->setCurrentIndex(1);
        emit pType->activated(1);
        QVERIFY(!dlg.Control(1113)->isVisibleTo(&dlg));
        QVERIFY(dlg.Control(1159)->isVisibleTo(&dlg));
        QCOMPARE(Caption(dlg.Control(1161)), QString::fromUtf8("获取参数"));
    }

    // The picker opens at the user's home folder, never the working
    // directory, and later at the folder last chosen; a cancel changes nothing.
    void folderPickerStartsAtHomeThenAtTheLastChoice()
    {
        QTemporaryDir home, other;
        QVERIFY(home.isValid() && other.isValid());
        QVERIFY(QDir().mkpath(other.filePath("backups")));
        const QString strBackups = other.filePath("backups");
        const QByteArray strOldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        const auto restoreHome = qScopeGuard([&] { qputenv("HOME", strOldHome); });
        CTestDlg& dlg = Open();
        dlg.bRealBoxes = true;
        const struct {
            QString strChoose;  // empty: cancel
            QString strOpensAt;
        } aSteps[] = {{strBackups, home.path()}, {QString(), strBackups}, {home.path(), strBackups}, {QString(), home.path()}};
        for (const auto& step : aSteps) {
            QString strOpenedAt;
            OnModal([&](QWidget* pBox) {
                auto* pPicker = qobject_cast<QFileDialog*>(pBox);
                if (!pPicker) {
                    pBox->close();
                    return;
                }
                strOpenedAt = pPicker->directory().absolutePath();
                if (step.strChoose.isEmpty()) {
                    pPicker->reject();
                    return;
                }
                pPicker->setDirectory(step.strChoose);
                static_cast<QDialog*>(pPicker)->accept();
            });
            std::string strPath;
            const bool bChosen = dlg.Controller().ChooseFolder("Select the folder to save templates", strPath);
            QCOMPARE(strOpenedAt, step.strOpensAt);
            QCOMPARE(bChosen, !step.strChoose.isEmpty());
            if (bChosen) QCOMPARE(QString::fromStdString(strPath), step.strChoose);
        }
    }

    // Language, connection mode, port, baud rate, device id and capacity
    // survive a restart; nothing is remembered from a dialog never closed.
    void remembersTheOperatorsChoicesAcrossRestarts()
    {
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        const QString strPty = QString::fromStdString(sim.PtyPath());
        CTestDlg* pDlg = &Open();
        QVERIFY2(pDlg->Get<QComboBox>(1111)->findText(strPty) > 0, "the simulator should not be the first port");
        pDlg->Click(1195);  // English
        pDlg->Click(1189);  // USB
        pDlg->SelectPort(strPty);
        pDlg->Get<QComboBox>(1112)->setCurrentIndex(2);
        pDlg->Type(1194, "255");  // the highest id there is
        pDlg->Get<QComboBox>(1114)->setCurrentIndex(0);
        m_pDlg.reset();  // gone without closing: a crash remembers nothing
        pDlg = &Open();
        QCOMPARE(Caption(pDlg->Control(1099)), QString::fromUtf8("打开设备"));
        QVERIFY(!pDlg->Get<QRadioButton>(1189)->isChecked());

        pDlg->Click(1195);
        pDlg->Click(1189);
        pDlg->SelectPort(strPty);
        pDlg->Get<QComboBox>(1112)->setCurrentIndex(2);
        pDlg->Type(1194, "255");  // the highest id there is
        pDlg->Get<QComboBox>(1114)->setCurrentIndex(0);
        CloseAndReopen();
        CTestDlg& dlg = *m_pDlg;
        QCOMPARE(Caption(dlg.Control(1099)), QString("Connect"));
        QVERIFY(dlg.Get<QRadioButton>(1195)->isChecked());
        QVERIFY(dlg.Get<QRadioButton>(1189)->isChecked());
        QCOMPARE(dlg.Get<QComboBox>(1111)->currentText(), strPty);
        QCOMPARE(dlg.Get<QComboBox>(1112)->currentText(), QString("38400"));
        QCOMPARE(dlg.Get<QLineEdit>(1194)->text(), QString("255"));
        QCOMPARE(dlg.Get<QComboBox>(1114)->currentText(), QString("500"));
        QCOMPARE(dlg.Flows().m_comm.g_nFpCount, 500);

        // Back to Chinese and serial is remembered as well.
        dlg.Click(1193);
        dlg.Click(1188);
        CloseAndReopen();
        QCOMPARE(Caption(m_pDlg->Control(1099)), QString::fromUtf8("打开设备"));
        QVERIFY(m_pDlg->Get<QRadioButton>(1188)->isChecked());
        QCOMPARE(m_pDlg->Get<QComboBox>(1111)->currentText(), strPty);
    }

    // A port gone since, or values no version of the dialog writes, start as
    // the first start does.
    void startsAsTheFirstTimeFromAStoreItCannotUse()
    {
        {
            QSettings store(CQtSettingsStore::FilePath(), QSettings::IniFormat);
            store.setValue("Language", "7");
            store.setValue("CommMode", "usb");
            store.setValue("Port", "/dev/quorvane-test-gone");
            store.setValue("BaudIndex", "8");
            store.setValue("DeviceId", "256");
            store.setValue("CapacityIndex", "-1");
        }
        CTestDlg& dlg = Open();
        QVERIFY(dlg.boxes.empty());
        QCOMPARE(Caption(dlg.Control(1099)), QString::fromUtf8("打开设备"));
        QVERIFY(dlg.Get<QRadioButton>(1188)->isChecked());
        auto* pPorts = dlg.Get<QComboBox>(1111);
        QCOMPARE(pPorts->findText("/dev/quorvane-test-gone"), -1);
        QCOMPARE(pPorts->currentIndex(), pPorts->count() > 0 ? 0 : -1);
        QCOMPARE(dlg.Get<QComboBox>(1112)->currentText(), QString("115200"));
        QCOMPARE(dlg.Get<QLineEdit>(1194)->text(), QString("0"));
        QCOMPARE(dlg.Get<QComboBox>(1114)->currentText(), QString("3000"));
    }

    // A long line, the folder a restore came from, reads whole in the result box.
    void resultBoxWrapsLongLines()
    {
        CTestDlg& dlg = Open();
        auto* pBox = dlg.Get<QPlainTextEdit>(1129);
        const QString strLine = "Restored 12 templates from /home/operator/quorvane/backups/line-7/2027-01-04-station-3";
        dlg.Flows().m_ctl.strResult = "Total Time : 5000ms\r\n" + strLine.toStdString();
        dlg.Controller().WriteControls(dlg.Flows().m_ctl);
        QApplication::processEvents();
        QVERIFY(pBox->toPlainText().endsWith(strLine));
        QCOMPARE(pBox->horizontalScrollBar()->maximum(), 0);
        QVERIFY(pBox->fontMetrics().horizontalAdvance(strLine) > pBox->viewport()->width());
    }

    // A settings file that is a FIFO would block the start for ever.
    void startsWithDefaultsWhenTheSettingsFileIsNoFile()
    {
        const QString strPath = CQtSettingsStore::FilePath();
        QVERIFY(QDir().mkpath(QFileInfo(strPath).path()));
        QFile::remove(strPath);
        QVERIFY(::mkfifo(QFile::encodeName(strPath).constData(), 0600) == 0);
        const auto remove = qScopeGuard([strPath] { QFile::remove(strPath); });
        CTestDlg& dlg = Open();
        QTRY_COMPARE(dlg.boxes.size(), size_t(1));
        QCOMPARE(QString::fromStdString(dlg.boxes[0]),
                 QString::fromUtf8("设置文件 ") + strPath + QString::fromUtf8(" 不是普通文件：对话框以默认设置启动，也不会保存设置。"));
        QCOMPARE(Caption(dlg.Control(1099)), QString::fromUtf8("打开设备"));
        QCOMPARE(dlg.Get<QComboBox>(1112)->currentText(), QString("115200"));
        dlg.Click(1195);
        m_pDlg->done(QDialog::Rejected);  // saving must not block on the FIFO either
        m_pDlg.reset();
        QVERIFY(QFileInfo(strPath).exists() && !QFileInfo(strPath).isFile());
    }

    // File boxes and the folder picker open at home, not the working
    // directory, then where that kind of file last went, also after a
    // restart; a folder since removed sends the box home again.
    void fileBoxesOpenWhereTheirKindLastWent()
    {
        QTemporaryDir home, cwd, other;
        QVERIFY(home.isValid() && cwd.isValid() && other.isValid());
        const QByteArray strOldHome = qgetenv("HOME");
        const QString strOldCwd = QDir::currentPath();
        qputenv("HOME", home.path().toLocal8Bit());
        QDir::setCurrent(cwd.path());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", strOldHome);
            QDir::setCurrent(strOldCwd);
        });
        for (const char* pszDir : {"tmpl", "img", "fw", "bulk", "gone"}) QVERIFY(QDir(other.path()).mkpath(pszDir));
        const auto Touch = [&](const QString& strName) {
            QFile file(other.filePath(strName));
            QVERIFY(file.open(QIODevice::WriteOnly));
        };
        Touch("tmpl/a.fpt");
        Touch("img/a.bmp");
        Touch("fw/a.bin");

        const char* const TEMPLATES = "Template File(*.fpt)|*.fpt|";
        const char* const IMAGES = "BMP File(*.bmp)|*.bmp|All File(*.*)|*.*||";
        const char* const FIRMWARE = "BINARY File(*.bin)|*.bin|All File(*.*)|*.*||";
        CTestDlg* pDlg = &Open();
        QCOMPARE(PickFile(*pDlg, TEMPLATES, false, other.filePath("tmpl/a.fpt")), home.path());
        QCOMPARE(PickFile(*pDlg, IMAGES, false, other.filePath("img/a.bmp")), home.path());
        QCOMPARE(PickFile(*pDlg, FIRMWARE, false, other.filePath("fw/a.bin")), home.path());
        QCOMPARE(PickFolder(*pDlg, other.filePath("bulk")), home.path());
        QCOMPARE(PickFile(*pDlg, TEMPLATES, true, other.filePath("gone/b.fpt")), other.filePath("tmpl"));
        CloseAndReopen();
        pDlg = m_pDlg.get();
        QCOMPARE(PickFile(*pDlg, IMAGES, true, other.filePath("img/b.bmp")), other.filePath("img"));
        QCOMPARE(PickFile(*pDlg, FIRMWARE, false, other.filePath("fw/a.bin")), other.filePath("fw"));
        QCOMPARE(PickFolder(*pDlg, other.filePath("bulk")), other.filePath("bulk"));
        QVERIFY(QDir(other.filePath("gone")).removeRecursively());
        QCOMPARE(PickFile(*pDlg, TEMPLATES, false, other.filePath("tmpl/a.fpt")), home.path());
    }

    void deviceIdChecks_data()
    {
        QTest::addColumn<QString>("strDeviceId");
        QTest::addColumn<QStringList>("aBoxes");
        // Which ports are present depends on the machine and on the simulators running;
        // the hint after the original's line is in the dialog's Chinese.
        const QString strOpen = QString::fromUtf8("Failed to open /dev/quorvane-test-none port!\n本机没有 "
                                                  "/dev/quorvane-test-none（现有：...）");
        QTest::newRow("256") << "256" << QStringList{"Please input correct device id(0~255)"};
        QTest::newRow("-1") << "-1" << QStringList{"Please input correct device id(0~255)"};
        QTest::newRow("huge") << "99999999999" << QStringList{"Please enter an integer.", strOpen};
        // Not a number: the parse message, then Connect goes on with the last value.
        QTest::newRow("letters") << "abc" << QStringList{"Please enter an integer.", strOpen};
        QTest::newRow("empty") << "" << QStringList{"Please enter an integer.", strOpen};
        QTest::newRow("255") << "255" << QStringList{strOpen};
        QTest::newRow("blanks around") << " 7 " << QStringList{strOpen};
    }

    void deviceIdChecks()
    {
        QFETCH(QString, strDeviceId);
        QFETCH(QStringList, aBoxes);
        CTestDlg& dlg = Open();
        dlg.SelectPort("/dev/quorvane-test-none");
        dlg.Type(1194, strDeviceId);
        dlg.Click(1099);
        QStringList aSeen;
        for (const std::string& str : dlg.boxes)
            aSeen << QString::fromStdString(str).replace(QRegularExpression(QString::fromUtf8("（现有：[^）]*）$")),
                                                         QString::fromUtf8("（现有：...）"));
        QCOMPARE(aSeen, aBoxes);
        ExpectDisconnected(dlg);
    }

    // ------------------------------------------------ with a simulated module

    // Connect says what it reached; a module whose port then goes away
    // sends the dialog back to the disconnected state, in Chinese.
    void aModuleThatGoesAwayIsNoticed()
    {
        auto pSim = std::make_unique<SimProcess>();
        QVERIFY2(pSim->Running(), pSim->Error().c_str());
        const QString strPty = QString::fromStdString(pSim->PtyPath());
        CTestDlg& dlg = Open();
        dlg.SelectPort(strPty);
        dlg.Click(1099);
        ExpectConnected(dlg);
        QCOMPARE(dlg.Result(), QString::fromUtf8("已连接 ") + strPty + QString::fromUtf8("，波特率 115200，设备号 0，加密通讯未开启"));
        pSim.reset();
        dlg.Click(1173);
        QCOMPARE(dlg.Result(), QString::fromUtf8("Fail, error code=2\n") + strPty +
                                   QString::fromUtf8(" 上模块的端口已消失：请重新接上模块，然后点击“打开设备”。"));
        ExpectDisconnected(dlg);
    }

    void connectUseDisconnect()
    {
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        QVERIFY2(dlg.boxes.empty(), dlg.LastBox().c_str());
        ExpectConnected(dlg);

        // A click reaches its flow, and the flow its result box.
        dlg.Click(1173);
        QCOMPARE(dlg.Result(), QString("Result : Success\nEnroll Count = 0"));

        // Something in every box Disconnect must empty: an image, a template.
        dlg.Click(1172);
        QCOMPARE(dlg.Result(), QString("Uploading finger image is success."));
        QVERIFY(dlg.FingerWnd()->HasImage());
        dlg.Get<QComboBox>(1209)->setCurrentIndex(0);  // one press
        dlg.Type(1162, "7");
        dlg.Click(1164);
        QCOMPARE(dlg.Result(), QString("Result : Success\nTemplate No : 7"));
        dlg.Click(1175);
        QCOMPARE(dlg.Result(), QString("Result : Success"));
        QVERIFY(!dlg.Get<QPlainTextEdit>(1131)->toPlainText().isEmpty());

        dlg.Click(1124);
        ExpectDisconnected(dlg);
        QVERIFY(dlg.Result().isEmpty());
        QVERIFY(dlg.Get<QPlainTextEdit>(1131)->toPlainText().isEmpty());
        QVERIFY(!dlg.FingerWnd()->HasImage());
        QVERIFY(dlg.boxes.empty());

        // And the same port again.
        dlg.Click(1099);
        ExpectConnected(dlg);
        dlg.Click(1173);
        QCOMPARE(dlg.Result(), QString("Result : Success\nEnroll Count = 1"));
    }

    void deleteAllAsksWithNoAsTheDefault()
    {
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        for (const char* psz : {"store 3 1", "store 7 2"}) QCOMPARE(sim.Control(psz), std::string("ok"));
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        ExpectConnected(dlg);
        dlg.Type(1162, "1");
        dlg.Get<QPlainTextEdit>(1129)->setPlainText("before");

        // Enter takes the default button, which must be No.
        QString strAsked;
        OnModal([&](QWidget* p) {
            if (auto* pBox = qobject_cast<QMessageBox*>(p)) strAsked = pBox->text();
            QTest::keyClick(p, Qt::Key_Return);
        });
        dlg.Click(1181);
        QCOMPARE(strAsked, QString::fromUtf8("确定删除模块上的全部 2 个模板吗？此操作无法撤销。"));
        QCOMPARE(dlg.Result(), QString("before"));
        QCOMPARE(sim.Status("enrolled"), std::string("2"));

        OnModal([&](QWidget* p) {
            if (auto* pBox = qobject_cast<QMessageBox*>(p)) pBox->button(QMessageBox::Yes)->click();
            else p->close();
        });
        dlg.Click(1181);
        QCOMPARE(dlg.Result(), QString("Result : Success"));
        QCOMPARE(sim.Status("enrolled"), std::string("0"));
        QVERIFY2(dlg.boxes.empty(), dlg.LastBox().c_str());
    }

    void userIdChecks()
    {
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        ExpectConnected(dlg);

        const struct {
            int nFpCountIndex;
            const char* pszId;
            bool bAccepted;
        } aCases[] = {
            {1, "0", false},          {1, "", false},          {1, "12a", false},
            {1, " 1", false},         {1, "+1", false},        {1, "-1", false},
            {1, "99999999999", false}, {1, "4294967296", false}, {1, "4294967295", false},
            {1, "3001", false},       {1, "0000000001", true}, {1, "3000", true},
            {0, "501", false},        {0, "600", false},       {0, "500", true},
            {1, "600", true},
        };
        QComboBox* pFpCount = dlg.Get<QComboBox>(1114);
        for (const auto& c : aCases) {
            pFpCount->setCurrentIndex(c.nFpCountIndex);
            emit pFpCount->activated(c.nFpCountIndex);
            dlg.boxes.clear();
            dlg.Type(1162, c.pszId);
            dlg.Get<QPlainTextEdit>(1129)->setPlainText("before");
            dlg.Click(1180);
            if (c.bAccepted) {
                QVERIFY2(dlg.boxes.empty(), c.pszId);
                QCOMPARE(dlg.Result(), QString("Result : Success\nStatus : Empty"));
            } else {
                const std::string strWant = c.nFpCountIndex ? "Please input correct user id(1~3000)"
                                                            : "Please input correct user id(1~500)";
                QCOMPARE(dlg.boxes, std::vector<std::string>{strWant});
                QCOMPARE(dlg.Result(), QString("before"));
            }
        }
    }

    void progressDuringImageUpload()
    {
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        ExpectConnected(dlg);

        ResultLog log(dlg);
        dlg.Click(1172);
        QVERIFY(log.Saw("Input your finger."));
        QVERIFY(log.Saw("Uploading finger image..."));
        int nLast = -1, nProgress = 0;
        static const QRegularExpression rx("^Uploading image\\.\\.\\.\\n(\\d+)%\\.\\.\\.$");
        for (const ResultLog::Entry& e : log.entries) {
            const QRegularExpressionMatch m = rx.match(e.strText);
            if (!m.hasMatch()) continue;
            const int nPercent = m.captured(1).toInt();
            QVERIFY2(nPercent >= nLast, qPrintable(e.strText));
            nLast = nPercent;
            ++nProgress;
            // Busy while the image travels: Stop too, as the finger is already captured.
            QVERIFY(!e.bStopEnabled);
            QVERIFY(!e.bCommandsEnabled);
            QVERIFY(!e.bDisconnectEnabled);
        }
        QVERIFY2(nProgress > 10, qPrintable(QString::number(nProgress)));
        QCOMPARE(nLast, 100);
        QCOMPARE(dlg.Result(), QString("Uploading finger image is success."));
        QVERIFY(dlg.FingerWnd()->HasImage());
        ExpectConnected(dlg);
    }

    void stopEndsAFingerWait()
    {
        SimProcess sim({"--manual"});
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        ResultLog log(dlg);
        log.onText = [&](const QString& strText) {
            if (strText == "Input your finger") {
                QVERIFY(dlg.Control(1142)->isEnabled());
                QVERIFY(!dlg.Control(1164)->isEnabled());
                // The language can change while a flow runs, and stays changed.
                QTimer::singleShot(20, &dlg, [&] { dlg.Click(1195); });
                QTimer::singleShot(50, &dlg, [&] { dlg.Click(1142); });
            }
        };
        dlg.Click(1164);
        QCOMPARE(dlg.Result(), QString("Operation canceled"));
        ExpectConnected(dlg);
        QVERIFY(dlg.Get<QRadioButton>(1195)->isChecked());
        QCOMPARE(Caption(dlg.Control(1164)), QString("Enroll"));
    }

    void usbModeWithoutAModule()
    {
        // A drive named that nothing serves: simulators other tests run must
        // not answer for the module this test expects to be missing.
        QTemporaryDir dir;
        qputenv("QUORVANE_VIRTUAL_USB", dir.filePath("absent.sock").toLocal8Bit());
        const auto unset = qScopeGuard([] { qunsetenv("QUORVANE_VIRTUAL_USB"); });
        CTestDlg& dlg = Open();
        dlg.SelectPort("/dev/quorvane-test-none");  // not looked at in USB mode
        dlg.Click(1189);
        dlg.Click(1099);
        QCOMPARE(dlg.boxes, std::vector<std::string>{"Failed to open USB port!\n" +
                                                     dir.filePath("absent.sock").toStdString() +
                                                     " 处没有虚拟盘（模拟器在运行吗？）"});
        ExpectDisconnected(dlg);
        QVERIFY(dlg.Get<QRadioButton>(1189)->isChecked());
        QVERIFY(!dlg.Control(1111)->isEnabled());
        dlg.Click(1188);
        for (int nId : {1111, 1112}) QVERIFY(dlg.Control(nId)->isEnabled());
        dlg.Click(1189);
        for (int nId : {1111, 1112}) QVERIFY(!dlg.Control(nId)->isEnabled());
    }

    // As in the demo: the simulator's drive named in the environment, no
    // serial port that could answer instead.
    void usbModeConnectsThroughTheSimulatorsDrive()
    {
        QTemporaryDir dir;
        const QString strSocket = dir.filePath("usb.sock");
        SimProcess sim({"--usb-socket", strSocket.toStdString()});
        QVERIFY2(sim.Running(), sim.Error().c_str());
        qputenv("QUORVANE_VIRTUAL_USB", strSocket.toLocal8Bit());
        const auto unset = qScopeGuard([] { qunsetenv("QUORVANE_VIRTUAL_USB"); });
        CTestDlg& dlg = Open();
        dlg.SelectPort("/dev/quorvane-test-none");
        dlg.Click(1189);
        dlg.Click(1099);
        QVERIFY2(dlg.boxes.empty(), dlg.LastBox().c_str());
        QVERIFY(dlg.Flows().IsConnected());
        QVERIFY(!dlg.Flows().m_comm.g_serial.IsOpen());
        QVERIFY(dlg.Control(1124)->isEnabled());
        dlg.Click(1173);
        QCOMPARE(dlg.Result(), QString("Result : Success\nEnroll Count = 0"));
        dlg.Click(1124);
        QVERIFY(!dlg.Flows().IsConnected());
    }

    void closingWhileAFlowRuns_data()
    {
        QTest::addColumn<int>("nButton");
        QTest::addColumn<bool>("bEscape");
        QTest::newRow("Identify, Esc") << 1166 << true;
        QTest::newRow("Identify, close box") << 1166 << false;
        QTest::newRow("Enroll, Esc") << 1164 << true;
        QTest::newRow("Up Image, close box") << 1172 << false;
    }

    void closingWhileAFlowRuns()
    {
        QFETCH(int, nButton);
        QFETCH(bool, bEscape);
        SimProcess sim({"--manual"});  // no finger ever comes
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        ExpectConnected(dlg);
        bool bWasRunning = false;
        QTimer::singleShot(200, &dlg, [&] {
            bWasRunning = dlg.IsFlowRunning();
            if (bEscape)
                QTest::keyClick(&dlg, Qt::Key_Escape);
            else
                dlg.close();
        });
        QElapsedTimer timer;
        timer.start();
        dlg.Click(nButton);
        QVERIFY(bWasRunning);
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(!dlg.isVisible());
        QVERIFY(!dlg.IsFlowRunning());
        QVERIFY(!dlg.Flows().m_comm.g_serial.IsOpen());
        // The module is still there and was left alone.
        QCOMPARE(QString::fromStdString(sim.Control("status")).left(2), QString("ok"));
    }

    void noFlowStartsInsideAnotherAndDisconnectWaitsForItsEnd()
    {
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        QTemporaryDir dir;
        const std::string strBmp = dir.filePath("finger.bmp").toStdString();
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Click(1099);
        dlg.Click(1172);
        // A module image cut to the size an enrollment image slot takes.
        QCOMPARE(g_nImageWidth, 256);
        QCOMPARE(g_nImageHeight, 360);
        std::vector<uint8_t> abCut;
        for (int y = 47; y < 47 + 266; ++y) abCut.insert(abCut.end(), g_abImage + y * 256 + 7, g_abImage + y * 256 + 7 + 242);
        QCOMPARE(SaveGrayBmp(strBmp.c_str(), 242, 266, abCut.data()), 1);

        // Enroll From Image leaves every button enabled while its image travels.
        dlg.Get<QComboBox>(1209)->setCurrentIndex(0);
        dlg.Type(1162, "3");
        dlg.openFiles.push_back(strBmp);
        ResultLog log(dlg);
        bool bClicked = false;
        log.onText = [&](const QString& strText) {
            if (bClicked || !strText.startsWith("Downloading image...")) return;
            bClicked = true;
            QVERIFY(dlg.Control(1173)->isEnabled());
            dlg.Click(1173);  // Get User Count: must not run inside the transfer
            dlg.Click(1124);  // Disconnect: after the flow
            QVERIFY(dlg.Flows().m_comm.g_serial.IsOpen());
        };
        dlg.Click(1183);
        QVERIFY(bClicked);
        for (const ResultLog::Entry& e : log.entries) QVERIFY2(!e.strText.startsWith("Result : Success\nEnroll Count"), qPrintable(e.strText));
        QVERIFY(log.Saw("Result : Success\nTemplate No : 3"));
        QVERIFY2(dlg.boxes.empty(), dlg.LastBox().c_str());
        ExpectDisconnected(dlg);
        QVERIFY(dlg.Result().isEmpty());
    }

    void secureCommTurnsTheEnvelopeOn()
    {
        QTemporaryDir dir;
        const std::string strKey = dir.filePath("host-key").toStdString();
        std::string strError;
        QVERIFY2(WriteHostKeyFile(strKey, TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError),
                 strError.c_str());
        qputenv("QUORVANE_HOST_KEY", QByteArray::fromStdString(strKey));
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Get<QCheckBox>(1222)->setChecked(true);
        dlg.Click(1099);
        qunsetenv("QUORVANE_HOST_KEY");
        QVERIFY2(dlg.boxes.empty(), dlg.LastBox().c_str());
        ExpectConnected(dlg);
        QVERIFY(dlg.Flows().m_comm.IsEnvelopeOn());
        QVERIFY(dlg.Get<QCheckBox>(1222)->isChecked());
        // The module's own count of what reached it sealed.
        auto enveloped = [&sim] {
            bool bNumber = false;
            const int n = QString::fromStdString(sim.Status("enveloped")).toInt(&bNumber);
            return bNumber ? n : -1;
        };
        const int nBefore = enveloped();
        QVERIFY2(nBefore >= 0, sim.Control("status").c_str());
        dlg.Click(1173);
        QCOMPARE(dlg.Result(), QString("Result : Success\nEnroll Count = 0"));
        QCOMPARE(enveloped(), nBefore + 1);
        dlg.Click(1124);
        QVERIFY(!dlg.Flows().m_comm.IsEnvelopeOn());
        ExpectDisconnected(dlg);
    }

    void secureCommWithoutAKeySaysTheLinkIsPlain()
    {
        QTemporaryDir dir;
        qputenv("QUORVANE_HOST_KEY", QByteArray::fromStdString(dir.filePath("missing").toStdString()));
        SimProcess sim;
        QVERIFY2(sim.Running(), sim.Error().c_str());
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(sim.PtyPath()));
        dlg.Get<QCheckBox>(1222)->setChecked(true);
        dlg.Click(1099);
        qunsetenv("QUORVANE_HOST_KEY");
        QCOMPARE(dlg.boxes.size(), size_t(1));
        QVERIFY2(QString::fromStdString(dlg.LastBox()).startsWith(QString::fromUtf8("安全通讯未启用\n")),
                 dlg.LastBox().c_str());
        ExpectConnected(dlg);
        QVERIFY(!dlg.Flows().m_comm.IsEnvelopeOn());
        QVERIFY(!dlg.Get<QCheckBox>(1222)->isChecked());
        dlg.Click(1173);
        QCOMPARE(dlg.Result(), QString("Result : Success\nEnroll Count = 0"));
    }

    void connectToASilentModule()
    {
        PtyPeer peer;  // a port with nothing answering behind it
        CTestDlg& dlg = Open();
        dlg.SelectPort(QString::fromStdString(peer.Path()));
        dlg.Click(1099);
        // The original's line, then what it looks like, in the dialog's Chinese.
        QCOMPARE(QString::fromStdString(dlg.LastBox()),
                 QString::fromStdString("Fail in communicating with the device !\n" + peer.Path() +
                                    " 在 115200 波特率下没有任何返回：那里似乎没有模块，或模块已关闭、不应答。请检查端口、"
                                    "连接线和电源；设置为其他波特率的模块同样不会应答：quorvane-cli scan "
                                    "可找出模块应答的端口和波特率。"));
        ExpectDisconnected(dlg);
        QVERIFY(dlg.Result().isEmpty());
    }
};

QTEST_MAIN(TestDialog)
#include "test_dialog.moc"
