// Templates of the virtual module: made from pixels alone, so a press, an
// image sent by the host and the same image after a trip through a BMP file
// all give templates of the same finger that match.
//
// A template is the ridge map (1 bit a pixel: darker than its surroundings)
// of a square window around the centre of the print. Matching slides one map
// over the other by a few pixels and counts the agreeing bits; a different
// finger agrees on about half of them, the same finger on nearly all.
//
// Layout, all templates of one module being of one size S:
//   0   4  magic "QVT" and format 1
//   4   2  S
//   6   1  window side W
//   7   1  presses merged into it
//   8   1  quality 0..100
//   9   3  zero
//   12     W x W bits, row by row, low bit first; zero up to S - 2
//   S-2 2  CRC-16 (CCITT) of bytes 0 .. S-3
#pragma once

#include <cstdint>
#include <vector>

#include "SimFinger.h"

// Smaller windows let two different fingers line up by chance.
constexpr int TEMPLATE_MIN_SIZE = 384;
constexpr int TEMPLATE_MAX_SIZE = 2048;  // the host's template buffer
constexpr int TEMPLATE_DEFAULT_SIZE = 498;

using Template = std::vector<uint8_t>;

class CTemplateCodec {
public:
    explicit CTemplateCodec(int nSize);

    int Size() const { return m_nSize; }
    int Window() const { return m_nWindow; }

    // False when the image holds no usable print (blank, too small, off-centre).
    bool Extract(const GreyImage& img, Template* pOut) const;
    // Magic, size, window and checksum as this module writes them.
    bool IsValid(const uint8_t* pby, size_t n) const;
    // Best agreement over small shifts, 0..100.
    int Score(const Template& a, const Template& b) const;
    // Aligns every part on the first and takes the majority of each bit; false
    // when a part does not match the first at nMinScore.
    bool Merge(const std::vector<const Template*>& parts, int nMinScore, Template* pOut) const;

    static uint16_t Crc16(const uint8_t* pby, size_t n);

private:
    struct Bits;
    Bits Unpack(const Template& t) const;
    int BestShift(const Bits& a, const Bits& b, int* pnDx, int* pnDy) const;
    void Seal(Template* pt) const;

    int m_nSize;
    int m_nWindow;
};

// Score a match needs at a security level (1 lax .. 10 strict).
int ScoreThreshold(int nSecurityLevel);
