#include "PexloDlg.h"

#include <commctrl.h>
#include <commdlg.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "Captions.h"
#include "FolderDlg.h"
#include "SettingsStore.h"
#include "protocol/Packet.h"
#include "resource.h"
#include "serial/PortList.h"

const int g_anCommandControls[COMMAND_CONTROL_COUNT] = {
    1160, 1161, 1164, 1165, 1166, 1167, 1170, 1171, 1173, 1174, 1181, 1179, 1180,
    1177, 1175, 1176, 1182, 1178, 1172, 1169, 1142, 1183, 1185, 1186, 1095, 1094,
    1093, 1132, 1133, 1184, 1211, 1190, 1004, 1212, 1191, 1216, 1218, 1215, 1217,
};

namespace {

const UINT WM_APP_SHOWN = WM_APP + 1;

const wchar_t* const BAUD_TEXTS[] = {L"9600", L"19200", L"38400", L"57600", L"115200", L"230400", L"460800", L"921600"};
const wchar_t* const PARAM_TYPES[] = {L"Device ID", L"Security Level", L"Duplication Check", L"Baudrate", L"Auto Learn"};

// The flows' texts are UTF-8; file names and port names cross to the core in
// the ANSI code page, as the core's file and port functions take them.
std::wstring Widen(const std::string& s, UINT nCodePage = CP_UTF8)
{
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(nCodePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(nCodePage, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string Narrow(const std::wstring& w, UINT nCodePage = CP_UTF8)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(nCodePage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(nCodePage, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// A decimal number as the dialog's numeric fields accept it: blanks around
// it, a sign for signed fields; anything else, or out of range, does not parse.
bool ParseDecimal(const std::wstring& strText, bool bSigned, long long* pnValue)
{
    size_t b = strText.find_first_not_of(L" \t");
    if (b == std::wstring::npos) return false;
    const size_t e = strText.find_last_not_of(L" \t");
    const std::wstring str = strText.substr(b, e - b + 1);
    size_t i = 0;
    bool bNegative = false;
    if (str[0] == L'+' || str[0] == L'-') {
        if (!bSigned) return false;
        bNegative = str[0] == L'-';
        i = 1;
    }
    if (i >= str.size()) return false;
    long long nValue = 0;
    const long long nLimit = bSigned ? (bNegative ? 2147483648LL : 2147483647LL) : 4294967295LL;
    for (; i < str.size(); ++i) {
        if (str[i] < L'0' || str[i] > L'9') return false;
        nValue = nValue * 10 + (str[i] - L'0');
        if (nValue > nLimit) return false;
    }
    *pnValue = bNegative ? -nValue : nValue;
    return true;
}

void AddStrings(HWND hCombo, const wchar_t* const* ppsz, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i) SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ppsz[i]));
}

}  // namespace

void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

CPexloDlg::CPexloDlg() : m_flows(*this)
{
    SetProtocolMessageBox([this](const std::string& strText, const std::string& strCaption) {
        MessageBox(strText, strCaption, FlowIcon::Warning);
    });
}

CPexloDlg::~CPexloDlg()
{
    SetProtocolMessageBox(nullptr);
    ReleaseLink();
}

INT_PTR CPexloDlg::DoModal(HINSTANCE hInstance)
{
    m_hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    return DialogBoxParamW(hInstance, MAKEINTRESOURCEW(IDD_PEXLO_DIALOG), nullptr, &CPexloDlg::DlgProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CPexloDlg::DlgProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    CPexloDlg* pThis = nullptr;
    if (nMsg == WM_INITDIALOG) {
        pThis = reinterpret_cast<CPexloDlg*>(lParam);
        pThis->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    } else {
        pThis = reinterpret_cast<CPexloDlg*>(GetWindowLongPtrW(hWnd, DWLP_USER));
    }
    return pThis ? pThis->OnMessage(nMsg, wParam, lParam) : FALSE;
}

INT_PTR CPexloDlg::OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    INT_PTR nResult = FALSE;
    if (m_scroll.OnMessage(nMsg, wParam, lParam, &nResult)) return nResult;
    switch (nMsg) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        OnClose();
        return TRUE;
    case WM_APP_SHOWN:
        // Posted at start: by now the dialog is on screen; paint it, then go.
        UpdateWindow(m_hWnd);
        if (m_bQuitAfterShow) OnClose();
        return TRUE;
    case WM_DESTROY:
        m_hWnd = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

BOOL CPexloDlg::OnInitDialog()
{
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    m_wndFinger.Attach(Item(1092));
    InitControls();
    // Larger than the screen at a high scale: the client area scrolls.
    m_scroll.Attach(m_hWnd);
    PostMessageW(m_hWnd, WM_APP_SHOWN, 0, 0);
    return TRUE;
}

void CPexloDlg::InitControls()
{
    ApplyLanguage(LANGUAGE_CHINESE);

    // Ports the system has come first, then the rest of COM1 to COM32.
    HWND hPorts = Item(1111);
    for (const PortEntry& entry : ListSerialPorts())
        SendMessageW(hPorts, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(entry.strPath, CP_ACP).c_str()));

    m_fontFixed = static_cast<HFONT>(GetStockObject(SYSTEM_FIXED_FONT));
    SendMessageW(Item(1129), WM_SETFONT, reinterpret_cast<WPARAM>(m_fontFixed), TRUE);
    SendMessageW(Item(1131), WM_SETFONT, reinterpret_cast<WPARAM>(m_fontFixed), TRUE);

    AddStrings(Item(1112), BAUD_TEXTS, 8);
    SendMessageW(hPorts, CB_SETCURSEL, 0, 0);
    SendMessageW(Item(1112), CB_SETCURSEL, 4, 0);
    AddStrings(Item(1113), BAUD_TEXTS, 8);
    SendMessageW(Item(1113), CB_SETCURSEL, 0, 0);
    AddStrings(Item(1158), PARAM_TYPES, 5);
    SendMessageW(Item(1158), CB_SETCURSEL, 0, 0);
    const wchar_t* const aszImageTypes[] = {L"Full", L"Quarter"};
    AddStrings(Item(1168), aszImageTypes, 2);
    SendMessageW(Item(1168), CB_SETCURSEL, 0, 0);
    for (int nCount : g_anFpCountList)
        SendMessageW(Item(1114), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(nCount).c_str()));
    SendMessageW(Item(1114), CB_SETCURSEL, 1, 0);
    for (int i = 1; i <= 10; ++i)
        SendMessageW(Item(1209), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(i).c_str()));
    SendMessageW(Item(1209), CB_SETCURSEL, 2, 0);

