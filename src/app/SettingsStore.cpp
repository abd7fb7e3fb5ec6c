/*
 * Keeps named string values in an INI file through a QSettings member, whose path is worked out
 * when the store is constructed.
 */
#include "SettingsStore.h"

#include <QDir>
#include <QStandardPaths>

QString CQtSettingsStore::FilePath()
{
    // Looked up each time: the environment decides, not the first caller.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("quorvane/quorvane.conf"));
}

CQtSettingsStore::CQtSettingsStore() : m_settings(FilePath(), QSettings::IniFormat) {}

bool CQtSettingsStore::Read(const char* pszName, std::string& strValue)
{
    const QVariant value = m_settings.value(QLatin1String(pszName));
    // A missing key leaves strValue untouched; a key stored with an empty value still counts as
    // found.
    if (!value.isValid()) return false;
    strValue = value.toString().toStdString();
    return true;
}

void CQtSettingsStore::Write(const char* pszName, const std::string& strValue)
{
    m_settings.setValue(QLatin1String(pszName), QString::fromStdString(strValue));
}
