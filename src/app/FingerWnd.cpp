/*
 * Keeps a private copy of one greyscale image and paints from that copy. SetImage and ClearImage
 * change the buffer and its dimensions together, then go through DrawImage, which repaints at
 * once; paintEvent passes the current mode on to Render. The size hints follow the widget's font,
 * and the fixed size policy makes layouts keep to them.
 */
#include "FingerWnd.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstring>

namespace {

// Larger than any image a module or a BMP file here can produce; guards the
// size arithmetic against nonsense dimensions.
constexpr long long MAX_IMAGE_PIXELS = 64LL * 1024 * 1024;

// The QImage borrows the pixels, so the buffer must outlive it. Passing nWidth as the stride marks
// the rows as tightly packed; otherwise Qt expects each row to start on a 4-byte boundary.
QImage WrapGray(const uint8_t* pbyPixels, int nWidth, int nHeight)
{
    return QImage(pbyPixels, nWidth, nHeight, nWidth, QImage::Format_Grayscale8);
}

}  // namespace

CFingerWnd::CFingerWnd(QWidget* pParent) : QWidget(pParent)
{
    // Qt no longer erases the background, so Render has to cover the whole client area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

CFingerWnd::~CFingerWnd() = default;

bool CFingerWnd::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    // Widened before multiplying: 65536 x 65536 would overflow an int, but here gives 4294967296
    // and is refused by the limit.
    const long long nPixels = static_cast<long long>(nWidth) * nHeight;
    if (!pbyPixels || nWidth <= 0 || nHeight <= 0 || nPixels > MAX_IMAGE_PIXELS) {
        m_abImage.clear();
        m_abImage.shrink_to_fit();
        m_nWidth = 0;
        m_nHeight = 0;
    } else {
        m_abImage.assign(pbyPixels, pbyPixels + nPixels);
        m_nWidth = nWidth;
        m_nHeight = nHeight;
    }
    DrawImage(bStretch);
    return true;
}

void CFingerWnd::ClearImage()
{
    m_abImage.clear();
    m_abImage.shrink_to_fit();
    m_nWidth = 0;
    m_nHeight = 0;
    DrawImage(true);
}

void CFingerWnd::DrawImage(bool bStretch)
{
    m_bPaintStretched = bStretch;
    // repaint() paints before it returns, so the mode need only hold across this call; update()
    // would paint after the reset, hence stretched.
    repaint();
    m_bPaintStretched = true;
}

void CFingerWnd::BlitGrayImage(QPainter* pDC, const uint8_t* pbyPixels, int nWidth, int nHeight)
{
    if (!pDC || !pbyPixels || nWidth <= 0 || nHeight <= 0) return;
    pDC->drawImage(QPoint(0, 0), WrapGray(pbyPixels, nWidth, nHeight));
}

void CFingerWnd::Render(QPainter& dc, const QRect& rcClient, bool bStretch) const
{
    if (m_abImage.empty()) {
        dc.fillRect(rcClient, Qt::black);
        return;
    }
    const QImage image = WrapGray(m_abImage.data(), m_nWidth, m_nHeight);
    if (bStretch) {
        dc.setRenderHint(QPainter::SmoothPixmapTransform, true);
        dc.drawImage(rcClient, image);
        return;
    }
    dc.fillRect(rcClient, Qt::white);
    dc.save();
    dc.setClipRect(rcClient);
    dc.translate(rcClient.topLeft());
    BlitGrayImage(&dc, m_abImage.data(), m_nWidth, m_nHeight);
    dc.restore();
}

void CFingerWnd::paintEvent(QPaintEvent*)
{
    QPainter dc(this);
    Render(dc, rect(), m_bPaintStretched);
}

QSize DialogUnitsToPixels(const QFont& font, int nX, int nY)
{
    // A dialog unit is a quarter of the average Latin letter across and an
    // eighth of the line height down.
    const QFontMetrics fm(font);
    static const QString strLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Adding 26, half of 52, rounds to the nearest pixel: an advance of 390 gives 416 / 52 = 8.
    const int nBaseX = std::max(4, (fm.horizontalAdvance(strLetters) + 26) / 52);
    const int nBaseY = std::max(8, fm.height());
    return QSize((nX * nBaseX + 2) / 4, (nY * nBaseY + 4) / 8);
}

QSize CFingerWnd::sizeHint() const
{
    // 120 x 140 dialog units, so the view grows with the font.
    return DialogUnitsToPixels(font(), 120, 140);
}

QSize CFingerWnd::minimumSizeHint() const { return sizeHint(); }
