/*
 * Runs the main dialog and serves as the view that m_ctl works through. DlgProc finds the object
 * behind a window message and OnMessage offers it to m_scroll first; clicks and selections then go
 * to m_ctl, which was given this object and reaches the controls through the view methods below.
 * Control texts cross that border as UTF-8 and are widened for the Unicode API. Saved settings are
 * restored at the end of the set-up and stored again when a close is accepted.
 */
#include "PexloDlg.h"

#include <commctrl.h>
#include <commdlg.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <quorvane/Discovery.h>
#include <vector>

#include "FolderDlg.h"
#include "SettingsStore.h"
#include "dialog/Captions.h"
#include "resource.h"
#include "win32/WideText.h"

namespace {

// Lies in the WM_APP range, below the registered messages that CDialogScroll posts to the same
// window, so the two cannot collide.
const UINT WM_APP_SHOWN = WM_APP + 1;

// The buffer starts zeroed, so a null handle, for which GetClassNameW writes nothing, counts as no
// combo box. A longer class name is cut to 15 characters and still differs from the 8 of
// "ComboBox".
bool IsComboBox(HWND h)
{
    wchar_t szClass[16] = {};
    GetClassNameW(h, szClass, 16);
    return lstrcmpiW(szClass, L"ComboBox") == 0;
}

}  // namespace

// Handles what is queued for this thread's windows and returns once the queue is empty. The
// handlers run inside the caller: a click or a close dispatched here enters OnCommand or OnClose
// before this returns, so a caller must expect the dialog's state to have changed.
void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

CPexloDlg::CPexloDlg() : m_ctl(*this) {}

// The dialog window is gone by now, but the members still exist while this body runs.
CPexloDlg::~CPexloDlg() { m_ctl.ReleaseLink(); }

// Blocks until EndDialog. The icon is loaded first because OnInitDialog, which runs inside the
// call, hands it to the window; an icon from LoadIconW is shared and needs no destroying.
INT_PTR CPexloDlg::DoModal(HINSTANCE hInstance)
{
    m_hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    return DialogBoxParamW(hInstance, MAKEINTRESOURCEW(IDD_PEXLO_DIALOG), nullptr, &CPexloDlg::DlgProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CPexloDlg::DlgProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    // Messages such as WM_SETFONT arrive before WM_INITDIALOG, when DWLP_USER is still 0; they
    // find no object and get FALSE, the default handling. From WM_INITDIALOG on, the pointer
    // passed by DoModal is stored with the window.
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
    // Until OnInitDialog attaches it, m_scroll declines every message, so WM_INITDIALOG reaches
    // the switch.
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
        // An OnClose that comes after this stops before it saves settings or ends the dialog a
        // second time.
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
    m_wndFinger.Attach(Item(IDC_FINGER_IMAGE));
    InitControls();
    // Larger than the screen at a high scale: the client area scrolls.
    m_scroll.Attach(m_hWnd);
    PostMessageW(m_hWnd, WM_APP_SHOWN, 0, 0);
    return TRUE;
}

// The order matters: the port list is filled before m_ctl sets up its controls, and the saved
// settings come last so that the set-up does not overwrite them.
void CPexloDlg::InitControls()
{
    m_ctl.ApplyLanguage(LANGUAGE_CHINESE);

    // Ports the system has come first, then the rest of COM1 to COM32.
    HWND hPorts = Item(IDC_COM_PORT);
    // Widen is the counterpart of the Narrow in PortPath, so a port name comes back as it was
    // listed. The temporary string lives until SendMessageW returns, by when the box has its own
    // copy.
    for (const quorvane::SerialPortInfo& entry : quorvane::listSerialPorts())
        SendMessageW(hPorts, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(entry.path).c_str()));
    // With an empty list this selects nothing, and PortPath then returns an empty string.
    SendMessageW(hPorts, CB_SETCURSEL, 0, 0);

    // A stock font belongs to the system and must not be deleted.
    m_fontFixed = static_cast<HFONT>(GetStockObject(SYSTEM_FIXED_FONT));
    SendMessageW(Item(IDC_RESULT), WM_SETFONT, reinterpret_cast<WPARAM>(m_fontFixed), TRUE);
    SendMessageW(Item(IDC_TEMPLATE), WM_SETFONT, reinterpret_cast<WPARAM>(m_fontFixed), TRUE);

    m_ctl.InitControls();
    CRegistrySettingsStore store;
    m_ctl.RestoreSettings(store);
}

