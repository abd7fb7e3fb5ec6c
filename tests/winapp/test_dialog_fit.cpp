// The Windows dialog on this display at this scale, run in this process so
// that the controls' own fonts can be measured: the window lies within the
// monitor's work area; every control can be scrolled into full view, by the
// scroll bars, the wheel and Tab; every caption fits its control, in Chinese
// and in English.
//
// usage: test_dialog_fit DPI   (the scale the display is expected to have)
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dialog/Captions.h"
#include "PexloDlg.h"

namespace {

// Only the checker thread appends here, through Fail, and wmain reads the list after joining that
// thread, so it needs no lock. A call to Fail from the dialog's thread would break that.
std::vector<std::string> g_failures;

void Fail(const std::string& str)
{
    std::printf("FAIL %s\n", str.c_str());
    // Flushed at once, so a failure already found is still seen if the run hangs or dies later.
    std::fflush(stdout);
    g_failures.push_back(str);
}

std::string Utf8(const std::wstring& w)
{
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here. Below,
    // the first call only counts the bytes and the second fills them. With an explicit length no
    // terminator is counted: four Chinese characters give 12 bytes.
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring ClassOf(HWND h)
{
    wchar_t sz[64] = {};
    GetClassNameW(h, sz, 63);
    return sz;
}

std::wstring TextOf(HWND h)
{
    // At most 254 characters come back, as the count passed below includes the terminator. The
    // text is fetched by a message to the window, so the dialog's thread has to be running its
    // message loop.
    wchar_t sz[256] = {};
    GetWindowTextW(h, sz, 255);
    return sz;
}

std::string Name(HWND h) { return std::to_string(GetDlgCtrlID(h)) + " \"" + Utf8(TextOf(h)) + "\""; }

std::string Str(const RECT& rc)
{
    return "(" + std::to_string(rc.left) + "," + std::to_string(rc.top) + ")-(" + std::to_string(rc.right) + "," +
           std::to_string(rc.bottom) + ")";
}

UINT DpiOf(HWND h)
{
    using Fn = UINT(WINAPI*)(HWND);
    // Looked up at run time because older Windows has no GetDpiForWindow, and a direct import
    // would keep the program from starting there. The fallback reads the device context's vertical
    // dots per inch.
    const auto pfn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (pfn) return pfn(h);
    HDC hdc = GetDC(h);
    const int n = GetDeviceCaps(hdc, LOGPIXELSY);
    ReleaseDC(h, hdc);
    return static_cast<UINT>(n);
}

// The dialog's own controls that the operator sees, not a drop-down's parts.
std::vector<HWND> VisibleControls(HWND hDlg)
{
    std::vector<HWND> a;
    // Walks direct children only, which is what leaves out the edit field and list inside a
    // drop-down.
    for (HWND h = GetWindow(hDlg, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        if (IsWindowVisible(h)) a.push_back(h);
    return a;
}

// The rectangle is relative to the dialog's view as it is scrolled now, so a control scrolled off
// the top has a negative top. It must be asked for again after each scroll.
RECT ClientRectOf(HWND hDlg, HWND h)
{
    RECT rc;
    GetWindowRect(h, &rc);
    MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

bool Inside(const RECT& rcOuter, const RECT& rc)
{
    return rc.left >= rcOuter.left && rc.top >= rcOuter.top && rc.right <= rcOuter.right && rc.bottom <= rcOuter.bottom;
}

int ScrollPos(HWND hDlg, int nBar)
{
    // A dialog without this bar counts as standing at 0, so callers can compare positions without
    // checking the style first.
    if (!(GetWindowLongW(hDlg, GWL_STYLE) & (nBar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) return 0;
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_POS;
    GetScrollInfo(hDlg, nBar, &si);
    return si.nPos;
}

// Scrolls line by line, as an operator clicks the bar's arrows, until the
// control is in full view or the bar goes no further.
void ScrollIntoView(HWND hDlg, HWND h)
{
    for (int nBar : {SB_VERT, SB_HORZ}) {
        const UINT nMsg = nBar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
        for (int i = 0; i < 1000; ++i) {
            RECT rcView, rc = ClientRectOf(hDlg, h);
            GetClientRect(hDlg, &rcView);
            const bool bBefore = nBar == SB_VERT ? rc.top < rcView.top : rc.left < rcView.left;
            const bool bAfter = nBar == SB_VERT ? rc.bottom > rcView.bottom : rc.right > rcView.right;
            // With a view from 0 to 600, a control at 580 to 620 has only bAfter set and is
            // scrolled a line down; one at -10 to 10 has only bBefore set and goes a line up. One
            // that sticks out at both ends would swing to and fro, so it stops here.
            if (bBefore == bAfter) break;  // in view, or larger than the view
            const int nWas = ScrollPos(hDlg, nBar);
            // Sent, not posted: the call returns when the dialog has handled the scroll, so the
            // position read next is the new one. An unchanged position means the end of the bar;
            // the 1000 rounds are just an upper bound.
            SendMessageW(hDlg, nMsg, bBefore ? SB_LINEUP : SB_LINEDOWN, 0);
            if (ScrollPos(hDlg, nBar) == nWas) break;
        }
    }
}

void CheckFit(HWND hDlg)
{
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoW(MonitorFromWindow(hDlg, MONITOR_DEFAULTTONEAREST), &mi);
    RECT rcWindow, rcView;
    GetWindowRect(hDlg, &rcWindow);
    GetClientRect(hDlg, &rcView);
    const LONG nStyle = GetWindowLongW(hDlg, GWL_STYLE);
    std::printf("work area %s, window %s, view %ldx%ld, scroll bars: %s%s\n", Str(mi.rcWork).c_str(),
                Str(rcWindow).c_str(), rcView.right, rcView.bottom, nStyle & WS_VSCROLL ? "vertical " : "",
                nStyle & WS_HSCROLL ? "horizontal" : "");
    if (!Inside(mi.rcWork, rcWindow)) Fail("the window " + Str(rcWindow) + " leaves the work area " + Str(mi.rcWork));

    // The wheel, turned over a button, scrolls the dialog down and back up.
    if (nStyle & WS_VSCROLL) {
        HWND hButton = GetDlgItem(hDlg, 1164);
        // The high word holds the turn, and a negative one scrolls down. The button has no use for
        // the wheel, so the message has to travel on to its parent. The check expects the dialog
        // to start at the top, since one notch back must end at exactly 0.
        SendMessageW(hButton, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
        const int nDown = ScrollPos(hDlg, SB_VERT);
        SendMessageW(hButton, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
        if (nDown <= 0 || ScrollPos(hDlg, SB_VERT) != 0)
            Fail("the wheel scrolls to " + std::to_string(nDown) + " and back to " +
                 std::to_string(ScrollPos(hDlg, SB_VERT)));
    } else if (rcWindow.bottom - rcWindow.top < 400) {
        Fail("the window was shrunk though nothing scrolls");
    }

    // Tab to a control below the view brings it into view.
    if (nStyle & WS_VSCROLL) {
        HWND hFrom = GetDlgItem(hDlg, 1168), hTo = GetDlgItem(hDlg, 1187);
        auto InView = [&](HWND h) {
            GetClientRect(hDlg, &rcView);
            return Inside(rcView, ClientRectOf(hDlg, h));
        };
        // The checks run on their own thread, where GetFocus would report only that thread's
        // focus, so the dialog thread's focus is asked for by thread id.
        auto Focus = [&] {
            GUITHREADINFO gti{};
            gti.cbSize = sizeof(gti);
            GetGUIThreadInfo(GetWindowThreadProcessId(hDlg, nullptr), &gti);
            return gti.hwndFocus;
        };
        // SetFocus does not reach a window of another thread; this message makes the dialog move
        // the focus itself. TRUE says that the first parameter is a window handle. The loop after
        // it waits up to 5 seconds (100 times 50 ms).
        SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hFrom), TRUE);
        for (int i = 0; i < 100 && !InView(hFrom); ++i) Sleep(50);
        // Back to the top, so that the target lies below the view again if the window is short
        // enough. If it still shows, Tab would prove nothing and is left out.
        SendMessageW(hDlg, WM_VSCROLL, SB_TOP, 0);
        if (InView(hTo)) {
            std::printf("the SN field is in view at the top: Tab not tried\n");
        } else {
            // Posted, because Tab navigation is done by the message loop on messages it takes from
            // the queue. A sent key would go straight to the control's window procedure and move
            // nothing.
            PostMessageW(hFrom, WM_KEYDOWN, VK_TAB, 0);
            for (int i = 0; i < 100 && !(Focus() == hTo && InView(hTo)); ++i) Sleep(50);
            if (Focus() != hTo || !InView(hTo))
                Fail("Tab to " + Name(hTo) + ": focus on " + (Focus() ? Name(Focus()) : "nothing") + ", at " +
                     Str(ClientRectOf(hDlg, hTo)) + " in " + Str(rcView));
        }
        SendMessageW(hDlg, WM_VSCROLL, SB_TOP, 0);
    }

    int nReached = 0;
    for (HWND h : VisibleControls(hDlg)) {
        ScrollIntoView(hDlg, h);
        GetClientRect(hDlg, &rcView);
        const RECT rc = ClientRectOf(hDlg, h);
        if (!Inside(rcView, rc))
            Fail(Name(h) + " at " + Str(rc) + " cannot be brought into the view " + Str(rcView));
        else
            ++nReached;
    }
    SendMessageW(hDlg, WM_VSCROLL, SB_TOP, 0);
    // SB_TOP and SB_LEFT have the same value, so this returns the horizontal bar to its start. The
    // later checks then begin with an unscrolled view.
    SendMessageW(hDlg, WM_HSCROLL, SB_TOP, 0);
    std::printf("%d controls in full view after scrolling\n", nReached);
    // A lower bound, so that a dialog with few or no visible controls does not pass just because
    // nothing was found to fail.
    if (nReached < 60) Fail("only " + std::to_string(nReached) + " controls");
}

// Room a control's frame and box leave for its caption, at the window's scale.
int Chrome(HWND h, UINT nDpi)
{
    if (ClassOf(h) != L"Button") return 0;
    switch (GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
    case BS_3STATE:
    case BS_AUTO3STATE:
        return MulDiv(13 + 5, static_cast<int>(nDpi), 96);  // the box and its gap
    case BS_GROUPBOX:
        return MulDiv(2 * 8, static_cast<int>(nDpi), 96);  // the frame's line either side of the title
    default:
        return MulDiv(2 * 4, static_cast<int>(nDpi), 96);  // the button's edge, focus frame and a pixel of air
    }
}

void CheckCaptions(HWND hDlg, const char* pszLanguage)
{
    const UINT nDpi = DpiOf(hDlg);
    int nChecked = 0;
    for (HWND h : VisibleControls(hDlg)) {
        const std::wstring strClass = ClassOf(h);
        if (strClass != L"Button" && strClass != L"Static") continue;
        std::wstring str = TextOf(h);
        // What the control draws: "&&" as "&", a lone "&" not at all.
        std::wstring strShown;
        for (size_t i = 0; i < str.size(); ++i) {
            // Skips the first ampersand and takes whatever follows: "A && B" becomes "A & B", and
            // "&Open" becomes "Open". An ampersand at the very end has nothing after it and is
            // kept.
            if (str[i] == L'&' && i + 1 < str.size()) ++i;
            strShown += str[i];
        }
        if (strShown.empty()) continue;
        if (strShown.find(L'\t') != std::wstring::npos) Fail(std::string(pszLanguage) + ": " + Name(h) + " draws a tab");
        HFONT hFont = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
        HDC hdc = GetDC(h);
        // A fresh device context does not carry the control's font, so it is selected before
        // measuring; otherwise the widths would belong to another font. The old one is put back
        // before the context is released.
        HGDIOBJ hOld = SelectObject(hdc, hFont ? hFont : GetStockObject(DEFAULT_GUI_FONT));
        SIZE size{};
        GetTextExtentPoint32W(hdc, strShown.c_str(), static_cast<int>(strShown.size()), &size);
        SelectObject(hdc, hOld);
        ReleaseDC(h, hdc);
        RECT rc;
        GetClientRect(h, &rc);
        // The caption is measured as a single line and must fit without wrapping. A check box with
        // 100 pixels of text at 96 dpi needs 118; the client rectangle starts at 0, so its right
        // edge is the width available.
        const int nNeed = size.cx + Chrome(h, nDpi);
        if (nNeed > rc.right || size.cy > rc.bottom)
            Fail(std::string(pszLanguage) + ": " + Name(h) + " needs " + std::to_string(nNeed) + "x" +
                 std::to_string(size.cy) + ", has " + std::to_string(rc.right) + "x" + std::to_string(rc.bottom));
        ++nChecked;
    }
    std::printf("%s: %d captions measured\n", pszLanguage, nChecked);
    if (nChecked < 40) Fail(std::string(pszLanguage) + ": only " + std::to_string(nChecked) + " captions");
}

// A button in a frame stays clear of the frame's border line.
void CheckFrames(HWND hDlg)
{
    const UINT nDpi = DpiOf(hDlg);
    const int nBorder = MulDiv(2, static_cast<int>(nDpi), 96);
    std::vector<HWND> frames, buttons;
    for (HWND h : VisibleControls(hDlg)) {
        if (ClassOf(h) != L"Button") continue;
        // Everything that is not a group box lands in buttons, check boxes and radio buttons
        // included.
        const LONG nType = GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK;
        (nType == BS_GROUPBOX ? frames : buttons).push_back(h);
    }
    int nChecked = 0;
    for (HWND hFrame : frames) {
        const RECT rcFrame = ClientRectOf(hDlg, hFrame);
        for (HWND h : buttons) {
            const RECT rc = ClientRectOf(hDlg, h);
            // The centre decides whether a button belongs to a frame, so one that pokes out over
            // the edge is still checked. In a frame from 10 to 210 with a border of 2, a button
            // from 150 to 209 has its centre at 179 and fails, as 209 is past 208. The top edge is
            // not compared.
            const POINT ptMid{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
            if (!PtInRect(&rcFrame, ptMid)) continue;
            ++nChecked;
            if (rc.left < rcFrame.left + nBorder || rc.right > rcFrame.right - nBorder ||
                rc.bottom > rcFrame.bottom - nBorder)
                Fail(Name(h) + " at " + Str(rc) + " touches the border of " + Name(hFrame) + " at " + Str(rcFrame));
        }
    }
    std::printf("%d buttons in frames checked\n", nChecked);
}

// Set on the dialog's own thread by RevealResult; what the check found.
std::atomic<int> g_nRevealStep{0};
// A plain string handed between threads: RevealResult writes it before setting the step to 2, and
// the checker reads it only after seeing 2.
std::string g_strRevealed;
// Used on the dialog's thread only: wmain sets it before the timer starts and clears it after the
// timer is killed.
CPexloDlg* g_pDlg = nullptr;
std::atomic<HWND> g_hRevealDlg{nullptr};

// On the dialog's thread (a thread timer that its message loop runs): with
// the view scrolled to the bottom, a result that arrives is brought into view.
void CALLBACK RevealResult(HWND, UINT, UINT_PTR, DWORD)
{
    // The timer ticks every 50 ms for as long as the dialog is open. The step goes from 0 (not
    // asked) to 1 (asked by the checker) to 2 (done), so the body runs once.
    if (g_nRevealStep != 1 || !g_pDlg) return;
    HWND hDlg = g_hRevealDlg;
    SendMessageW(hDlg, WM_VSCROLL, SB_BOTTOM, 0);
    RECT rcView;
    GetClientRect(hDlg, &rcView);
    // Noted before the text is set: if the box already showed at the bottom, its being visible
    // afterwards says nothing about scrolling.
    const bool bHiddenBefore = !Inside(rcView, ClientRectOf(hDlg, GetDlgItem(hDlg, 1129)));
    g_pDlg->SetControlText(1129, "Result : Success");
    const RECT rc = ClientRectOf(hDlg, GetDlgItem(hDlg, 1129));
    g_strRevealed = Inside(rcView, rc) ? std::string()
                                       : "the result box at " + Str(rc) + " stays out of the view " + Str(rcView);
    // The opening parenthesis marks a remark that the checker does not count as a failure. If the
    // box also ended up out of view, the string starts with that message instead and still fails.
    if (!bHiddenBefore) g_strRevealed += "(the result box was in view at the bottom: nothing to bring in)";
    SendMessageW(hDlg, WM_VSCROLL, SB_TOP, 0);
    g_nRevealStep = 2;
}

void CheckResultComesIntoView(HWND hDlg)
{
    if (!(GetWindowLongW(hDlg, GWL_STYLE) & WS_VSCROLL)) return;
    g_hRevealDlg = hDlg;
    // Set after the handle, since the timer may act on the step at once.
    g_nRevealStep = 1;
    for (int i = 0; i < 100 && g_nRevealStep != 2; ++i) Sleep(50);
    if (g_nRevealStep != 2) return Fail("the result check did not run");
    // At the bottom the result box may still show on a tall screen: no failure then.
    if (!g_strRevealed.empty() && g_strRevealed[0] != '(') Fail(g_strRevealed);
    std::printf("a result at the bottom: %s\n", g_strRevealed.empty() ? "brought into view" : g_strRevealed.c_str());
}

void Check(HWND hDlg, UINT nDpiWanted)
{
    const UINT nDpi = DpiOf(hDlg);
    std::printf("dialog at %u dpi\n", nDpi);
    if (nDpi != nDpiWanted) Fail("the display has " + std::to_string(nDpi) + " dpi, not " + std::to_string(nDpiWanted));
    CheckFit(hDlg);
    CheckFrames(hDlg);
    CheckResultComesIntoView(hDlg);
    const struct {
        int nRadio;
        const wchar_t* pszProbe;
        const char* pszName;
    } languages[] = {{1193, L"检测手指", "Chinese"}, {1195, L"Is press Finger", "English"}};
    for (const auto& language : languages) {
        // Sent, so the click has been handled when the call returns and the captions can be read.
        // The probe text on the next line shows that the language did change; without it the same
        // captions could be measured twice under two names.
        SendMessageW(GetDlgItem(hDlg, language.nRadio), BM_CLICK, 0, 0);
        if (TextOf(GetDlgItem(hDlg, 1171)) != language.pszProbe) Fail(std::string(language.pszName) + " not shown");
        CheckCaptions(hDlg, language.pszName);
    }
}

HWND FindDialog(DWORD nThread)
{
    HWND hFound = nullptr;
    // Waits up to a minute (600 times 100 ms). The control id tells the dialog from other windows
    // of the thread, and the callback returns FALSE to end the enumeration at the first match.
    for (int i = 0; i < 600 && !hFound; ++i) {
        EnumThreadWindows(nThread, [](HWND h, LPARAM p) -> BOOL {
            if (IsWindowVisible(h) && GetDlgItem(h, 1099)) {
                *reinterpret_cast<HWND*>(p) = h;
                return FALSE;
            }
            return TRUE;
        }, reinterpret_cast<LPARAM>(&hFound));
        if (!hFound) Sleep(100);
    }
    return hFound;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const UINT nDpiWanted = argc > 1 ? static_cast<UINT>(_wtoi(argv[1])) : 96;
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_DATE_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    // A first start: no remembered language.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quorvane");

    // Taken here, because inside the lambda the call would return the checker's own id.
    const DWORD nThread = GetCurrentThreadId();
    // DoModal keeps this thread busy with the message loop until the dialog closes, so the checks
    // must run beside it and be started first.
    std::thread checker([nThread, nDpiWanted] {
        HWND hDlg = FindDialog(nThread);
        if (!hDlg) {
            Fail("the dialog did not appear");
            // Ends a message loop that may still be running, so that DoModal can return and wmain
            // reach the join.
            PostThreadMessageW(nThread, WM_QUIT, 0, 0);
            return;
        }
        Check(hDlg, nDpiWanted);
        PostMessageW(hDlg, WM_CLOSE, 0, 0);
    });
    {
        CPexloDlg dlg;
        g_pDlg = &dlg;
        // With no window given, the timer belongs to this thread and its ticks arrive through the
        // dialog's message loop, which puts RevealResult on the thread that owns the controls. It
        // is killed before the pointer is cleared and dlg destroyed.
        const UINT_PTR nTimer = SetTimer(nullptr, 0, 50, RevealResult);
        dlg.DoModal(GetModuleHandleW(nullptr));
        KillTimer(nullptr, nTimer);
        g_pDlg = nullptr;
    }
    // Must come before g_failures is read below, as the checker may still be adding to it.
    checker.join();
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quorvane");
    std::printf(g_failures.empty() ? "all fit\n" : "%zu failed\n", g_failures.size());
    return g_failures.empty() ? 0 : 1;
}
