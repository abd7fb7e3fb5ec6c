#include "DialogScroll.h"

#include <algorithm>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

// Posted by a scale change: the system rescales the dialog after our
// procedure has seen WM_DPICHANGED, so the new extent is measured later.
UINT RelayoutMessage()
{
    static const UINT nMsg = RegisterWindowMessageW(L"Quorvane.DialogScroll.Relayout");
    return nMsg;
}

// Posted by Tab: the focus has moved once the dialog has handled it.
UINT ShowFocusMessage()
{
    static const UINT nMsg = RegisterWindowMessageW(L"Quorvane.DialogScroll.ShowFocus");
    return nMsg;
}

// Right and bottom edge of the child controls, in client coordinates.
SIZE ChildrenExtent(HWND hWnd)
{
    struct Extent {
        HWND hParent;
        SIZE size;
    } extent{hWnd, {0, 0}};
    EnumChildWindows(hWnd, [](HWND h, LPARAM p) -> BOOL {
        auto* pExtent = reinterpret_cast<Extent*>(p);
        if (GetParent(h) != pExtent->hParent) return TRUE;  // a drop-down's own edit or list
        RECT rc;
        GetWindowRect(h, &rc);
        MapWindowPoints(nullptr, pExtent->hParent, reinterpret_cast<POINT*>(&rc), 2);
        pExtent->size.cx = std::max(pExtent->size.cx, rc.right);
        pExtent->size.cy = std::max(pExtent->size.cy, rc.bottom);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&extent));
    return extent.size;
}

// A scroll bar's thickness at the window's own scale (Windows 10 1607 and
// later); before, the system has one scale.
int ScrollBarSize(int nIndex, UINT nDpi)
{
    using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
    static const auto pfn = reinterpret_cast<GetSystemMetricsForDpiFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
    return pfn ? pfn(nIndex, nDpi) : GetSystemMetrics(nIndex);
}

}  // namespace

void CDialogScroll::Attach(HWND hWnd)
{
    m_hWnd = hWnd;
    m_ptPos = POINT{0, 0};
    m_nDpi = WindowDpi();
    RECT rc;
    GetClientRect(hWnd, &rc);
    m_sizeContent = SIZE{rc.right, rc.bottom};
    const SIZE sizeChildren = ChildrenExtent(hWnd);
    m_sizeMargin = SIZE{std::max(0L, rc.right - sizeChildren.cx), std::max(0L, rc.bottom - sizeChildren.cy)};
    Fit();
}

UINT CDialogScroll::WindowDpi() const
{
    // Windows 10 1607 and later know each window's scale; before, there is one.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto pfn = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (pfn && m_hWnd) {
        const UINT nDpi = pfn(m_hWnd);
        if (nDpi) return nDpi;
    }
    HDC hdc = GetDC(m_hWnd);
    const int nDpi = GetDeviceCaps(hdc, LOGPIXELSY);
    ReleaseDC(m_hWnd, hdc);
    return nDpi > 0 ? static_cast<UINT>(nDpi) : 96;
}

int CDialogScroll::LineHeight() const
{
    // One line of the dialog's text.
    RECT rc{0, 0, 4, 8};
    MapDialogRect(m_hWnd, &rc);
    return std::max(1L, rc.bottom);
}

