#include "PortComboBox.h"

#include <QSignalBlocker>

CPortComboBox::CPortComboBox(QWidget* pParent) : QComboBox(pParent) {}

void CPortComboBox::Refresh()
{
    if (!m_fnProvider) return;
    const QString strCurrent = currentText();
    const QList<Port> aPorts = m_fnProvider();
    {
        const QSignalBlocker blocker(this);
        clear();
        for (const Port& port : aPorts) {
            addItem(port.strPath);
            if (!port.strDescription.isEmpty())
                setItemData(count() - 1, port.strDescription, Qt::ToolTipRole);
        }
    }
    // A typed path or a port that has just gone away stays what the operator chose.
    if (!strCurrent.isEmpty()) {
        SelectPort(strCurrent);
    } else if (count() > 0) {
        setCurrentIndex(0);
    }
}

void CPortComboBox::SelectPort(const QString& strPath)
{
    int nIndex = findText(strPath);
    if (nIndex < 0) {
        addItem(strPath);
        nIndex = count() - 1;
    }
    setCurrentIndex(nIndex);
    setEditText(strPath);
}

void CPortComboBox::showPopup()
{
    Refresh();
    QComboBox::showPopup();
}
