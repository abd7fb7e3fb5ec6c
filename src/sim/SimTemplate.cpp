#include "SimTemplate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kHeader = 12;
constexpr int kMaxWindow = 127;  // two 64-bit words a row
constexpr int kSearch = 8;       // presses move by a few pixels; centring takes most of it out
constexpr int kBlock = 8;
constexpr int kForegroundStd = 20;  // a print's blocks vary by tens of grey levels, bare glass by a few

int WindowFor(int nSize)
{
    const int nBits = (nSize - kHeader - 2) * 8;
    int w = static_cast<int>(std::sqrt(static_cast<double>(nBits)));
    while (w * w > nBits) --w;
    return std::min(w, kMaxWindow);
}

}  // namespace

struct CTemplateCodec::Bits {
    int w = 0;
    int nw = 0;
    std::vector<uint64_t> rows;  // w rows of nw words
    const uint64_t* Row(int y) const { return &rows[static_cast<size_t>(y) * nw]; }
};

CTemplateCodec::CTemplateCodec(int nSize)
    : m_nSize(std::clamp(nSize, TEMPLATE_MIN_SIZE, TEMPLATE_MAX_SIZE)), m_nWindow(WindowFor(m_nSize))
{
}

uint16_t CTemplateCodec::Crc16(const uint8_t* pby, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(pby[i] << 8);
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

void CTemplateCodec::Seal(Template* pt) const
{
    Template& t = *pt;
    t[0] = 'Q';
    t[1] = 'V';
    t[2] = 'T';
    t[3] = 1;
    t[4] = static_cast<uint8_t>(m_nSize);
    t[5] = static_cast<uint8_t>(m_nSize >> 8);
    t[6] = static_cast<uint8_t>(m_nWindow);
    const uint16_t crc = Crc16(t.data(), static_cast<size_t>(m_nSize - 2));
    t[static_cast<size_t>(m_nSize - 2)] = static_cast<uint8_t>(crc);
    t[static_cast<size_t>(m_nSize - 1)] = static_cast<uint8_t>(crc >> 8);
}

bool CTemplateCodec::IsValid(const uint8_t* pby, size_t n) const
{
    if (!pby || n != static_cast<size_t>(m_nSize)) return false;
    if (pby[0] != 'Q' || pby[1] != 'V' || pby[2] != 'T' || pby[3] != 1) return false;
    if ((pby[4] | (pby[5] << 8)) != m_nSize || pby[6] != m_nWindow) return false;
    if (pby[7] == 0) return false;
    const uint16_t crc = Crc16(pby, n - 2);
    return (pby[n - 2] | (pby[n - 1] << 8)) == crc;
}

bool CTemplateCodec::Extract(const GreyImage& img, Template* pOut) const
{
    const int w = img.nWidth, h = img.nHeight, W = m_nWindow;
    if (w < W || h < W || img.pixels.size() < static_cast<size_t>(w) * h) return false;
    const uint8_t* px = img.pixels.data();

    // Where the print is: blocks whose grey levels vary like ridges do.
    const int bw = w / kBlock, bh = h / kBlock;
    if (bw < 1 || bh < 1) return false;
    std::vector<uint8_t> fg(static_cast<size_t>(bw) * bh, 0);
    std::vector<int> blockStd(static_cast<size_t>(bw) * bh, 0);
    double sx = 0, sy = 0;
    int nFg = 0;
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            long sum = 0, sum2 = 0;
            for (int y = by * kBlock; y < (by + 1) * kBlock; ++y)
                for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
                    const int v = px[static_cast<size_t>(y) * w + x];
                    sum += v;
                    sum2 += v * v;
                }
            const double n = kBlock * kBlock, mean = sum / n;
            const int sd = static_cast<int>(std::sqrt(std::max(0.0, sum2 / n - mean * mean)));
            blockStd[static_cast<size_t>(by) * bw + bx] = sd;
            if (sd >= kForegroundStd) {
                fg[static_cast<size_t>(by) * bw + bx] = 1;
                sx += bx * kBlock + kBlock / 2.0;
                sy += by * kBlock + kBlock / 2.0;
                ++nFg;
            }
        }
    }
    if (nFg < 16) return false;
    const int x0 = std::clamp(static_cast<int>(std::lround(sx / nFg)) - W / 2, 0, w - W);
    const int y0 = std::clamp(static_cast<int>(std::lround(sy / nFg)) - W / 2, 0, h - W);

    // Smooth away sensor noise, then compare with the mean over about one ridge
    // period: the ridge map no longer depends on pressure or exposure.
    const int x0s = std::max(0, x0 - 6), y0s = std::max(0, y0 - 6);
    const int x1s = std::min(w, x0 + W + 6), y1s = std::min(h, y0 + W + 6);
    const int rw = x1s - x0s, rh = y1s - y0s;
    std::vector<int> sm(static_cast<size_t>(rw) * rh);
    for (int y = 0; y < rh; ++y)
        for (int x = 0; x < rw; ++x) {
            int sum = 0, n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = y0s + y + dy, xx = x0s + x + dx;
                    if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
                    sum += px[static_cast<size_t>(yy) * w + xx];
                    ++n;
                }
            sm[static_cast<size_t>(y) * rw + x] = sum * 9 / n;
        }
    std::vector<long> integ(static_cast<size_t>(rw + 1) * (rh + 1), 0);
    for (int y = 0; y < rh; ++y)
        for (int x = 0; x < rw; ++x)
            integ[static_cast<size_t>(y + 1) * (rw + 1) + x + 1] = sm[static_cast<size_t>(y) * rw + x] +
                                                                  integ[static_cast<size_t>(y) * (rw + 1) + x + 1] +
                                                                  integ[static_cast<size_t>(y + 1) * (rw + 1) + x] -
                                                                  integ[static_cast<size_t>(y) * (rw + 1) + x];

    Template t(static_cast<size_t>(m_nSize), 0);
    int nOnes = 0, nInPrint = 0;
    long lStdSum = 0;
    for (int y = 0; y < W; ++y) {
        for (int x = 0; x < W; ++x) {
            const int ry = y0 + y - y0s, rx = x0 + x - x0s;
            const int ya = std::max(0, ry - 4), yb = std::min(rh, ry + 5);
            const int xa = std::max(0, rx - 4), xb = std::min(rw, rx + 5);
            const long area = static_cast<long>(yb - ya) * (xb - xa);
            const long sum = integ[static_cast<size_t>(yb) * (rw + 1) + xb] - integ[static_cast<size_t>(ya) * (rw + 1) + xb] -
                             integ[static_cast<size_t>(yb) * (rw + 1) + xa] + integ[static_cast<size_t>(ya) * (rw + 1) + xa];
            if (static_cast<long>(sm[static_cast<size_t>(ry) * rw + rx]) * area < sum) {
                const int k = y * W + x;
                t[static_cast<size_t>(kHeader + k / 8)] |= static_cast<uint8_t>(1u << (k % 8));
                ++nOnes;
            }
            const int bx = std::min(bw - 1, (x0 + x) / kBlock), by = std::min(bh - 1, (y0 + y) / kBlock);
            nInPrint += fg[static_cast<size_t>(by) * bw + bx];
            lStdSum += blockStd[static_cast<size_t>(by) * bw + bx];
        }
    }
    const int nArea = W * W;
    // Most of the window must show ridges, and ridges and valleys in fair shares.
    if (nInPrint * 4 < nArea * 3) return false;
    if (nOnes * 4 < nArea || nOnes * 4 > nArea * 3) return false;
    t[7] = 1;
    t[8] = static_cast<uint8_t>(std::min<long>(100, lStdSum / nArea));
    Seal(&t);
    *pOut = std::move(t);
    return true;
}