    // Capacity, enabled state, value edit shown and the members written.
    m_flows.InitControls();
    RestoreSettings();
}

void CPexloDlg::RestoreSettings()
{
    // What is not stored stays as the first start has it.
    m_settings.nLanguage = m_flows.m_ctl.nLanguage;
    m_settings.nCommMode = m_flows.m_ctl.nCommMode;
    m_settings.nDeviceId = m_flows.m_ctl.nDeviceId;
    m_settings.nBaudIndex = Selection(1112);
    m_settings.nFpCountIndex = Selection(1114);
    {
        CRegistrySettingsStore store;
        m_settings.Load(store);
    }
    // A port that has gone since is no error: the list keeps its first entry.
    if (!m_settings.strPort.empty()) {
        const LRESULT nPort = SendMessageW(Item(1111), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(Widen(m_settings.strPort).c_str()));
        if (nPort != CB_ERR) SendMessageW(Item(1111), CB_SETCURSEL, static_cast<WPARAM>(nPort), 0);
    }
    SendMessageW(Item(1112), CB_SETCURSEL, static_cast<WPARAM>(m_settings.nBaudIndex), 0);
    SendMessageW(Item(1114), CB_SETCURSEL, static_cast<WPARAM>(m_settings.nFpCountIndex), 0);
    m_settings.ApplyTo(m_flows);
    ApplyLanguage(m_settings.nLanguage);
    WriteControls(m_flows.m_ctl);
}

