// CFolderDialog: the shell's browse-for-folder box, modal over its owner,
// handing back the chosen folder's path.
#pragma once

#include <windows.h>
#include <shlobj.h>

class CFolderDialog {
public:
    CFolderDialog(const wchar_t* pszTitle, const wchar_t* pszInitialFolder, HWND hParent, UINT nFlags);
    virtual ~CFolderDialog();
    CFolderDialog(const CFolderDialog&) = delete;
    CFolderDialog& operator=(const CFolderDialog&) = delete;

    // 1: a folder with a file-system path was chosen; 2: cancelled; -1: the
    // chosen item has no file-system path.
    virtual INT_PTR DoModal();
    const wchar_t* GetFolderPath() const { return m_szFolderPath; }

protected:
    virtual void OnInitialized();
    virtual void OnSelChanged(LPITEMIDLIST pItem);
    virtual int OnValidateFailed(LPCWSTR pszName);
    virtual void OnIUnknown(IUnknown* pUnknown);

    BROWSEINFOW m_bi{};
    wchar_t m_szInitialFolder[MAX_PATH] = {};
    wchar_t m_szFolderPath[MAX_PATH] = {};
    HWND m_hBrowseWnd = nullptr;

private:
    static int CALLBACK BrowseCallback(HWND hWnd, UINT nMsg, LPARAM lParam, LPARAM lpData);
};
