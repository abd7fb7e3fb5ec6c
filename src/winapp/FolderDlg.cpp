/*
 * Runs the shell's folder box inside DoModal and routes its callbacks to virtual handlers of the
 * object passed as the box's user value. DoModal blocks for the box's whole life, so the object
 * and the title text must outlive that call. The chosen path stays in the object until the next
 * DoModal clears it.
 */
#include "FolderDlg.h"

#include <cwchar>

CFolderDialog::CFolderDialog(const wchar_t* pszTitle, const wchar_t* pszInitialFolder, HWND hParent, UINT nFlags)
{
    m_bi.hwndOwner = hParent;
    m_bi.pidlRoot = nullptr;  // from the desktop
    m_bi.pszDisplayName = new wchar_t[MAX_PATH]();
    m_bi.lpszTitle = pszTitle;
    m_bi.ulFlags = nFlags;
    m_bi.lpfn = &CFolderDialog::BrowseCallback;
    m_bi.lParam = reinterpret_cast<LPARAM>(this);
    // The zeroed buffer keeps its last character as terminator, so a longer folder is cut at
    // MAX_PATH - 1 characters.
    if (pszInitialFolder) wcsncpy(m_szInitialFolder, pszInitialFolder, MAX_PATH - 1);
}

CFolderDialog::~CFolderDialog()
{
    if (m_bi.pidlRoot) CoTaskMemFree(const_cast<LPITEMIDLIST>(m_bi.pidlRoot));
    delete[] m_bi.pszDisplayName;
}

INT_PTR CFolderDialog::DoModal()
{
    m_szFolderPath[0] = 0;
    // The owner stays disabled while the box runs, as for any modal box.
    HWND hOwner = m_bi.hwndOwner;
    const BOOL bOwnerWasEnabled = hOwner && IsWindowEnabled(hOwner);
    LPITEMIDLIST pItem = SHBrowseForFolderW(&m_bi);
    INT_PTR nResult = 2;
    if (pItem) {
        nResult = SHGetPathFromIDListW(pItem, m_szFolderPath) ? 1 : -1;
        // A failed conversion must not leave a partial path for GetFolderPath.
        if (nResult != 1) m_szFolderPath[0] = 0;
        CoTaskMemFree(pItem);
    }
    if (bOwnerWasEnabled) EnableWindow(hOwner, TRUE);
    return nResult;
}

int CALLBACK CFolderDialog::BrowseCallback(HWND hWnd, UINT nMsg, LPARAM lParam, LPARAM lpData)
{
    auto* pThis = reinterpret_cast<CFolderDialog*>(lpData);
    // The handlers send to this handle, which is set only while a callback runs.
    pThis->m_hBrowseWnd = hWnd;
    int nResult = 0;
    switch (nMsg) {
    case BFFM_INITIALIZED: pThis->OnInitialized(); break;
    case BFFM_SELCHANGED: pThis->OnSelChanged(reinterpret_cast<LPITEMIDLIST>(lParam)); break;
    case BFFM_VALIDATEFAILEDW: nResult = pThis->OnValidateFailed(reinterpret_cast<LPCWSTR>(lParam)); break;
    case BFFM_IUNKNOWN: pThis->OnIUnknown(reinterpret_cast<IUnknown*>(lParam)); break;
    default: break;
    }
    pThis->m_hBrowseWnd = nullptr;
    return nResult;
}

void CFolderDialog::OnInitialized()
{
    // Without an initial folder the shell's own starting selection stays.
    if (m_szInitialFolder[0])
        SendMessageW(m_hBrowseWnd, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(m_szInitialFolder));
}

void CFolderDialog::OnSelChanged(LPITEMIDLIST pItem)
{
    if (!(m_bi.ulFlags & BIF_STATUSTEXT)) return;
    wchar_t szPath[MAX_PATH] = {};
    SHGetPathFromIDListW(pItem, szPath);
    SendMessageW(m_hBrowseWnd, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(szPath));
}

int CFolderDialog::OnValidateFailed(LPCWSTR /*pszName*/)
{
    MessageBeep(MB_ICONHAND);
    return 1;  // the box stays open
}

void CFolderDialog::OnIUnknown(IUnknown* /*pUnknown*/) {}
