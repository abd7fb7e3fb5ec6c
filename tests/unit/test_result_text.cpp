/*
 * Compares what ResultText returns with the exact wording expected for a list of codes, in a
 * single pass over one table. The rows cover codes that have their own text, codes that are
 * reported by number, and codes wider than one byte.
 */
#include <gtest/gtest.h>

#include "protocol/ResultText.h"

namespace {

struct Case {
    int nCode;
    const char* pszText;
};

TEST(ResultText, TableAndFallback)
{
    // 0x133 is 307: its low byte 0x33 has no text, so the whole number is printed. 0x110 has the
    // low byte 0x10 and reads the same as 0x10. Trailing spaces are part of the expected text.
    const Case kCases[] = {
        {0x00, "Succcess"},
        {0x10, "Verify NG"},
        {0x11, "Identify NG"},
        {0x12, "This Template is Already Empty"},
        {0x13, "Template of this ID Already Exist"},
        {0x14, "All Templates are Empty"},
        {0x15, "Empty Template no Exist"},
        {0x16, "Broken Template no Exist"},
        {0x17, "Invalid Template Data"},
        {0x18, "Duplicated ID : "},
        {0x19, "Bad Quality Image"},
        {0x1A, "Merge failed"},
        {0x1B, "Device not authorized."},
        {0x1C, "Memory Error "},
        {0x1D, "Invalid Template No"},
        {0x22, "Invalid Parameter"},
        {0x25, "Generation Count is invalid"},
        {0x26, "Ram Buffer ID is invalid."},
        {0x27, "Invalid Operation Mode!"},
        {0x28, "Finger is not detected."},
        {0x30, "Finger rolled too much"},
        {0x31, "Press other side of finger"},
        {0x32, "Template Information Leak"},
        // host codes and gaps fall back to the number
        {2, "Fail, error code=2"},
        {3, "Fail, error code=3"},
        {1, "Fail, error code=1"},
        {15, "Fail, error code=15"},
        {0x1E, "Fail, error code=30"},
        {0x23, "Fail, error code=35"},
        {0x29, "Fail, error code=41"},
        {0x33, "Fail, error code=51"},
        // only the low byte selects the text, the whole code is printed
        {0x110, "Verify NG"},
        {0x100, "Succcess"},
        {0x133, "Fail, error code=307"},
        {0x1FF, "Fail, error code=511"},
        {-1, "Fail, error code=-1"},
    };
    // The failure message prints the code in decimal, so the row 0x1E shows up as code 30.
    for (const auto& c : kCases) EXPECT_EQ(ResultText(c.nCode), c.pszText) << "code " << c.nCode;
}

}  // namespace
