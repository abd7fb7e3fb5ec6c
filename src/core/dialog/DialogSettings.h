// What the dialogs remember from one run to the next, read from and written to
// a per-user store: QSettings on Linux, the registry on Windows.
#pragma once

#include <string>

#include "flows/DualText.h"
#include "flows/Flows.h"
#include "util/ParseInt.h"

// One value per name, as text. Read is false for a name never written.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual bool Read(const char* pszName, std::string& strValue) = 0;
    virtual void Write(const char* pszName, const std::string& strValue) = 0;
};

// A store whose file is no file (a FIFO, a folder): the dialog starts with
// the defaults and keeps nothing. %s: the file.
inline constexpr flows::DualText SETTINGS_UNUSABLE_TEXT{
    "The settings file %s is not a regular file: the dialog starts with its defaults and will not save them.",
    "设置文件 %s 不是普通文件：对话框以默认设置启动，也不会保存设置。"};
inline std::string SettingsUnusableText(int nLanguage, const std::string& strPath)
{
    std::string strText = flows::InLanguage(SETTINGS_UNUSABLE_TEXT, nLanguage);
    return strText.replace(strText.find("%s"), 2, strPath);
}

// Each kind of file keeps its own last folder: images and templates rarely
// live side by side.
enum class FolderKind { Images, Templates, Bulk, Firmware, Count };

// Told apart by the box's filter, which names the files it wants.
inline FolderKind FolderKindOfFilter(const std::string& strFilter)
{
    if (strFilter.find("*.fpt") != std::string::npos) return FolderKind::Templates;
    if (strFilter.find("*.bin") != std::string::npos) return FolderKind::Firmware;
    return FolderKind::Images;
}

struct DialogSettings {
    // The first start: Chinese, serial, the first port, 115200, device id 0, 3000 slots.
    int nLanguage = 0;  // 0 Chinese, 1 English
    int nCommMode = 0;  // 0 serial, 1 USB
    std::string strPort;
    int nBaudIndex = 4;
    int nDeviceId = 0;
    int nFpCountIndex = 1;
    std::string astrFolders[static_cast<int>(FolderKind::Count)];

    std::string& Folder(FolderKind kind) { return astrFolders[static_cast<int>(kind)]; }
    const std::string& Folder(FolderKind kind) const { return astrFolders[static_cast<int>(kind)]; }

    // A value missing or out of range keeps its default: a store edited by
    // hand, or written by another version, must not stop the dialog.
    void Load(SettingsStore& store)
    {
        ReadInt(store, "Language", 0, 1, nLanguage);
        ReadInt(store, "CommMode", 0, 1, nCommMode);
        store.Read("Port", strPort);
        ReadInt(store, "BaudIndex", 0, 7, nBaudIndex);
        ReadInt(store, "DeviceId", 0, 255, nDeviceId);
        ReadInt(store, "CapacityIndex", 0, 1, nFpCountIndex);
        for (int i = 0; i < static_cast<int>(FolderKind::Count); ++i) store.Read(FOLDER_NAMES[i], astrFolders[i]);
    }

    // What the flows keep of the choices; the dialog's own controls show the rest.
    void ApplyTo(CFlows& flows) const
    {
        flows.OnFpCountChange(nFpCountIndex);
        flows.m_ctl.nLanguage = nLanguage;
        flows.m_ctl.nCommMode = nCommMode;
        flows.m_ctl.nDeviceId = nDeviceId;
    }

    void Save(SettingsStore& store) const
    {
        store.Write("Language", std::to_string(nLanguage));
        store.Write("CommMode", std::to_string(nCommMode));
        store.Write("Port", strPort);
        store.Write("BaudIndex", std::to_string(nBaudIndex));
        store.Write("DeviceId", std::to_string(nDeviceId));
        store.Write("CapacityIndex", std::to_string(nFpCountIndex));
        for (int i = 0; i < static_cast<int>(FolderKind::Count); ++i) store.Write(FOLDER_NAMES[i], astrFolders[i]);
    }

private:
    static constexpr const char* FOLDER_NAMES[] = {"ImageFolder", "TemplateFolder", "BulkFolder", "FirmwareFolder"};

    static void ReadInt(SettingsStore& store, const char* pszName, int nMin, int nMax, int& nValue)
    {
        std::string strText;
        long long nRead = 0;
        if (!store.Read(pszName, strText) || !ParseInt(strText, nMin, nMax, &nRead)) return;
        nValue = static_cast<int>(nRead);
    }
};