// Gives the wanted folder if it exists, else the user's Documents, else an empty string, which
// ChooseFile passes on as no initial folder.
std::wstring CPexloDlg::StartFolder(const std::string& strStartFolder)
{
    const std::wstring strFolder = WidenUtf8(strStartFolder);
    const DWORD nAttributes = strFolder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(strFolder.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out before that bit is tested.
    if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_DIRECTORY)) return strFolder;
    std::wstring strDocuments;
    PWSTR pszDocuments = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &pszDocuments))) strDocuments = pszDocuments;
    // The shell asks for this call whether or not the lookup succeeded; freeing null does nothing.
    CoTaskMemFree(pszDocuments);
    return strDocuments;
}

void CPexloDlg::OnCommand(int nId, int nCode)
{
    // Esc arrives as IDCANCEL too, so it closes the dialog in the same way as WM_CLOSE and never
    // reaches m_ctl.
    if (nId == IDCANCEL) {
        OnClose();
        return;
    }
    // Notification codes are unique only within a control class: a static's click is 0 like
    // BN_CLICKED. m_ctl therefore has to go by the id.
    if (nCode == CBN_SELCHANGE) m_ctl.OnSelChange(nId);
    if (nCode == BN_CLICKED) m_ctl.OnClick(nId);
}

// m_ctl can refuse, and then the dialog stays open with nothing saved. Settings are stored before
// EndDialog, while the controls still exist to be read.
void CPexloDlg::OnClose()
{
    if (!m_ctl.OnCloseRequest()) return;
    if (!m_hWnd) return;
    CRegistrySettingsStore store;
    m_ctl.SaveSettings(store);
    EndDialog(m_hWnd, IDCANCEL);
}

// ---------------------------------------------------------------- DialogView

std::wstring CPexloDlg::ItemText(int nId) const
{
    HWND h = Item(nId);
    // The reported length can exceed the real one, so the string is cut to what was copied. For
    // "COM3" the length is 4, the buffer 5 with the closing NUL, and the result 4 characters.
    const int nLen = h ? GetWindowTextLengthW(h) : 0;
    if (nLen <= 0) return std::wstring();
    std::wstring str(static_cast<size_t>(nLen) + 1, L'\0');
    const int nGot = GetWindowTextW(h, &str[0], nLen + 1);
    str.resize(static_cast<size_t>(nGot > 0 ? nGot : 0));
    return str;
}

// Reads the list entry itself, not the box's window text. No selection and an empty or failed
// entry both give an empty string.
std::wstring CPexloDlg::SelectedEntry(int nId) const
{
    const int nIndex = Selection(nId);
    if (nIndex < 0) return std::wstring();
    const LRESULT nLen = SendMessageW(Item(nId), CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0);
    if (nLen <= 0) return std::wstring();
    // CB_GETLBTEXT takes no buffer size and writes a closing NUL, hence the extra character, which
    // the resize drops again.
    std::wstring str(static_cast<size_t>(nLen) + 1, L'\0');
    SendMessageW(Item(nId), CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&str[0]));
    str.resize(static_cast<size_t>(nLen));
    return str;
}

// For a combo box, text typed into an edit part does not count; only a selected entry does.
std::string CPexloDlg::ControlText(int nId) const
{
    return NarrowUtf8(IsComboBox(Item(nId)) ? SelectedEntry(nId) : ItemText(nId));
}