void CPexloDlg::SaveSettings()
{
    if (!m_hWnd) return;
    m_settings.nLanguage = IsDlgButtonChecked(m_hWnd, 1195) == BST_CHECKED ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;
    m_settings.nCommMode = IsDlgButtonChecked(m_hWnd, 1189) == BST_CHECKED ? 1 : 0;
    const int nPort = Selection(1111);
    if (nPort >= 0) {
        const LRESULT nLen = SendMessageW(Item(1111), CB_GETLBTEXTLEN, static_cast<WPARAM>(nPort), 0);
        if (nLen > 0) {
            std::wstring str(static_cast<size_t>(nLen) + 1, L'\0');
            SendMessageW(Item(1111), CB_GETLBTEXT, static_cast<WPARAM>(nPort), reinterpret_cast<LPARAM>(&str[0]));
            str.resize(static_cast<size_t>(nLen));
            m_settings.strPort = Narrow(str);
        }
    }
    if (Selection(1112) >= 0) m_settings.nBaudIndex = Selection(1112);
    if (Selection(1114) >= 0) m_settings.nFpCountIndex = Selection(1114);
    // A device id the module cannot take is not worth keeping.
    long long nId = 0;
    if (ParseDecimal(ItemText(1194), true, &nId) && nId >= 0 && nId <= 255)
        m_settings.nDeviceId = static_cast<int>(nId);
    CRegistrySettingsStore store;
    m_settings.Save(store);
}

std::wstring CPexloDlg::StartFolder(FolderKind kind) const
{
    const std::wstring strFolder = Widen(m_settings.Folder(kind));
    const DWORD nAttributes = strFolder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(strFolder.c_str());
    if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_DIRECTORY)) return strFolder;
    std::wstring strDocuments;
    PWSTR pszDocuments = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &pszDocuments))) strDocuments = pszDocuments;
    CoTaskMemFree(pszDocuments);
    return strDocuments;
}

void CPexloDlg::OnCommand(int nId, int nCode)
{
    if (nId == IDCANCEL) {
        OnClose();
        return;
    }
    if (nCode == CBN_SELCHANGE) {
        if (nId == 1114) m_flows.OnFpCountChange(Selection(1114));
        if (nId == 1158) RunFlow([this] { m_flows.OnParamTypeChange(); });
        return;
    }
    if (nCode != BN_CLICKED) return;

    switch (nId) {
    case 1099: OnConnect(); return;
    case 1124: OnDisconnect(); return;
    case 1142: OnStop(); return;
    case 1193: OnChinese(); return;
    case 1195: OnEnglish(); return;
    default: break;
    }
    for (const CommandButton& flow : CommandButtons()) {
        if (flow.nId != nId) continue;
        const auto pfnFlow = flow.pfnFlow;
        RunFlow([this, pfnFlow] { (m_flows.*pfnFlow)(); });
        return;
    }
}

void CPexloDlg::OnConnect()
{
    RunFlow([this] { m_flows.OnConnect(); });
}

void CPexloDlg::OnDisconnect()
{
    if (m_nFlowDepth > 0) {
        // Closing the port under a running exchange would cut a transfer in
        // half; stop the flow and disconnect as soon as it has ended.
        m_flows.OnStop();
        m_bDisconnectPending = true;
        return;
    }
    RunFlow([this] { m_flows.OnDisconnect(); });
}

void CPexloDlg::OnStop() { m_flows.OnStop(); }

void CPexloDlg::OnChinese()
{
    ApplyLanguage(LANGUAGE_CHINESE);
    // Keeps the radio button from flipping back when a flow next writes the controls.
    m_flows.m_ctl.nLanguage = LANGUAGE_CHINESE;
}

void CPexloDlg::OnEnglish()
{
    ApplyLanguage(LANGUAGE_ENGLISH);
    m_flows.m_ctl.nLanguage = LANGUAGE_ENGLISH;
}

void CPexloDlg::OnClose()
{
    if (m_nFlowDepth > 0) {
        // Esc or the close box inside a flow: the flow ends at its next pump
        // and RunFlow closes the dialog then.
        m_bClosing = true;
        m_flows.OnStop();
        return;
    }
    ReleaseLink();
    SaveSettings();
    m_bClosing = false;
    if (m_hWnd) EndDialog(m_hWnd, IDCANCEL);
}

template <class Fn>
void CPexloDlg::RunFlow(Fn fnFlow)
{
    if (m_nFlowDepth > 0 || m_bClosing) return;
    ++m_nFlowDepth;
    fnFlow();
    if (m_bDisconnectPending) {
        m_bDisconnectPending = false;
        m_flows.OnDisconnect();
    }
    --m_nFlowDepth;
    if (m_bClosing) OnClose();
}

void CPexloDlg::ReleaseLink()
{
    if (m_flows.IsConnected()) m_flows.OnDisconnect();
}

