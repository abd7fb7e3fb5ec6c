// CPortComboBox: the serial port list, refilled with the ports present each
// time it opens; the operator may also type any device path.
#pragma once

#include <QComboBox>
#include <QStringList>
#include <functional>

class CPortComboBox : public QComboBox {
    Q_OBJECT
public:
    // Entries: the port's path and a short description (may be empty).
    struct Port {
        QString strPath;
        QString strDescription;
    };
    using PortProvider = std::function<QList<Port>()>;

    explicit CPortComboBox(QWidget* pParent = nullptr);

    void SetPortProvider(PortProvider fnProvider) { m_fnProvider = std::move(fnProvider); }
    // Refills the list from the provider, keeping the current text.
    void Refresh();
    // Makes strPath the current entry, adding it when the list lacks it.
    void SelectPort(const QString& strPath);
    // What the open list shows for entry nIndex: the path, and what it is when known.
    QString ShownText(int nIndex) const;

    void showPopup() override;

private:
    PortProvider m_fnProvider;
};
