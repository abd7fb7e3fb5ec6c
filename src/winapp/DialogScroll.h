// CDialogScroll: a dialog laid out in dialog units grows with the display's
// scale and can outgrow its monitor. Then the window takes the monitor's work
// area and its client area scrolls, by the scroll bars and the mouse wheel,
// and to the control that Tab moves the focus to.
#pragma once

#include <windows.h>

class CDialogScroll {
public:
    // The client area as created is the content to show; call once the
    // controls are in place.
    void Attach(HWND hWnd);
    // Sizes the window to its content or to the work area of its monitor,
    // whichever is smaller, with scroll bars where the content is cut.
    void Fit();
    // Scroll, wheel and scale-change messages; true when handled, with the
    // dialog procedure's return value in *pResult.
    bool OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam, INT_PTR* pResult);

    POINT Position() const { return m_ptPos; }
    // Scrolls as little as shows the child whole (its top left when it is
    // larger than the view).
    void Reveal(HWND hChild);

private:
    void ScrollTo(int x, int y);
    void Scroll(int nBar, int nCode);
    void Relayout(UINT nDpi);
    void ShowFocus();
    UINT WindowDpi() const;
    int LineHeight() const;

    HWND m_hWnd = nullptr;
    SIZE m_sizeContent{};
    // Space right of and below the lowest, rightmost control, at m_nDpi.
    SIZE m_sizeMargin{};
    POINT m_ptPos{};
    UINT m_nDpi = 96;
    int m_nWheelDelta = 0;
};