void CPexloDlg::ApplyLanguage(int nLanguage)
{
    const bool bEnglish = nLanguage == LANGUAGE_ENGLISH;
    for (const CaptionEntry& entry : g_aCaptions)
        SetDlgItemTextW(m_hWnd, entry.nId, bEnglish ? entry.pszEnglish : entry.pszChinese);
    SetDlgItemTextW(m_hWnd, 1160, bEnglish ? L"Set Param" : L"设置参数");
    SetDlgItemTextW(m_hWnd, 1161, bEnglish ? L"Get Param" : L"获取参数");
    g_bEnglish = bEnglish ? 1 : 0;
}

// ---------------------------------------------------------------- helpers

std::wstring CPexloDlg::ItemText(int nId) const
{
    HWND h = Item(nId);
    const int nLen = h ? GetWindowTextLengthW(h) : 0;
    if (nLen <= 0) return std::wstring();
    std::wstring str(static_cast<size_t>(nLen) + 1, L'\0');
    const int nGot = GetWindowTextW(h, &str[0], nLen + 1);
    str.resize(static_cast<size_t>(nGot > 0 ? nGot : 0));
    return str;
}

void CPexloDlg::SetItemTextIfChanged(int nId, const std::wstring& strText)
{
    // Rewriting an unchanged text would move the caret of an operator typing in it.
    if (ItemText(nId) == strText) return;
    SetDlgItemTextW(m_hWnd, nId, strText.c_str());
    if (nId == 1129) {
        // The result box follows its newest line.
        const LRESULT nLines = SendMessageW(Item(nId), EM_GETLINECOUNT, 0, 0);
        SendMessageW(Item(nId), EM_LINESCROLL, 0, nLines);
    }
}

int CPexloDlg::Selection(int nId) const
{
    const LRESULT n = SendMessageW(Item(nId), CB_GETCURSEL, 0, 0);
    return n == CB_ERR ? -1 : static_cast<int>(n);
}

// ---------------------------------------------------------------- FlowUi

void CPexloDlg::ReadControls(FlowControls& c)
{
    c.strResult = Narrow(ItemText(1129));
    c.strTemplate = Narrow(ItemText(1131));
    c.strUserId = Narrow(ItemText(1162));
    c.strParamValue = Narrow(ItemText(1159));
    c.strModuleSN = Narrow(ItemText(1187));
    c.nCommMode = IsDlgButtonChecked(m_hWnd, 1189) == BST_CHECKED ? 1 : 0;
    c.nLanguage = IsDlgButtonChecked(m_hWnd, 1195) == BST_CHECKED ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;

    // The control-bound fields are read live, whatever the numbers below do.
    const int nPort = Selection(1111);
    c.strPortName.clear();
    if (nPort >= 0) {
        const LRESULT nLen = SendMessageW(Item(1111), CB_GETLBTEXTLEN, nPort, 0);
        if (nLen > 0) {
            std::wstring str(static_cast<size_t>(nLen) + 1, L'\0');
            SendMessageW(Item(1111), CB_GETLBTEXT, nPort, reinterpret_cast<LPARAM>(&str[0]));
            str.resize(static_cast<size_t>(nLen));
            c.strPortName = Narrow(str, CP_ACP);
        }
    }
    c.nBaudIndex = Selection(1112);
    c.nFpCountIndex = Selection(1114);
    c.bShowImage = IsDlgButtonChecked(m_hWnd, 1004) == BST_CHECKED;
    c.nEnrollCountIndex = Selection(1209);
    c.nImageType = Selection(1168);
    c.nParamType = Selection(1158);
    c.nParamValueIndex = Selection(1113);
    c.bSecureComm = IsDlgButtonChecked(m_hWnd, 1222) == BST_CHECKED;
    SYSTEMTIME stDate{}, stTime{};
    if (SendMessageW(Item(1216), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&stDate)) == GDT_VALID) {
        c.dateTime.nYear = stDate.wYear;
        c.dateTime.nMonth = stDate.wMonth;
        c.dateTime.nDay = stDate.wDay;
    }
    if (SendMessageW(Item(1218), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&stTime)) == GDT_VALID) {
        c.dateTime.nHour = stTime.wHour;
        c.dateTime.nMinute = stTime.wMinute;
        c.dateTime.nSecond = stTime.wSecond;
    }

    // A number that does not parse stops the exchange there: the fields after
    // it keep their values and the flow goes on with them.
    long long nValue = 0;
    if (!ParseDecimal(ItemText(1194), true, &nValue)) {
        SetFocus(Item(1194));
        MessageBox("Please enter an integer.", "", FlowIcon::Warning);
        return;
    }
    c.nDeviceId = static_cast<int>(nValue);
    if (!ParseDecimal(ItemText(1213), false, &nValue)) {
        MessageBox("Please enter a positive integer.", "", FlowIcon::Warning);
        return;
    }
    c.nImageWidth = static_cast<unsigned>(nValue);
    if (!ParseDecimal(ItemText(1214), false, &nValue)) {
        MessageBox("Please enter a positive integer.", "", FlowIcon::Warning);
        return;
    }
    c.nImageHeight = static_cast<unsigned>(nValue);
    c.bStretch = IsDlgButtonChecked(m_hWnd, 1093) == BST_CHECKED;
}

