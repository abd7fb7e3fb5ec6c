#include "SimFinger.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Room around the sensor so that a shifted press still finds ridges.
constexpr int kMargin = 12;
constexpr int kMaxShift = 5;
constexpr size_t kMaxCachedFingers = 64;

uint64_t SplitMix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Uniform(uint64_t& s, double lo, double hi)
{
    return lo + (hi - lo) * static_cast<double>(SplitMix(s) >> 11) / 9007199254740992.0;
}

// Within 1e-4 rad; the ridge field needs millions of these per finger.
double FastAtan2(double y, double x)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double mx = std::max(ax, ay);
    if (mx == 0) return 0;
    const double a = std::min(ax, ay) / mx, q = a * a;
    double r = ((-0.0464964749 * q + 0.15931422) * q - 0.327622764) * q * a + a;
    if (ay > ax) r = kPi / 2 - r;
    if (x < 0) r = kPi - r;
    return y < 0 ? -r : r;
}

double SmoothStep(double e0, double e1, double x)
{
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

}  // namespace

// The finger itself: its ridge field on a canvas a little larger than the
// sensor, and the outline of its print.
struct CFingerGenerator::Master {
    int nWidth = SENSOR_WIDTH + 2 * kMargin;
    int nHeight = SENSOR_HEIGHT + 2 * kMargin;
    std::vector<int8_t> ridge;  // 127 cos(phase): -127 on a ridge's crest
    double dMaskX = 0, dMaskY = 0, dMaskA = 0, dMaskB = 0;
};

CFingerGenerator::CFingerGenerator() = default;
CFingerGenerator::~CFingerGenerator() = default;

std::shared_ptr<const CFingerGenerator::Master> CFingerGenerator::MasterOf(int nFinger)
{
    static std::mutex s_mutex;
    static std::map<int, std::shared_ptr<const Master>> s_masters;
    const std::lock_guard<std::mutex> lock(s_mutex);
    auto it = s_masters.find(nFinger);
    if (it != s_masters.end()) return it->second;
    if (s_masters.size() >= kMaxCachedFingers) s_masters.clear();

    uint64_t s = 0x51F15EEDull * static_cast<uint64_t>(nFinger) + 0x1234567ull;
    auto m = std::make_unique<Master>();

    // A core with concentric ridges stretched along a short segment (whorls
    // for short ones, loops for long ones), blending into arches towards the
    // crease, bent by a slow warp; spiral phase singularities add the ridge
    // endings and bifurcations that make two fingers tell apart.
    const double cx = Uniform(s, 105, 151), cy = Uniform(s, 130, 190);
    const double dFreq = 1.0 / Uniform(s, 8.2, 10.2);
    const double dAniso = Uniform(s, 0.8, 1.25);
    const double dSegLen = Uniform(s, 0, 45);
    const double dSegAngle = Uniform(s, 0.35 * kPi, 0.65 * kPi);
    const double ux = std::cos(dSegAngle), uy = std::sin(dSegAngle);
    const double dArchStart = Uniform(s, 55, 90), dArchEnd = dArchStart + Uniform(s, 60, 100);
    const double dBow = Uniform(s, -0.0015, 0.003);
    const double aw1 = Uniform(s, 2, 6), aw2 = Uniform(s, 2, 6);
    const double lw1 = Uniform(s, 90, 170), lw2 = Uniform(s, 90, 170);
    const double pw1 = Uniform(s, 0, 2 * kPi), pw2 = Uniform(s, 0, 2 * kPi);
    const double dPhase0 = Uniform(s, 0, 2 * kPi);

    struct Spiral { double x, y, p; };
    std::vector<Spiral> spirals(static_cast<size_t>(Uniform(s, 26, 40)));
    for (auto& sp : spirals) {
        sp.x = Uniform(s, 25, SENSOR_WIDTH - 25);
        sp.y = Uniform(s, 30, SENSOR_HEIGHT - 30);
        sp.p = (SplitMix(s) & 1) ? 1.0 : -1.0;
    }

    m->dMaskX = Uniform(s, 122, 134);
    m->dMaskY = Uniform(s, 172, 190);
    m->dMaskA = Uniform(s, 100, 116);
    m->dMaskB = Uniform(s, 150, 168);

    // Only what the largest, most shifted print can show is worth computing.
    const double dReachA = m->dMaskA * 1.03 + kMaxShift + 2, dReachB = m->dMaskB * 1.03 + kMaxShift + 2;
    m->ridge.assign(static_cast<size_t>(m->nWidth) * m->nHeight, 0);
    for (int j = 0; j < m->nHeight; ++j) {
        const double y = j - kMargin;
        const double ry = (y - m->dMaskY) / dReachB;
        if (ry * ry >= 1) continue;
        const double dHalf = dReachA * std::sqrt(1 - ry * ry);
        const int i0 = std::max(0, static_cast<int>(m->dMaskX - dHalf) + kMargin);
        const int i1 = std::min(m->nWidth - 1, static_cast<int>(m->dMaskX + dHalf) + kMargin + 1);
        for (int i = i0; i <= i1; ++i) {
            const double x = i - kMargin;
            const double xw = x + aw1 * std::sin(2 * kPi * y / lw1 + pw1);
            const double yw = y + aw2 * std::sin(2 * kPi * x / lw2 + pw2);
            const double dx = xw - cx, dy = yw - cy;
            double t = dSegLen > 0 ? (dx * ux + dy * uy) / dSegLen : 0;
            t = std::clamp(t, 0.0, 1.0);
            const double ex = dx - t * dSegLen * ux, ey = (dy - t * dSegLen * uy) * dAniso;
            const double dWhorl = std::sqrt(ex * ex + ey * ey);
            const double dArch = dAniso * (dy - dSegLen * std::max(uy, 0.0)) + dBow * dx * dx;
            const double w = SmoothStep(dArchStart, dArchEnd, dy);
            double phase = dPhase0 + 2 * kPi * dFreq * ((1 - w) * dWhorl + w * dArch);
            for (const auto& sp : spirals) phase += sp.p * FastAtan2(y - sp.y, x - sp.x);
            m->ridge[static_cast<size_t>(j) * m->nWidth + i] =
                static_cast<int8_t>(std::lround(127 * std::cos(phase)));
        }
    }
    std::shared_ptr<const Master> shared = std::move(m);
    s_masters.emplace(nFinger, shared);
    return shared;
}

