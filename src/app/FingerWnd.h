// CFingerWnd: shows one 8-bit grey finger image, stretched to the view or at
// its natural size in the top-left corner; black while it holds none.
#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

class QPainter;

// Dialog units of a font in pixels.
QSize DialogUnitsToPixels(const QFont& font, int nX, int nY);

class CFingerWnd : public QWidget {
    Q_OBJECT
public:
    explicit CFingerWnd(QWidget* pParent = nullptr);
    ~CFingerWnd() override;

    // Copies the pixels (the caller keeps its buffer) and draws them at once.
    // Null pixels, or a size that is not a real image, clear the view.
    bool SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch);
    void ClearImage();
    // Draws now; a later repaint always stretches.
    void DrawImage(bool bStretch);

    // Draws an image at its natural size at the painter's origin.
    static void BlitGrayImage(QPainter* pDC, const uint8_t* pbyPixels, int nWidth, int nHeight);
    // Draws the held image (or black) into rcClient the way DrawImage does.
    void Render(QPainter& dc, const QRect& rcClient, bool bStretch) const;

    bool HasImage() const { return !m_abImage.empty(); }
    int ImageWidth() const { return m_nWidth; }
    int ImageHeight() const { return m_nHeight; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* pEvent) override;

private:
    std::vector<uint8_t> m_abImage;
    int m_nWidth = 0;
    int m_nHeight = 0;
    // Mode of the paint in progress; only DrawImage asks for anything but stretched.
    bool m_bPaintStretched = true;
};
