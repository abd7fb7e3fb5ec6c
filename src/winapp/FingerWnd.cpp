#include "FingerWnd.h"

#include <cstring>

namespace {

const wchar_t* const FINGER_WND_PROP = L"Quorvane.FingerWnd";

struct GreyBitmapInfo {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[256];
};

const GreyBitmapInfo& GreyInfo()
{
    static GreyBitmapInfo info = [] {
        GreyBitmapInfo bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 8;
        bi.bmiHeader.biCompression = BI_RGB;
        for (int i = 0; i < 256; ++i) {
            const BYTE v = static_cast<BYTE>(i);
            bi.bmiColors[i] = RGBQUAD{v, v, v, 0};
        }
        return bi;
    }();
    return info;
}

void FillSolid(HDC hdc, const RECT& rc, COLORREF cr)
{
    // A rectangle with the context's default pen, as the view always drew it.
    HBRUSH hBrush = CreateSolidBrush(cr);
    HGDIOBJ hOld = SelectObject(hdc, hBrush);
    Rectangle(hdc, rc.left, rc.top, rc.right, rc.bottom);
    SelectObject(hdc, hOld);
    DeleteObject(hBrush);
}

}  // namespace

CFingerWnd::~CFingerWnd()
{
    if (m_hWnd && m_pfnBaseProc) {
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnBaseProc));
        RemovePropW(m_hWnd, FINGER_WND_PROP);
    }
    delete[] m_pImage;
}

void CFingerWnd::Attach(HWND hWnd)
{
    m_hWnd = hWnd;
    SetPropW(hWnd, FINGER_WND_PROP, this);
    m_pfnBaseProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CFingerWnd::WndProc)));
}

LRESULT CALLBACK CFingerWnd::WndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = static_cast<CFingerWnd*>(GetPropW(hWnd, FINGER_WND_PROP));
    if (!pThis) return DefWindowProcW(hWnd, nMsg, wParam, lParam);
    switch (nMsg) {
    case WM_ERASEBKGND:
        return 1;  // the paint covers every pixel
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hWnd, &ps);
        RECT rc;
        GetClientRect(hWnd, &rc);
        // A repaint always stretches, whatever the last SetImage asked for.
        pThis->Draw(hdc, rc, TRUE);
        EndPaint(hWnd, &ps);
        return 0;
    }
    default:
        return CallWindowProcW(pThis->m_pfnBaseProc, hWnd, nMsg, wParam, lParam);
    }
}

BOOL CFingerWnd::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, BOOL bStretch)
{
    if (!pbyPixels || nWidth <= 0 || nHeight <= 0) {
        ClearImage();
        DrawImage(bStretch);
        return TRUE;
    }
    delete[] m_pImage;
    const size_t nSize = static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight);
    m_pImage = new uint8_t[nSize];
    std::memcpy(m_pImage, pbyPixels, nSize);
    m_nWidth = nWidth;
    m_nHeight = nHeight;

    const size_t nStride = (static_cast<size_t>(nWidth) + 3) & ~static_cast<size_t>(3);
    m_abRows.assign(nStride * static_cast<size_t>(nHeight), 255);
    for (int r = 0; r < nHeight; ++r)
        std::memcpy(&m_abRows[nStride * static_cast<size_t>(nHeight - 1 - r)],
                    m_pImage + static_cast<size_t>(r) * static_cast<size_t>(nWidth), static_cast<size_t>(nWidth));
    DrawImage(bStretch);
    return TRUE;
}

void CFingerWnd::ClearImage()
{
    delete[] m_pImage;
    m_pImage = nullptr;
    m_nWidth = 0;
    m_nHeight = 0;
    m_abRows.clear();
    DrawImage(TRUE);
}

void CFingerWnd::DrawImage(BOOL bStretch)
{
    if (!m_hWnd) return;
    HDC hdc = GetDC(m_hWnd);
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    Draw(hdc, rc, bStretch);
    ReleaseDC(m_hWnd, hdc);
}

void CFingerWnd::Draw(HDC hdc, const RECT& rc, BOOL bStretch)
{
    if (!m_pImage) {
        FillSolid(hdc, rc, RGB(0, 0, 0));
        return;
    }
    GreyBitmapInfo info = GreyInfo();
    info.bmiHeader.biWidth = m_nWidth;
    info.bmiHeader.biHeight = m_nHeight;  // bottom-up
    const BITMAPINFO* pbi = reinterpret_cast<const BITMAPINFO*>(&info);
    const int nClientW = rc.right - rc.left;
    const int nClientH = rc.bottom - rc.top;
    if (bStretch) {
        SetStretchBltMode(hdc, HALFTONE);
        SetBrushOrgEx(hdc, 0, 0, nullptr);  // required after HALFTONE
        StretchDIBits(hdc, rc.left, rc.top, nClientW, nClientH, 0, 0, m_nWidth, m_nHeight, m_abRows.data(), pbi,
                      DIB_RGB_COLORS, SRCCOPY);
        return;
    }
    // Natural size in the top-left corner on white; a larger image shows its top-left part.
    FillSolid(hdc, rc, RGB(255, 255, 255));
    const int nW = m_nWidth < nClientW ? m_nWidth : nClientW;
    const int nH = m_nHeight < nClientH ? m_nHeight : nClientH;
    // Bottom-up rows: the top nH rows start nH rows above the bottom.
    StretchDIBits(hdc, rc.left, rc.top, nW, nH, 0, m_nHeight - nH, nW, nH, m_abRows.data(), pbi, DIB_RGB_COLORS,
                  SRCCOPY);
}