GreyImage CFingerGenerator::Press(int nFinger, uint64_t nPressSeed)
{
    const std::shared_ptr<const Master> pMaster = MasterOf(nFinger);
    const Master& m = *pMaster;
    uint64_t s = nPressSeed ^ 0xA5A5F00Dull;
    const int sx = static_cast<int>(SplitMix(s) % (2 * kMaxShift + 1)) - kMaxShift;
    const int sy = static_cast<int>(SplitMix(s) % (2 * kMaxShift + 1)) - kMaxShift;
    const double dContrast = Uniform(s, 0.85, 1.05);
    const double dLevel = Uniform(s, -10, 10);
    const double dScale = Uniform(s, 0.97, 1.03);
    const double dBackground = Uniform(s, 226, 238);

    GreyImage img;
    img.nWidth = SENSOR_WIDTH;
    img.nHeight = SENSOR_HEIGHT;
    img.pixels.resize(static_cast<size_t>(SENSOR_WIDTH) * SENSOR_HEIGHT);

    const double mx = m.dMaskX + sx, my = m.dMaskY + sy;
    const double ia = 1.0 / (m.dMaskA * dScale), ib = 1.0 / (m.dMaskB * dScale);
    uint64_t noise = SplitMix(s) | 1;
    for (int y = 0; y < SENSOR_HEIGHT; ++y) {
        const int8_t* row = &m.ridge[static_cast<size_t>(y - sy + kMargin) * m.nWidth + kMargin - sx];
        const double ny = (y - my) * ib;
        for (int x = 0; x < SENSOR_WIDTH; ++x) {
            const double nx = (x - mx) * ia;
            // Soft edge: the print fades out over a few pixels.
            const double dInside = std::clamp((1.0 - (nx * nx + ny * ny)) * 14.0, 0.0, 1.0);
            const double dFinger = 140 + dLevel + dContrast * 95.0 * row[x] / 127.0;
            noise ^= noise << 13;
            noise ^= noise >> 7;
            noise ^= noise << 17;
            const double dNoise = static_cast<double>((noise & 0xFF) + ((noise >> 8) & 0xFF)) / 255.0 * 12.0 - 12.0;
            const double v = dBackground * (1 - dInside) + dFinger * dInside + dNoise;
            img.pixels[static_cast<size_t>(y) * SENSOR_WIDTH + x] =
                static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    return img;
}

GreyImage CFingerGenerator::Quarter(const GreyImage& full)
{
    GreyImage q;
    q.nWidth = full.nWidth / 2;
    q.nHeight = full.nHeight / 2;
    q.pixels.resize(static_cast<size_t>(q.nWidth) * q.nHeight);
    for (int y = 0; y < q.nHeight; ++y) {
        const uint8_t* r0 = &full.pixels[static_cast<size_t>(2 * y) * full.nWidth];
        const uint8_t* r1 = r0 + full.nWidth;
        for (int x = 0; x < q.nWidth; ++x) {
            const int sum = r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1];
            q.pixels[static_cast<size_t>(y) * q.nWidth + x] = static_cast<uint8_t>((sum + 2) / 4);
        }
    }
    return q;
}
