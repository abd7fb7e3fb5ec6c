// Every caption of the dialog fits its control, measured with the control's
// own font: labels, push buttons, check boxes, radio buttons and group box
// titles, in Chinese and in English, on the screen the run is given (the
// CTest entries run it at 100 and 150 %).
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QtTest>
#include <memory>

#include "dialog/Captions.h"
#include "TestDlg.h"

namespace {

// What a button draws of its text: "&&" as "&", a lone "&" not at all.
QString Shown(const QString& str)
{
    QString strShown;
    for (int i = 0; i < str.size(); ++i) {
        if (str[i] == QLatin1Char('&') && i + 1 < str.size()) ++i;
        strShown += str[i];
    }
    return strShown;
}

QString Name(const QWidget* p, const QString& strText)
{
    return QStringLiteral("%1 %2 \"%3\"")
        .arg(p->property("controlId").toInt())
        .arg(QLatin1String(p->metaObject()->className()), strText);
}

// The room a control's style leaves for its caption, and the caption.
bool TextRoom(QWidget* p, QRect* pRoom, QString* pText)
{
    QStyle* pStyle = p->style();
    if (auto* pLabel = qobject_cast<QLabel*>(p)) {
        *pText = pLabel->text();
        *pRoom = pLabel->contentsRect().adjusted(pLabel->margin(), pLabel->margin(), -pLabel->margin(),
                                                 -pLabel->margin());
        return true;
    }
    if (auto* pGroup = qobject_cast<QGroupBox*>(p)) {
        *pText = pGroup->title();
        // The title sits on the frame, inset from both of its ends.
        QStyleOptionGroupBox opt;
        opt.initFrom(pGroup);
        opt.text = pGroup->title();
        opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect rcLabel = pStyle->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, pGroup);
        const int nInset = std::max(0, rcLabel.left());
        *pRoom = QRect(rcLabel.left(), rcLabel.top(), pGroup->width() - 2 * nInset, rcLabel.height());
        return true;
    }
    auto* pButton = qobject_cast<QAbstractButton*>(p);
    if (!pButton) return false;
    *pText = Shown(pButton->text());
    QStyleOptionButton opt;
    opt.initFrom(pButton);
    opt.text = pButton->text();
    opt.icon = pButton->icon();
    opt.iconSize = pButton->iconSize();
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<QCheckBox*>(pButton)) element = QStyle::SE_CheckBoxContents;
    if (qobject_cast<QRadioButton*>(pButton)) element = QStyle::SE_RadioButtonContents;
    if (element == QStyle::SE_PushButtonContents) {
        // The contents rectangle still holds the bevel's margin; the text does not.
        const int nMargin = pStyle->pixelMetric(QStyle::PM_ButtonMargin, &opt, pButton) / 2;
        *pRoom = pStyle->subElementRect(element, &opt, pButton).adjusted(nMargin, 0, -nMargin, 0);
    } else {
        *pRoom = pStyle->subElementRect(element, &opt, pButton);
    }
    return true;
}

}  // namespace

class TestCaptionFit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    }

    void everyCaptionFits_data()
    {
        QTest::addColumn<int>("nLanguage");
        QTest::newRow("Chinese") << LANGUAGE_CHINESE;
        QTest::newRow("English") << LANGUAGE_ENGLISH;
    }

    void everyCaptionFits()
    {
        QFETCH(int, nLanguage);
        auto pDlg = std::make_unique<CTestDlg>();
        pDlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(pDlg.get()));
        pDlg->ApplyLanguage(nLanguage);
        QCoreApplication::processEvents();
        qInfo("screen %s at %.0f dpi", qPrintable(pDlg->screen()->name()), pDlg->screen()->logicalDotsPerInch());

        int nMeasured = 0;
        QStringList failures;
        for (QWidget* p : pDlg->findChildren<QWidget*>()) {
            if (!p->isVisibleTo(pDlg.get()) || !p->property("controlId").isValid()) continue;
            QRect rcRoom;
            QString strText;
            if (!TextRoom(p, &rcRoom, &strText) || strText.trimmed().isEmpty()) continue;
            const QFontMetrics fm(p->font());
            const QSize sizeText(fm.horizontalAdvance(strText), fm.height());
            ++nMeasured;
            if (sizeText.width() > rcRoom.width() || sizeText.height() > rcRoom.height())
                failures << QStringLiteral("%1 needs %2 x %3, has %4 x %5")
                                .arg(Name(p, strText))
                                .arg(sizeText.width())
                                .arg(sizeText.height())
                                .arg(rcRoom.width())
                                .arg(rcRoom.height());
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        QVERIFY2(nMeasured > 50, qPrintable(QString::number(nMeasured)));
    }

private:
    QTemporaryDir m_config;
};

QTEST_MAIN(TestCaptionFit)
#include "test_caption_fit.moc"