// The tabs are stripped before the comparison, so "OK" with a closing tab counts as unchanged on a
// button that shows "OK". An unchanged result text returns early as well and neither scrolls the
// box nor reveals it.
void CPexloDlg::SetControlText(int nId, const std::string& strText)
{
    std::wstring str = WidenUtf8(strText);
    // A caption's closing tab is drawn as a box by a button or a label.
    wchar_t szClass[16] = {};
    GetClassNameW(Item(nId), szClass, 15);
    if (!lstrcmpiW(szClass, L"Button") || !lstrcmpiW(szClass, L"Static"))
        while (!str.empty() && str.back() == L'\t') str.pop_back();
    // Rewriting an unchanged text would move the caret of an operator typing in it.
    if (ItemText(nId) == str) return;
    SetDlgItemTextW(m_hWnd, nId, str.c_str());
    if (nId == IDC_RESULT) {
        // The result box follows its newest line.
        const LRESULT nLines = SendMessageW(Item(nId), EM_GETLINECOUNT, 0, 0);
        // Scrolling by the full line count overshoots on purpose; the edit control stops at its
        // last line.
        SendMessageW(Item(nId), EM_LINESCROLL, 0, nLines);
        // An operator at the lower buttons of a scrolled dialog sees what came of them.
        m_scroll.Reveal(Item(nId));
    }
}

bool CPexloDlg::IsChecked(int nId) const { return IsDlgButtonChecked(m_hWnd, nId) == BST_CHECKED; }

void CPexloDlg::SetChecked(int nId, bool bChecked) { CheckDlgButton(m_hWnd, nId, bChecked ? BST_CHECKED : BST_UNCHECKED); }

int CPexloDlg::Selection(int nId) const
{
    const LRESULT n = SendMessageW(Item(nId), CB_GETCURSEL, 0, 0);
    return n == CB_ERR ? -1 : static_cast<int>(n);
}

void CPexloDlg::SetSelection(int nId, int nIndex)
{
    SendMessageW(Item(nId), CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
}

bool CPexloDlg::SelectText(int nId, const std::string& strText)
{
    // The -1 starts the search at the first entry. The whole entry must match, but case is
    // ignored; without a match the selection stays as it was.
    const LRESULT nIndex = SendMessageW(Item(nId), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                        reinterpret_cast<LPARAM>(WidenUtf8(strText).c_str()));
    if (nIndex == CB_ERR) return false;
    SendMessageW(Item(nId), CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
    return true;
}

void CPexloDlg::AddItem(int nId, const std::string& strText)
{
    SendMessageW(Item(nId), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WidenUtf8(strText).c_str()));
}

void CPexloDlg::EnableControl(int nId, bool bEnable)
{
    if (HWND h = Item(nId)) EnableWindow(h, bEnable ? TRUE : FALSE);
}

void CPexloDlg::ShowControl(int nId, bool bShow) { ShowWindow(Item(nId), bShow ? SW_SHOW : SW_HIDE); }

void CPexloDlg::FocusControl(int nId) { SetFocus(Item(nId)); }

// Port and file names cross to the core in the ANSI code page, as its port
// and file functions take them; the dialog's own texts are UTF-8.
std::string CPexloDlg::PortPath() const { return Narrow(SelectedEntry(IDC_COM_PORT)); }

// Each picker holds a full date and time, so the date is taken from one and the time from the
// other. A picker that reports no valid time leaves its fields of dt as the caller set them.
void CPexloDlg::ReadDateTime(FlowDateTime& dt) const
{
    SYSTEMTIME stDate{}, stTime{};
    if (SendMessageW(Item(IDC_RTC_DATE), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&stDate)) == GDT_VALID) {
        dt.nYear = stDate.wYear;
        dt.nMonth = stDate.wMonth;
        dt.nDay = stDate.wDay;
    }
    if (SendMessageW(Item(IDC_RTC_TIME), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&stTime)) == GDT_VALID) {
        dt.nHour = stTime.wHour;
        dt.nMinute = stTime.wMinute;
        dt.nSecond = stTime.wSecond;
    }
}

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
    SendMessageW(Item(IDC_RTC_DATE), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
    SendMessageW(Item(IDC_RTC_TIME), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
}

void CPexloDlg::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    m_wndFinger.SetImage(pbyPixels, nWidth, nHeight, bStretch ? TRUE : FALSE);
}

void CPexloDlg::ClearImage() { m_wndFinger.ClearImage(); }