void CDialogScroll::Fit()
{
    if (!m_hWnd) return;
    const POINT ptWas = m_ptPos;
    ScrollTo(0, 0);
    ShowScrollBar(m_hWnd, SB_BOTH, FALSE);

    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoW(MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &mi);
    const RECT& rcWork = mi.rcWork;
    RECT rcWindow, rcClient;
    GetWindowRect(m_hWnd, &rcWindow);
    GetClientRect(m_hWnd, &rcClient);
    // Title bar and borders, as this window has them at this scale.
    const int nFrameX = (rcWindow.right - rcWindow.left) - rcClient.right;
    const int nFrameY = (rcWindow.bottom - rcWindow.top) - rcClient.bottom;
    const int nMaxX = (rcWork.right - rcWork.left) - nFrameX;
    const int nMaxY = (rcWork.bottom - rcWork.top) - nFrameY;
    const int nBarX = ScrollBarSize(SM_CXVSCROLL, m_nDpi);
    const int nBarY = ScrollBarSize(SM_CYHSCROLL, m_nDpi);

    // A bar for one direction takes room from the other.
    bool bV = m_sizeContent.cy > nMaxY;
    bool bH = m_sizeContent.cx > nMaxX - (bV ? nBarX : 0);
    if (bH && !bV) bV = m_sizeContent.cy > nMaxY - nBarY;
    const int nViewX = std::min<int>(m_sizeContent.cx, nMaxX - (bV ? nBarX : 0));
    const int nViewY = std::min<int>(m_sizeContent.cy, nMaxY - (bH ? nBarY : 0));

    ShowScrollBar(m_hWnd, SB_VERT, bV);
    ShowScrollBar(m_hWnd, SB_HORZ, bH);
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMax = m_sizeContent.cy - 1;
    si.nPage = static_cast<UINT>(nViewY);
    if (bV) SetScrollInfo(m_hWnd, SB_VERT, &si, TRUE);
    si.nMax = m_sizeContent.cx - 1;
    si.nPage = static_cast<UINT>(nViewX);
    if (bH) SetScrollInfo(m_hWnd, SB_HORZ, &si, TRUE);

    const int nWidth = nViewX + nFrameX + (bV ? nBarX : 0);
    const int nHeight = nViewY + nFrameY + (bH ? nBarY : 0);
    int x = rcWindow.left, y = rcWindow.top;
    const bool bInside = x >= rcWork.left && y >= rcWork.top && x + nWidth <= rcWork.right &&
                         y + nHeight <= rcWork.bottom;
    if (!bInside) {
        // Centred on the work area, as the template asks, but never above or left of it.
        x = std::max<int>(rcWork.left, rcWork.left + ((rcWork.right - rcWork.left) - nWidth) / 2);
        y = std::max<int>(rcWork.top, rcWork.top + ((rcWork.bottom - rcWork.top) - nHeight) / 2);
    }
    SetWindowPos(m_hWnd, nullptr, x, y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    ScrollTo(bH ? std::min<int>(ptWas.x, m_sizeContent.cx - nViewX) : 0,
             bV ? std::min<int>(ptWas.y, m_sizeContent.cy - nViewY) : 0);
}

void CDialogScroll::ScrollTo(int x, int y)
{
    const int dx = m_ptPos.x - x, dy = m_ptPos.y - y;
    if (dx == 0 && dy == 0) return;
    ScrollWindowEx(m_hWnd, dx, dy, nullptr, nullptr, nullptr, nullptr, SW_SCROLLCHILDREN | SW_INVALIDATE | SW_ERASE);
    m_ptPos = POINT{x, y};
    SetScrollPos(m_hWnd, SB_HORZ, x, TRUE);
    SetScrollPos(m_hWnd, SB_VERT, y, TRUE);
}

void CDialogScroll::Scroll(int nBar, int nCode)
{
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_ALL;
    if (!GetScrollInfo(m_hWnd, nBar, &si)) return;
    const int nLast = std::max(0, si.nMax - static_cast<int>(si.nPage) + 1);
    const int nLine = nBar == SB_VERT ? LineHeight() : std::max(1, LineHeight() / 2);
    int nPos = nBar == SB_VERT ? m_ptPos.y : m_ptPos.x;
    switch (nCode) {
    case SB_LINEUP: nPos -= nLine; break;
    case SB_LINEDOWN: nPos += nLine; break;
    case SB_PAGEUP: nPos -= static_cast<int>(si.nPage); break;
    case SB_PAGEDOWN: nPos += static_cast<int>(si.nPage); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: nPos = si.nTrackPos; break;
    case SB_TOP: nPos = 0; break;
    case SB_BOTTOM: nPos = nLast; break;
    default: return;
    }
    nPos = std::max(0, std::min(nPos, nLast));
    if (nBar == SB_VERT)
        ScrollTo(m_ptPos.x, nPos);
    else
        ScrollTo(nPos, m_ptPos.y);
}

void CDialogScroll::Relayout(UINT nDpi)
{
    // The controls have their new sizes now; the content is as far as they
    // reach plus the template's margin at the new scale.
    const SIZE sizeChildren = ChildrenExtent(m_hWnd);
    m_sizeMargin = SIZE{MulDiv(m_sizeMargin.cx, static_cast<int>(nDpi), static_cast<int>(m_nDpi)),
                        MulDiv(m_sizeMargin.cy, static_cast<int>(nDpi), static_cast<int>(m_nDpi))};
    m_sizeContent = SIZE{sizeChildren.cx + m_sizeMargin.cx, sizeChildren.cy + m_sizeMargin.cy};
    m_nDpi = nDpi;
    Fit();
}

void CDialogScroll::ShowFocus()
{
    // The dialog's own control, not a drop-down's edit inside it.
    HWND h = GetFocus();
    while (h && GetParent(h) != m_hWnd) h = GetParent(h);
    if (h) Reveal(h);
}

void CDialogScroll::Reveal(HWND h)
{
    if (!m_hWnd || !h) return;
    RECT rcView, rc;
    GetClientRect(m_hWnd, &rcView);
    GetWindowRect(h, &rc);
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&rc), 2);
    // The least scrolling that shows it whole, its top left when it is larger than the view.
    auto Shift = [](LONG nLow, LONG nHigh, LONG nViewHigh) -> int {
        if (nLow < 0) return nLow;
        if (nHigh > nViewHigh) return std::min(nLow, nHigh - nViewHigh);
        return 0;
    };
    const int dx = Shift(rc.left, rc.right, rcView.right);
    const int dy = Shift(rc.top, rc.bottom, rcView.bottom);
    if (dx == 0 && dy == 0) return;
    const int nLastX = std::max(0L, m_sizeContent.cx - rcView.right);
    const int nLastY = std::max(0L, m_sizeContent.cy - rcView.bottom);
    ScrollTo(std::max(0, std::min<int>(m_ptPos.x + dx, nLastX)), std::max(0, std::min<int>(m_ptPos.y + dy, nLastY)));
}