void CPexloDlg::WriteControls(const FlowControls& c)
{
    if (!m_hWnd) return;
    SetItemTextIfChanged(1129, Widen(c.strResult));
    SetItemTextIfChanged(1131, Widen(c.strTemplate));
    SetItemTextIfChanged(1162, Widen(c.strUserId));
    SetItemTextIfChanged(1159, Widen(c.strParamValue));
    SetItemTextIfChanged(1187, Widen(c.strModuleSN));
    CheckRadioButton(m_hWnd, 1188, 1189, c.nCommMode == 1 ? 1189 : 1188);
    CheckRadioButton(m_hWnd, 1193, 1195, c.nLanguage == LANGUAGE_ENGLISH ? 1195 : 1193);
    SetItemTextIfChanged(1194, std::to_wstring(c.nDeviceId));
    SetItemTextIfChanged(1213, std::to_wstring(c.nImageWidth));
    SetItemTextIfChanged(1214, std::to_wstring(c.nImageHeight));
    CheckDlgButton(m_hWnd, 1093, c.bStretch ? BST_CHECKED : BST_UNCHECKED);
    // Shows the operator when a failed key exchange left the link unencrypted.
    CheckDlgButton(m_hWnd, 1222, c.bSecureComm ? BST_CHECKED : BST_UNCHECKED);
}

void CPexloDlg::Pump() { PumpMessages(); }

FlowAnswer CPexloDlg::MessageBox(const std::string& strText, const std::string& strCaption, FlowIcon icon,
                                 FlowButtons buttons)
{
    UINT nType = MB_OK;
    switch (buttons) {
    case FlowButtons::Ok: nType = MB_OK; break;
    case FlowButtons::YesNo: nType = MB_YESNO; break;
    case FlowButtons::OkCancel: nType = MB_OKCANCEL; break;
    }
    switch (icon) {
    case FlowIcon::None: break;
    case FlowIcon::Information: nType |= MB_ICONINFORMATION; break;
    case FlowIcon::Warning: nType |= MB_ICONWARNING; break;
    case FlowIcon::Error: nType |= MB_ICONERROR; break;
    case FlowIcon::Question: nType |= MB_ICONQUESTION; break;
    }
    const std::wstring strCaptionW = strCaption.empty() ? std::wstring(L"Quorvane") : Widen(strCaption);
    switch (::MessageBoxW(m_hWnd, Widen(strText).c_str(), strCaptionW.c_str(), nType)) {
    case IDYES: return FlowAnswer::Yes;
    case IDNO: return FlowAnswer::No;
    case IDCANCEL: return FlowAnswer::Cancel;
    default: return FlowAnswer::Ok;
    }
}

