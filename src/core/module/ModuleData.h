// What the module stores and sends in its own forms: the serial number's
// bytes, the clock and the quarter-size image.
#pragma once

#include <cstdint>
#include <string>

#include "module/Limits.h"

namespace ops {

// The module keeps 16 bytes of serial number: a longer one would be cut.
bool SerialNumberFits(const std::string& strText);
// The serial number's 8-bit form, cut to 16 bytes at a character boundary.
void EncodeModuleSN(const std::string& strText, uint8_t abySN[MODULE_SN_CHARS + 1]);
// The 8-bit form back to text (up to the first zero byte); bad bytes become U+FFFD.
std::string DecodeModuleSN(const uint8_t* pbySN, int nLen);
// The module's clock. Its record carries the year in 16 bits; the module may
// still refuse a year its own clock cannot count to.
struct DateTime {
    int nYear = 2000, nMonth = 1, nDay = 1, nHour = 0, nMinute = 0, nSecond = 0;
};
// A real date and time whose year the clock record can carry.
bool ClockFits(const DateTime& dt);

// Doubles a w x h quarter image into pbyDest (2w x 2h, each pixel a 2 x 2
// block); false, with nothing written, when that would exceed nCapacity.
bool EnlargeQuarterImage(const uint8_t* pbySrc, int nWidth, int nHeight, uint8_t* pbyDest, int nCapacity);

// A raw w x h image cut to its central RAW_DISPLAY_WIDTH x RAW_DISPLAY_HEIGHT,
// or padded with white on the right and below, into pbyDest.
void FitRawImage(const uint8_t* pbySrc, int nWidth, int nHeight, uint8_t* pbyDest);

}  // namespace ops
