// The serial number's bytes on the module, and the quarter image made whole.
#include "module/ModuleData.h"

#include <algorithm>
#include <cstring>

namespace ops {

namespace {

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that
// cannot start one.
int SequenceLength(uint8_t by)
{
    if (by < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    // Continuation bytes, 0x80 to 0xBF, fall through to 0 as well.
    if (by >= 0xC2 && by <= 0xDF) return 2;
    if (by >= 0xE0 && by <= 0xEF) return 3;
    // Leads from 0xF5 up could only give values past U+10FFFF.
    if (by >= 0xF0 && by <= 0xF4) return 4;
    return 0;
}

// Length of a well-formed UTF-8 character at p (n bytes left), 0 if malformed.
int ValidCharLength(const uint8_t* p, size_t n)
{
    // Reads p[0] before looking at n, so n must be at least 1; both callers loop only while i < n.
    const int nLen = SequenceLength(p[0]);
    // A sequence cut off by the end of the buffer counts as malformed, which also keeps the loop
    // below from reading past n.
    if (nLen == 0 || static_cast<size_t>(nLen) > n) return 0;
    for (int k = 1; k < nLen; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and values past U+10FFFF.
    if (nLen == 3 && p[0] == 0xE0 && p[1] < 0xA0) return 0;
    if (nLen == 3 && p[0] == 0xED && p[1] >= 0xA0) return 0;
    if (nLen == 4 && p[0] == 0xF0 && p[1] < 0x90) return 0;
    if (nLen == 4 && p[0] == 0xF4 && p[1] >= 0x90) return 0;
    return nLen;
}

}  // namespace

// Counts bytes, not characters: six three-byte characters take 18 bytes and do not fit in 16.
bool SerialNumberFits(const std::string& strText) { return strText.size() <= MODULE_SN_CHARS; }

bool ClockFits(const DateTime& dt)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays below.
    if (dt.nYear < 0 || dt.nYear > 0xFFFF || dt.nMonth < 1 || dt.nMonth > 12) return false;
    // 2000 is a leap year and 1900 is not, so 29 February passes only for the first.
    const bool bLeap = (dt.nYear % 4 == 0 && dt.nYear % 100 != 0) || dt.nYear % 400 == 0;
    const int nDays = dt.nMonth == 2 && bLeap ? 29 : kDays[dt.nMonth - 1];
    return dt.nDay >= 1 && dt.nDay <= nDays && dt.nHour >= 0 && dt.nHour <= 23 && dt.nMinute >= 0 &&
           dt.nMinute <= 59 && dt.nSecond >= 0 && dt.nSecond <= 59;
}

void EncodeModuleSN(const std::string& strText, uint8_t abySN[MODULE_SN_CHARS + 1])
{
    // Zeroing the whole buffer, one byte longer than the text can be, leaves the terminator that
    // DecodeModuleSN stops at.
    std::memset(abySN, 0, MODULE_SN_CHARS + 1);
    const auto* p = reinterpret_cast<const uint8_t*>(strText.data());
    const size_t n = strText.size();
    size_t nOut = 0;
    // Stops at the first character that does not fit and tries no later, shorter one. After 15
    // ASCII bytes a two-byte character would need 17, so the result stays 15 bytes long.
    for (size_t i = 0; i < n;) {
        int nLen = ValidCharLength(p + i, n - i);
        if (nLen == 0) nLen = 1;  // a stray byte is one character of its own
        // Whole characters only: a cut one would garble the number on the module.
        if (nOut + static_cast<size_t>(nLen) > MODULE_SN_CHARS) break;
        std::memcpy(abySN + nOut, p + i, static_cast<size_t>(nLen));
        nOut += static_cast<size_t>(nLen);
        i += static_cast<size_t>(nLen);
    }
}

std::string DecodeModuleSN(const uint8_t* pbySN, int nLen)
{
    std::string s;
    size_t n = 0;
    while (static_cast<int>(n) < nLen && pbySN[n]) ++n;
    for (size_t i = 0; i < n;) {
        const int nChar = ValidCharLength(pbySN + i, n - i);
        if (nChar == 0) {
            // One replacement for each bad byte: moving on by a single byte lets a good character
            // right after it still be read.
            s += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            s.append(reinterpret_cast<const char*>(pbySN + i), static_cast<size_t>(nChar));
            i += static_cast<size_t>(nChar);
        }
    }
    return s;
}

bool EnlargeQuarterImage(const uint8_t* pbySrc, int nWidth, int nHeight, uint8_t* pbyDest,
                         int nCapacity)
{
    if (nWidth < 0 || nHeight < 0) return false;
    // Worked out in 64 bits, so doubling a large width cannot wrap before the capacity check.
    const long long nNewWidth = 2LL * nWidth, nNewHeight = 2LL * nHeight;
    if (nNewWidth * nNewHeight > nCapacity) return false;
    for (int y = 0; y < nHeight; ++y) {
        uint8_t* pbyRow = pbyDest + static_cast<size_t>(2 * y) * static_cast<size_t>(nNewWidth);
        const uint8_t* pbyIn = pbySrc + static_cast<size_t>(y) * static_cast<size_t>(nWidth);
        for (int x = 0; x < nWidth; ++x) pbyRow[2 * x] = pbyRow[2 * x + 1] = pbyIn[x];
        // The finished row is copied to the one below it, which makes each source pixel two rows
        // high.
        std::memcpy(pbyRow + nNewWidth, pbyRow, static_cast<size_t>(nNewWidth));
    }
    return true;
}

void FitRawImage(const uint8_t* pbySrc, int nWidth, int nHeight, uint8_t* pbyDest)
{
    // An image 5 columns wider than the display loses 2 on the left and 3 on the right; a narrower
    // one starts at column 0.
    const int nLeft = nWidth >= RAW_DISPLAY_WIDTH ? (nWidth - RAW_DISPLAY_WIDTH) / 2 : 0;
    const int nCols = std::min(nWidth, RAW_DISPLAY_WIDTH);
    const int nTop = nHeight >= RAW_DISPLAY_HEIGHT ? (nHeight - RAW_DISPLAY_HEIGHT) / 2 : 0;
    const int nRows = std::min(nHeight, RAW_DISPLAY_HEIGHT);
    // White goes in first, so whatever the row copies leave uncovered is the padding, and an empty
    // image gives an all-white result.
    std::memset(pbyDest, 255, static_cast<size_t>(RAW_DISPLAY_WIDTH) * RAW_DISPLAY_HEIGHT);
    if (nWidth <= 0 || nHeight <= 0) return;
    for (int r = 0; r < nRows; ++r)
        std::memcpy(pbyDest + static_cast<size_t>(r) * RAW_DISPLAY_WIDTH,
                    pbySrc + static_cast<size_t>(r + nTop) * static_cast<size_t>(nWidth) + nLeft,
                    static_cast<size_t>(nCols));
}

}  // namespace ops