bool CPexloDlg::AskYesNo(const std::string& strText, const std::string& strCaption)
{
    const std::wstring strCaptionW = strCaption.empty() ? std::wstring(L"Quorvane") : Widen(strCaption);
    return ::MessageBoxW(m_hWnd, Widen(strText).c_str(), strCaptionW.c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

bool CPexloDlg::ChooseFile(bool bSave, const FileDialogSpec& spec, std::string& strPath)
{
    // "Text(*.a)|*.a|...||" becomes the box's list of NUL-separated pairs.
    std::wstring strFilter = Widen(spec.strFilter);
    for (wchar_t& ch : strFilter)
        if (ch == L'|') ch = L'\0';
    strFilter.push_back(L'\0');
    std::vector<wchar_t> abFile(32768, L'\0');
    const std::wstring strName = Widen(spec.strDefaultName, CP_ACP);
    if (strName.size() < abFile.size()) strName.copy(abFile.data(), strName.size());
    const std::wstring strExt = Widen(spec.strDefaultExt);
    const FolderKind kind = FolderKindOfFilter(spec.strFilter);
    const std::wstring strStart = StartFolder(kind);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = strFilter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = abFile.data();
    ofn.nMaxFile = static_cast<DWORD>(abFile.size());
    ofn.lpstrDefExt = strExt.empty() ? nullptr : strExt.c_str();
    ofn.lpstrInitialDir = strStart.empty() ? nullptr : strStart.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_EXPLORER | OFN_NOCHANGEDIR;
    BOOL bOk;
    if (bSave) {
        if (spec.bOverwritePrompt) ofn.Flags |= OFN_OVERWRITEPROMPT;
        bOk = GetSaveFileNameW(&ofn);
    } else {
        ofn.Flags |= OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
        bOk = GetOpenFileNameW(&ofn);
    }
    if (!bOk) return false;
    // The chosen file's folder: the name up to its last separator.
    std::wstring strFolder(abFile.data(), ofn.nFileOffset > 0 ? ofn.nFileOffset - 1 : 0);
    if (strFolder.size() == 2 && strFolder[1] == L':') strFolder += L'\\';  // a drive's root
    if (!strFolder.empty()) m_settings.Folder(kind) = Narrow(strFolder);
    strPath = Narrow(abFile.data(), CP_ACP);
    return true;
}

bool CPexloDlg::ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath)
{
    return ChooseFile(false, spec, strPath);
}

bool CPexloDlg::ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath)
{
    return ChooseFile(true, spec, strPath);
}

bool CPexloDlg::ChooseFolder(const std::string& strTitle, std::string& strPath)
{
    const std::wstring strTitleW = Widen(strTitle);
    const std::wstring strStart = StartFolder(FolderKind::Bulk);
    CFolderDialog dlg(strTitleW.c_str(), strStart.c_str(), m_hWnd,
                      BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE);
    if (dlg.DoModal() != 1) return false;
    m_settings.Folder(FolderKind::Bulk) = Narrow(dlg.GetFolderPath());
    strPath = Narrow(dlg.GetFolderPath(), CP_ACP);
    return true;
}

void CPexloDlg::EnableCommandControls(bool bEnable)
{
    for (int nId : g_anCommandControls) EnableControl(nId, bEnable);
}

void CPexloDlg::EnableControl(int nId, bool bEnable)
{
    if (HWND h = Item(nId)) EnableWindow(h, bEnable ? TRUE : FALSE);
}

void CPexloDlg::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    m_wndFinger.SetImage(pbyPixels, nWidth, nHeight, bStretch ? TRUE : FALSE);
}

void CPexloDlg::ClearImage() { m_wndFinger.ClearImage(); }

void CPexloDlg::ShowParamValueList(bool bList)
{
    ShowWindow(Item(1113), bList ? SW_SHOW : SW_HIDE);
    ShowWindow(Item(1159), bList ? SW_HIDE : SW_SHOW);
    const bool bEnglish = g_bEnglish != 0;
    SetDlgItemTextW(m_hWnd, 1160, bEnglish ? L"Set Param" : L"设置参数");
    SetDlgItemTextW(m_hWnd, 1161, bEnglish ? L"Get Param" : L"获取参数");
}

void CPexloDlg::SelectParamValue(int nIndex) { SendMessageW(Item(1113), CB_SETCURSEL, nIndex, 0); }

void CPexloDlg::SetDateTime(const FlowDateTime& dt)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(dt.nYear);
    st.wMonth = static_cast<WORD>(dt.nMonth);
    st.wDay = static_cast<WORD>(dt.nDay);
    st.wHour = static_cast<WORD>(dt.nHour);
    st.wMinute = static_cast<WORD>(dt.nMinute);
    st.wSecond = static_cast<WORD>(dt.nSecond);
    // The pickers refuse a date that does not exist; they keep their own then.
    SendMessageW(Item(1216), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
    SendMessageW(Item(1218), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
}
