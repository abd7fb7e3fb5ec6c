// CQtSettingsStore: the dialog's remembered values in
// $XDG_CONFIG_HOME/quorvane/quorvane.conf (~/.config/... when unset).
#pragma once

#include <QSettings>

#include "dialog/DialogSettings.h"

class CQtSettingsStore : public SettingsStore {
public:
    CQtSettingsStore();
    bool Read(const char* pszName, std::string& strValue) override;
    void Write(const char* pszName, const std::string& strValue) override;

    static QString FilePath();

private:
    // Written to disk when the store goes, so keep one only as long as needed.
    QSettings m_settings;
};
