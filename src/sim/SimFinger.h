// Virtual fingers: fingerprint-like grey images, one stable ridge pattern per
// finger number, a little different at every press.
#pragma once

#include <cstdint>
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
    // Builds the finger's ridge pattern ahead of its first press.
    static void Prepare(int nFinger) { MasterOf(nFinger); }

    // Half width and half height, each pixel the mean of a 2 x 2 block.
    static GreyImage Quarter(const GreyImage& full);

private:
    struct Master;
    // Ridge patterns cost tens of milliseconds to build, a press well under
    // one; a finger's pattern depends on its number alone, so every module
    // of the process shares them.
    static std::shared_ptr<const Master> MasterOf(int nFinger);
};