CTemplateCodec::Bits CTemplateCodec::Unpack(const Template& t) const
{
    Bits b;
    b.w = m_nWindow;
    b.nw = (b.w + 63) / 64;
    b.rows.assign(static_cast<size_t>(b.w) * b.nw, 0);
    for (int y = 0; y < b.w; ++y)
        for (int x = 0; x < b.w; ++x) {
            const int k = y * b.w + x;
            if (t[static_cast<size_t>(kHeader + k / 8)] & (1u << (k % 8)))
                b.rows[static_cast<size_t>(y) * b.nw + x / 64] |= 1ull << (x % 64);
        }
    return b;
}

int CTemplateCodec::BestShift(const Bits& a, const Bits& b, int* pnDx, int* pnDy) const
{
    // Every shift: one pixel off the best, ridges nine pixels apart already
    // agree little better than another finger's.
    const int W = a.w, nw = a.nw;
    double dBest = 0;
    *pnDx = *pnDy = 0;
    std::vector<uint64_t> shifted(static_cast<size_t>(W) * nw);
    for (int dx = -kSearch; dx <= kSearch; ++dx) {
        // b moved by dx: bit x of a row is bit x - dx of b's.
        for (int y = 0; y < W; ++y) {
            const uint64_t* in = b.Row(y);
            uint64_t* out = &shifted[static_cast<size_t>(y) * nw];
            for (int k = 0; k < nw; ++k) {
                if (dx >= 0) {
                    out[k] = in[k] << dx;
                    if (dx && k > 0) out[k] |= in[k - 1] >> (64 - dx);
                } else {
                    out[k] = in[k] >> -dx;
                    if (k + 1 < nw) out[k] |= in[k + 1] << (64 + dx);
                }
            }
        }
        const int xa = std::max(0, dx), xb = std::min(W, W + dx);
        uint64_t mask[2] = {0, 0};
        for (int x = xa; x < xb; ++x) mask[x / 64] |= 1ull << (x % 64);
        for (int dy = -kSearch; dy <= kSearch; ++dy) {
            const int ya = std::max(0, dy), yb = std::min(W, W + dy);
            long lDiff = 0;
            for (int y = ya; y < yb; ++y) {
                const uint64_t* ra = a.Row(y);
                const uint64_t* rb = &shifted[static_cast<size_t>(y - dy) * nw];
                for (int k = 0; k < nw; ++k) lDiff += __builtin_popcountll((ra[k] ^ rb[k]) & mask[k]);
            }
            const long lCount = static_cast<long>(yb - ya) * (xb - xa);
            const double dAgree = 1.0 - static_cast<double>(lDiff) / static_cast<double>(lCount);
            if (dAgree > dBest) {
                dBest = dAgree;
                *pnDx = dx;
                *pnDy = dy;
            }
        }
    }
    // Chance agreement is one half; map one half .. all to 0 .. 100.
    return std::clamp(static_cast<int>(std::lround((dBest - 0.5) * 200)), 0, 100);
}