void CPexloDlg::Pump() { PumpMessages(); }

// Takes the same way as the window's close button, so m_ctl is asked here too.
void CPexloDlg::CloseView() { OnClose(); }

FlowAnswer CPexloDlg::MessageBox(const std::string& strText, const std::string& strCaption, FlowIcon icon,
                                 FlowButtons buttons)
{
    // Buttons and icon occupy separate bits of the type and can be combined with OR: YesNo (4)
    // with Question (0x20) gives 0x24.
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
    const std::wstring strCaptionW = strCaption.empty() ? std::wstring(L"Quorvane") : WidenUtf8(strCaption);
    switch (::MessageBoxW(m_hWnd, WidenUtf8(strText).c_str(), strCaptionW.c_str(), nType)) {
    case IDYES: return FlowAnswer::Yes;
    case IDNO: return FlowAnswer::No;
    case IDCANCEL: return FlowAnswer::Cancel;
    // Covers IDOK and also the 0 of a box that could not be shown.
    default: return FlowAnswer::Ok;
    }
}

bool CPexloDlg::AskYesNo(const std::string& strText, const std::string& strCaption)
{
    const std::wstring strCaptionW = strCaption.empty() ? std::wstring(L"Quorvane") : WidenUtf8(strCaption);
    // No is the default button, so a bare Enter declines, and a box that fails to open counts as
    // No.
    return ::MessageBoxW(m_hWnd, WidenUtf8(strText).c_str(), strCaptionW.c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

// Returns false on cancel or error and leaves strPath and strFolder untouched.
bool CPexloDlg::ChooseFile(bool bSave, const FileDialogSpec& spec, const std::string& strStartFolder,
                           std::string& strPath, std::string& strFolder)
{
    // "Text(*.a)|*.a|...||" becomes the box's list of NUL-separated pairs.
    std::wstring strFilter = WidenUtf8(spec.strFilter);
    for (wchar_t& ch : strFilter)
        if (ch == L'|') ch = L'\0';
    // The list must end in two NULs. This one closes the last pattern and the one behind c_str()
    // ends the list, so a filter without closing bars works too: "Text(*.a)|*.a" becomes two
    // strings and the end mark.
    strFilter.push_back(L'\0');
    std::vector<wchar_t> abFile(32768, L'\0');
    const std::wstring strName = Widen(spec.strDefaultName);
    // A name that would leave no room for the closing NUL is dropped, and the box opens with an
    // empty name.
    if (strName.size() < abFile.size()) strName.copy(abFile.data(), strName.size());
    const std::wstring strExt = WidenUtf8(spec.strDefaultExt);
    const std::wstring strStart = StartFolder(strStartFolder);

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
    std::wstring strChosenFolder(abFile.data(), ofn.nFileOffset > 0 ? ofn.nFileOffset - 1 : 0);
    // For "C:\a\b.bin" the name starts at 5 and the folder is the first 4 characters, "C:\a". For
    // "C:\b.bin" it starts at 3, which leaves "C:", the drive's current folder, so the separator
    // is put back.
    if (strChosenFolder.size() == 2 && strChosenFolder[1] == L':') strChosenFolder += L'\\';  // a drive's root
    // The folder is UTF-8 because StartFolder reads it that way when it is passed in again; the
    // path is in the ANSI code page for the file functions.
    strFolder = NarrowUtf8(strChosenFolder);
    strPath = Narrow(abFile.data());
    return true;
}

bool CPexloDlg::ChooseFolder(const std::string& strTitle, const std::string& strStartFolder, std::string& strPath,
                             std::string& strFolder)
{
    const std::wstring strTitleW = WidenUtf8(strTitle);
    const std::wstring strStart = StartFolder(strStartFolder);
    CFolderDialog dlg(strTitleW.c_str(), strStart.c_str(), m_hWnd,
                      BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE);
    // Cancelling and an item without a file-system path both end here, with the caller's strings
    // unchanged.
    if (dlg.DoModal() != 1) return false;
    strFolder = NarrowUtf8(dlg.GetFolderPath());
    strPath = Narrow(dlg.GetFolderPath());
    return true;
}
