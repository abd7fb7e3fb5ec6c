// The dialog's remembered settings as the controller reads them back at
// start, from a store that holds whatever a hand edit or another version
// left there. The input is the store: lines of NAME=VALUE. Whatever it
// holds, the dialog must start with every choice in range, and what it then
// saves must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "dialog/ControlIds.h"
#include "dialog/DialogController.h"

namespace {

[[noreturn]] void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

class CMapStore : public SettingsStore {
public:
    bool Read(const char* pszName, std::string& strValue) override
    {
        const auto it = values.find(pszName);
        if (it == values.end()) return false;
        strValue = it->second;
        return true;
    }
    void Write(const char* pszName, const std::string& strValue) override { values[pszName] = strValue; }
    std::map<std::string, std::string> values;
};

// Controls as plain values; lists know their entries, so a selection out of
// range is seen.
class CFakeView : public DialogView {
public:
    std::string ControlText(int nId) const override
    {
        const auto it = texts.find(nId);
        if (it != texts.end()) return it->second;
        const auto l = lists.find(nId);
        const int nSel = Selection(nId);
        if (l != lists.end() && nSel >= 0 && nSel < static_cast<int>(l->second.size())) return l->second[nSel];
        return {};
    }
    void SetControlText(int nId, const std::string& strText) override { texts[nId] = strText; }
    bool IsChecked(int nId) const override { return checked.count(nId) && checked.at(nId); }
    void SetChecked(int nId, bool bChecked) override { checked[nId] = bChecked; }
    int Selection(int nId) const override { return selection.count(nId) ? selection.at(nId) : -1; }
    void SetSelection(int nId, int nIndex) override
    {
        const auto l = lists.find(nId);
        if (l != lists.end() && (nIndex < -1 || nIndex >= static_cast<int>(l->second.size())))
            Finding("a list selection beyond its entries");
        selection[nId] = nIndex;
    }
    bool SelectText(int nId, const std::string& strText) override
    {
        const auto l = lists.find(nId);
        if (l == lists.end()) return false;
        for (size_t i = 0; i < l->second.size(); ++i)
            if (l->second[i] == strText) {
                selection[nId] = static_cast<int>(i);
                return true;
            }
        return false;
    }
    void AddItem(int nId, const std::string& strText) override { lists[nId].push_back(strText); }
    void EnableControl(int, bool) override {}
    void ShowControl(int, bool) override {}
    void FocusControl(int) override {}
    std::string PortPath() const override { return ControlText(IDC_COM_PORT); }
    void ReadDateTime(FlowDateTime&) const override {}
    void SetDateTime(const FlowDateTime&) override {}
    void SetImage(const uint8_t*, int, int, bool) override {}
    void ClearImage() override {}
    FlowAnswer MessageBox(const std::string&, const std::string&, FlowIcon, FlowButtons) override
    {
        return FlowAnswer::Ok;
    }
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    bool ChooseFile(bool, const FileDialogSpec&, const std::string&, std::string&, std::string&) override
    {
        return false;
    }
    bool ChooseFolder(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
    void Pump() override {}
    void CloseView() override {}

    std::map<int, std::string> texts;
    std::map<int, bool> checked;
    std::map<int, int> selection;
    std::map<int, std::vector<std::string>> lists;
};

void CheckInRange(const DialogSettings& s, const CFakeView& view)
{
    if (s.nLanguage < 0 || s.nLanguage > 1 || s.nCommMode < 0 || s.nCommMode > 1 || s.nBaudIndex < 0 ||
        s.nBaudIndex > 7 || s.nDeviceId < 0 || s.nDeviceId > 255 || s.nFpCountIndex < 0 || s.nFpCountIndex > 1)
        Finding("a remembered choice out of range");
    if (view.Selection(IDC_BAUD_RATE) != s.nBaudIndex || view.Selection(IDC_FP_COUNT) != s.nFpCountIndex)
        Finding("the lists do not show the remembered choices");
    if (view.ControlText(IDC_DEVICE_ID) != std::to_string(s.nDeviceId)) Finding("the device id shown is not the one remembered");
}

void Start(CFakeView& view, CDialogController& dlg, CMapStore& store)
{
    // A port list as a start finds it.
    view.AddItem(IDC_COM_PORT, "/dev/ttyUSB0");
    view.AddItem(IDC_COM_PORT, "/dev/pts/3");
    view.SetSelection(IDC_COM_PORT, 0);
    dlg.InitControls();
    dlg.RestoreSettings(store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    CMapStore store;
    const std::string strIn(reinterpret_cast<const char*>(pbyData), nSize);
    for (size_t nPos = 0; nPos < strIn.size();) {
        size_t nEnd = strIn.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = strIn.size();
        const std::string strLine = strIn.substr(nPos, nEnd - nPos);
        const size_t nEq = strLine.find('=');
        if (nEq != std::string::npos) store.values[strLine.substr(0, nEq)] = strLine.substr(nEq + 1);
        nPos = nEnd + 1;
    }

    CMapStore saved;
    DialogSettings first;
    {
        CFakeView view;
        CDialogController dlg(view);
        Start(view, dlg, store);
        CheckInRange(dlg.Settings(), view);
        first = dlg.Settings();
        dlg.SaveSettings(saved);
    }
    // What was saved starts the next run the same way.
    CFakeView view;
    CDialogController dlg(view);
    Start(view, dlg, saved);
    const DialogSettings& again = dlg.Settings();
    CheckInRange(again, view);
    if (again.nLanguage != first.nLanguage || again.nCommMode != first.nCommMode ||
        again.nBaudIndex != first.nBaudIndex || again.nDeviceId != first.nDeviceId ||
        again.nFpCountIndex != first.nFpCountIndex)
        Finding("saved settings read back otherwise");
    for (int i = 0; i < static_cast<int>(FolderKind::Count); ++i)
        if (again.Folder(static_cast<FolderKind>(i)) != first.Folder(static_cast<FolderKind>(i)))
            Finding("a remembered folder read back otherwise");
    return 0;
}