int CTemplateCodec::Score(const Template& a, const Template& b) const
{
    if (a.size() != static_cast<size_t>(m_nSize) || b.size() != static_cast<size_t>(m_nSize)) return 0;
    int dx, dy;
    return BestShift(Unpack(a), Unpack(b), &dx, &dy);
}

bool CTemplateCodec::Merge(const std::vector<const Template*>& parts, int nMinScore, Template* pOut) const
{
    if (parts.empty()) return false;
    for (const Template* p : parts)
        if (!p || p->size() != static_cast<size_t>(m_nSize)) return false;
    const int W = m_nWindow;
    const Bits base = Unpack(*parts[0]);
    std::vector<int> votes(static_cast<size_t>(W) * W, 0), voters(static_cast<size_t>(W) * W, 0);
    int nPresses = 0, nQuality = 0;
    for (const Template* p : parts) {
        const Bits b = Unpack(*p);
        int dx = 0, dy = 0;
        if (p != parts[0] && BestShift(base, b, &dx, &dy) < nMinScore) return false;
        for (int y = 0; y < W; ++y)
            for (int x = 0; x < W; ++x) {
                const int xs = x - dx, ys = y - dy;
                if (xs < 0 || xs >= W || ys < 0 || ys >= W) continue;
                const size_t k = static_cast<size_t>(y) * W + x;
                ++voters[k];
                votes[k] += (b.Row(ys)[xs / 64] >> (xs % 64)) & 1;
            }
        nPresses += (*p)[7];
        nQuality = std::max<int>(nQuality, (*p)[8]);
    }
    Template t(static_cast<size_t>(m_nSize), 0);
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t k = static_cast<size_t>(y) * W + x;
            // A tie keeps the first press's bit.
            const bool bOne = 2 * votes[k] == voters[k] ? ((base.Row(y)[x / 64] >> (x % 64)) & 1) != 0
                                                        : 2 * votes[k] > voters[k];
            if (bOne) t[static_cast<size_t>(kHeader) + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        }
    t[7] = static_cast<uint8_t>(std::min(nPresses, 255));
    t[8] = static_cast<uint8_t>(nQuality);
    Seal(&t);
    *pOut = std::move(t);
    return true;
}

int ScoreThreshold(int nSecurityLevel)
{
    // The same finger scores in the high nineties, another one below 60.
    return 62 + 3 * std::clamp(nSecurityLevel, 1, 10);
}
