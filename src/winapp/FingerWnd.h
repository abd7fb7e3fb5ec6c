// CFingerWnd: the finger image view on the dialog's static control IDC_FINGER_IMAGE.
// Keeps its own copy of an 8-bit grey image and draws it stretched (halftone)
// or unscaled on white; black while it holds none.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

class CFingerWnd {
public:
    CFingerWnd() = default;
    ~CFingerWnd();
    CFingerWnd(const CFingerWnd&) = delete;
    CFingerWnd& operator=(const CFingerWnd&) = delete;

    // Takes over the paint of an existing static control.
    void Attach(HWND hWnd);
    HWND GetSafeHwnd() const { return m_hWnd; }

    BOOL SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, BOOL bStretch);
    void ClearImage();
    void DrawImage(BOOL bStretch);
    // Draws into any context (the view, or a benchmark's memory context).
    void Draw(HDC hdc, const RECT& rcClient, BOOL bStretch);

    bool HasImage() const { return m_pImage != nullptr; }

private:
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
    WNDPROC m_pfnBaseProc = nullptr;
    uint8_t* m_pImage = nullptr;
    int m_nWidth = 0;
    int m_nHeight = 0;
    // Rows bottom-up, padded to 4 bytes: what the device-independent draw takes.
    std::vector<uint8_t> m_abRows;
};
