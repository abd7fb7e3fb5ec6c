// The port list of the dialog: what it shows for each port and what the link
// is given to open.
#include <QAbstractItemView>
#include <QStyleOptionViewItem>
#include <QtTest>

#include "PortComboBox.h"

class TestPortCombo : public QObject {
    Q_OBJECT
private slots:
    void describedPortsOpenByTheirPath()
    {
        CPortComboBox combo;
        combo.setEditable(true);
        QList<CPortComboBox::Port> aPorts{{"/dev/ttyUSB0", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
                                          {"/dev/ttyS0", ""}};
        combo.SetPortProvider([&] { return aPorts; });
        combo.Refresh();
        QCOMPARE(combo.count(), 2);
        QCOMPARE(combo.ShownText(0),
                 QString::fromUtf8("/dev/ttyUSB0 \u2014 usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
        QCOMPARE(combo.ShownText(1), QString("/dev/ttyS0"));
        // The open list draws the description: the described entry needs the room.
        QStyleOptionViewItem option;
        option.initFrom(combo.view());
        QAbstractItemDelegate* pDelegate = combo.view()->itemDelegate();
        const int nDescribed = pDelegate->sizeHint(option, combo.model()->index(0, 0)).width();
        aPorts[0].strDescription.clear();
        combo.Refresh();
        const int nPlain = pDelegate->sizeHint(option, combo.model()->index(0, 0)).width();
        QVERIFY2(nDescribed > nPlain + combo.fontMetrics().horizontalAdvance("usb-FTDI"),
                 qPrintable(QString("%1 vs %2").arg(nDescribed).arg(nPlain)));

        // Opened, the list is wide enough for the description, though the box is not.
        aPorts[0].strDescription = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        combo.resize(120, combo.sizeHint().height());
        combo.show();
        combo.showPopup();
        QTRY_VERIFY(combo.view()->isVisible());
        QVERIFY2(combo.view()->width() >= nDescribed, qPrintable(QString("%1 < %2").arg(combo.view()->width()).arg(nDescribed)));
        combo.hidePopup();

        // Picking a described entry hands the link the bare path.
        aPorts[0].strDescription = "usb-FTDI";
        combo.Refresh();
        combo.setCurrentIndex(1);
        combo.setCurrentIndex(0);
        QCOMPARE(combo.currentText(), QString("/dev/ttyUSB0"));
    }
};

QTEST_MAIN(TestPortCombo)
#include "test_port_combo.moc"
