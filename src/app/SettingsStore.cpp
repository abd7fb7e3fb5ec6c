#include "SettingsStore.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString CQtSettingsStore::FilePath()
{
    // Looked up each time: the environment decides, not the first caller.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("quorvane/quorvane.conf"));
}

CQtSettingsStore::CQtSettingsStore()
{
    const QString strPath = FilePath();
    const QFileInfo info(strPath);
    if (info.exists() && !info.isFile()) return;
    m_pSettings = std::make_unique<QSettings>(strPath, QSettings::IniFormat);
}

bool CQtSettingsStore::Read(const char* pszName, std::string& strValue)
{
    if (!m_pSettings) return false;
    const QVariant value = m_pSettings->value(QLatin1String(pszName));
    if (!value.isValid()) return false;
    strValue = value.toString().toStdString();
    return true;
}

void CQtSettingsStore::Write(const char* pszName, const std::string& strValue)
{
    if (m_pSettings) m_pSettings->setValue(QLatin1String(pszName), QString::fromStdString(strValue));
}
