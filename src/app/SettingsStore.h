// CQtSettingsStore: the dialog's remembered values in
// $XDG_CONFIG_HOME/quorvane/quorvane.conf (~/.config/... when unset).
#pragma once

#include <QSettings>
#include <memory>

#include "dialog/DialogSettings.h"

class CQtSettingsStore : public SettingsStore {
public:
    CQtSettingsStore();
    bool Read(const char* pszName, std::string& strValue) override;
    void Write(const char* pszName, const std::string& strValue) override;

    static QString FilePath();
    // False when the file is there but no regular file: QSettings would
    // block on a FIFO, so nothing is read or written then.
    bool Usable() const { return m_pSettings != nullptr; }

private:
    // Written to disk when the store goes, so keep one only as long as needed.
    std::unique_ptr<QSettings> m_pSettings;
};
