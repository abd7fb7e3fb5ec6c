// The Windows dialog's start-up (process start to the dialog on screen)
// against starting a process that does nothing, and one stretched draw of a
// module image in the finger view against an unscaled one, in the same run.
// Run under Wine on a display: bench_winapp.exe PATH\quorvane.exe
// Goals: start-up under 400 ms, a stretched draw under 2 ms, beyond the
// system's own process start.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FingerWnd.h"

namespace {

double NowMs()
{
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER x;
        QueryPerformanceFrequency(&x);
        return x;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> a)
{
    std::sort(a.begin(), a.end());
    return a[a.size() / 2];
}

const wchar_t EMPTY_TITLE[] = L"Quorvane bench: empty window";

HWND FindDialog()
{
    HWND h = nullptr;
    while ((h = FindWindowExW(nullptr, h, L"#32770", L"Quorvane")) != nullptr)
        if (IsWindowVisible(h) && GetDlgItem(h, 1099)) return h;
    h = FindWindowW(L"Static", EMPTY_TITLE);
    return h && IsWindowVisible(h) ? h : nullptr;
}

// The cheapest program with a window: what any GUI program pays to start.
int ShowEmptyWindow()
{
    HWND h = CreateWindowExW(0, L"Static", EMPTY_TITLE, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(h);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(50);
    DestroyWindow(h);
    return 0;
}

// Starts a program; with bUntilShown, times it until the dialog is on screen,
// otherwise until it has ended. Negative on failure.
double StartMs(const std::wstring& strCmd, bool bUntilShown)
{
    std::wstring cmd = strCmd;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    const double t0 = NowMs();
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    double dMs = -1;
    if (bUntilShown) {
        while (NowMs() - t0 < 30000) {
            if (FindDialog()) {
                dMs = NowMs() - t0;
                break;
            }
            if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) break;
            Sleep(1);
        }
    }
    WaitForSingleObject(pi.hProcess, 30000);
    if (!bUntilShown) dMs = NowMs() - t0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return dMs;
}

double DrawMs(CFingerWnd& view, const std::vector<uint8_t>& image, BOOL bStretch)
{
    std::vector<double> a;
    for (int i = 0; i < 200; ++i) {
        const double t0 = NowMs();
        view.SetImage(image.data(), 256, 360, bStretch);
        GdiFlush();
        a.push_back(NowMs() - t0);
    }
    return Median(a);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && !wcscmp(argv[1], L"--noop")) return 0;
    if (argc > 1 && !wcscmp(argv[1], L"--window")) return ShowEmptyWindow();
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_winapp PATH\\quorvane.exe\n");
        return 2;
    }
    wchar_t szSelf[MAX_PATH];
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);

    std::vector<double> aEmpty, aWindow, aShown;
    for (int i = 0; i < 5; ++i) {
        aEmpty.push_back(StartMs(L"\"" + std::wstring(szSelf) + L"\" --noop", false));
        aWindow.push_back(StartMs(L"\"" + std::wstring(szSelf) + L"\" --window", true));
        aShown.push_back(StartMs(L"\"" + std::wstring(argv[1]) + L"\" --quit-after-show", true));
    }
    const double dEmpty = Median(aEmpty), dWindow = Median(aWindow), dShown = Median(aShown);

    // The view at the dialog's size: a 210 x 245 pixel static window.
    HWND hWnd = CreateWindowExW(0, L"Static", L"", WS_POPUP | WS_VISIBLE, 0, 0, 210, 245, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    CFingerWnd view;
    view.Attach(hWnd);
    std::vector<uint8_t> image(256 * 360);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 7 + i / 256 * 13) & 255);
    const double dStretch = DrawMs(view, image, TRUE);
    const double dPlain = DrawMs(view, image, FALSE);
    DestroyWindow(hWnd);

    std::printf("empty process   %8.1f ms (medians of 5)\n", dEmpty);
    std::printf("empty window    %8.1f ms (a program that only shows a window)\n", dWindow);
    std::printf("start to shown  %8.1f ms = %.1f ms beyond an empty window; goal under 400 ms: %s\n", dShown,
                dShown - dWindow, dShown >= 0 && dShown - dWindow < 400 ? "met" : "missed");
    std::printf("stretched draw  %8.3f ms (256 x 360 into 210 x 245, halftone); unscaled %.3f ms; goal under 2 ms: %s\n",
                dStretch, dPlain, dStretch < 2 ? "met" : "missed");
    return 0;
}
