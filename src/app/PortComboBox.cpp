#include "PortComboBox.h"

#include <QAbstractItemView>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>

namespace {

constexpr int kDescriptionRole = Qt::UserRole + 1;

// The entry's own text stays the bare path, which is what the link opens and
// what typing completes to; the description is only drawn beside it.
class CPortItemDelegate : public QStyledItemDelegate {
public:
    explicit CPortItemDelegate(CPortComboBox* pCombo) : QStyledItemDelegate(pCombo), m_pCombo(pCombo) {}

protected:
    void initStyleOption(QStyleOptionViewItem* pOption, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(pOption, index);
        pOption->text = m_pCombo->ShownText(index.row());
    }

private:
    CPortComboBox* m_pCombo;
};

}  // namespace

CPortComboBox::CPortComboBox(QWidget* pParent) : QComboBox(pParent)
{
    setItemDelegate(new CPortItemDelegate(this));
}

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
            if (!port.strDescription.isEmpty()) {
                setItemData(count() - 1, port.strDescription, kDescriptionRole);
                setItemData(count() - 1, port.strDescription, Qt::ToolTipRole);
            }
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

QString CPortComboBox::ShownText(int nIndex) const
{
    const QString strDescription = itemData(nIndex, kDescriptionRole).toString();
    if (strDescription.isEmpty()) return itemText(nIndex);
    return itemText(nIndex) + QString::fromUtf8(" \u2014 ") + strDescription;
}

void CPortComboBox::showPopup()
{
    Refresh();
    // The box is sized for the paths; the open list also needs room for what they are.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    QComboBox::showPopup();
}
