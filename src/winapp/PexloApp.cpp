// quorvane.exe: the host tool's main dialog on Windows. One instance at a
// time (the named mutex "Quorvane"); the process ends when the dialog closes.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>
#include <shellapi.h>

#include <cwchar>

#include "PexloDlg.h"

namespace {

const wchar_t HELP_TEXT[] =
    L"Usage: quorvane [--quit-after-show]\n"
    L"\n"
    L"--quit-after-show   close the dialog as soon as it is on screen (start-up timing)";

class CPexloApp {
public:
    ~CPexloApp() { ExitInstance(); }

    BOOL InitInstance(HINSTANCE hInstance, bool bQuitAfterShow)
    {
        INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_DATE_CLASSES | ICC_WIN95_CLASSES};
        InitCommonControlsEx(&icc);
        // Judged by this call's own result alone: the start-up calls before
        // it can leave ERROR_ALREADY_EXISTS behind.
        SetLastError(ERROR_SUCCESS);
        m_hMutex = CreateMutexW(nullptr, TRUE, L"Quorvane");
        if (m_hMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
            MessageBoxW(nullptr, L"Program already is running.", L"Quorvane", MB_OK);
            return FALSE;
        }
        // The folder picker's new style needs OLE on this thread.
        const HRESULT hrOle = OleInitialize(nullptr);
        {
            CPexloDlg dlg;
            dlg.SetQuitAfterShow(bQuitAfterShow);
            dlg.DoModal(hInstance);
        }
        if (SUCCEEDED(hrOle)) OleUninitialize();
        return FALSE;
    }

    int ExitInstance()
    {
        if (m_hMutex) CloseHandle(m_hMutex);
        m_hMutex = nullptr;
        return 1;
    }

private:
    HANDLE m_hMutex = nullptr;
};

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE /*hPrev*/, LPSTR /*pszCmdLine*/, int /*nShow*/)
{
    bool bQuitAfterShow = false;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) {
        if (!wcscmp(argv[i], L"--quit-after-show")) {
            bQuitAfterShow = true;
        } else {
            MessageBoxW(nullptr, HELP_TEXT, L"Quorvane", MB_OK);
            LocalFree(argv);
            return 2;
        }
    }
    if (argv) LocalFree(argv);

    CPexloApp theApp;
    theApp.InitInstance(hInstance, bQuitAfterShow);
    return 0;
}