bool CDialogScroll::OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam, INT_PTR* pResult)
{
    if (!m_hWnd) return false;
    *pResult = TRUE;
    switch (nMsg) {
    case WM_VSCROLL:
    case WM_HSCROLL:
        // The window's own bars; a scroll bar control names itself in lParam.
        if (lParam) return false;
        Scroll(nMsg == WM_VSCROLL ? SB_VERT : SB_HORZ, LOWORD(wParam));
        return true;
    case WM_MOUSEWHEEL: {
        if (!(GetWindowLongW(m_hWnd, GWL_STYLE) & WS_VSCROLL)) return false;
        UINT nLines = 3;
        SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &nLines, 0);
        if (nLines == WHEEL_PAGESCROLL) nLines = 10;
        // Fine wheels send less than a notch at a time.
        m_nWheelDelta += GET_WHEEL_DELTA_WPARAM(wParam);
        const int nNotches = m_nWheelDelta / WHEEL_DELTA;
        m_nWheelDelta -= nNotches * WHEEL_DELTA;
        if (nNotches == 0) return true;
        SCROLLINFO si{};
        si.cbSize = sizeof(si);
        si.fMask = SIF_ALL;
        GetScrollInfo(m_hWnd, SB_VERT, &si);
        const int nLast = std::max(0, si.nMax - static_cast<int>(si.nPage) + 1);
        const int nPos = m_ptPos.y - nNotches * static_cast<int>(nLines) * LineHeight();
        ScrollTo(m_ptPos.x, std::max(0, std::min(nPos, nLast)));
        return true;
    }
    case WM_DPICHANGED:
        // Back to the origin, so that the system's rescaling of the controls
        // starts from the template's places; the system then resizes the dialog.
        ScrollTo(0, 0);
        PostMessageW(m_hWnd, RelayoutMessage(), LOWORD(wParam), 0);
        return false;
    case WM_NEXTDLGCTL:
        PostMessageW(m_hWnd, ShowFocusMessage(), 0, 0);
        return false;
    default:
        if (nMsg == ShowFocusMessage()) {
            ShowFocus();
            return true;
        }
        if (nMsg == RelayoutMessage()) {
            Relayout(static_cast<UINT>(wParam));
            return true;
        }
        return false;
    }
}
