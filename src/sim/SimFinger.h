// Virtual fingers: fingerprint-like grey images, one stable ridge pattern per
// finger number, a little different at every press.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

constexpr int SENSOR_WIDTH = 256;
constexpr int SENSOR_HEIGHT = 360;

struct GreyImage {
    int nWidth = 0;
    int nHeight = 0;
    std::vector<uint8_t> pixels;  // rows top to bottom, no padding
};

class CFingerGenerator {
public:
    CFingerGenerator();
    ~CFingerGenerator();

    // One press of finger nFinger (1 and up); nPressSeed picks the press-to-press
    // variation (shift, pressure, noise).
    GreyImage Press(int nFinger, uint64_t nPressSeed);

    // Half width and half height, each pixel the mean of a 2 x 2 block.
    static GreyImage Quarter(const GreyImage& full);

private:
    struct Master;
    const Master& MasterOf(int nFinger);

    // Ridge patterns cost tens of milliseconds to build, a press well under one.
    std::map<int, std::unique_ptr<Master>> m_masters;
};
