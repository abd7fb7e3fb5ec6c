// What a progress bar may claim: the share done by wire bytes, the payload
// rate measured since the transfer's first report, and the time left as the
// link needs it for the rest (10 bits a byte), unknown without a baud rate.
#include <gtest/gtest.h>

#include "module/TransferProgress.h"

namespace {

TEST(FlowProgress, EstimateFromWireTimeAndMeasuredRate)
{
    const struct {
        const char* pszCase;
        long long nDone, nWireDone, nWireLeft;
        unsigned nBaud;
        long long nDoneAtFirst;
        double dSeconds;
        int nPercent;
        double dRate, dSecondsLeft;
    } cases[] = {
        // The first chunk of a 256 x 360 upload at 115,200 baud: the time left is known at once.
        {"first report", 496, 510, 94254, 115200, 496, 0.0, 0, -1, 8.18177},
        {"halfway", 1000, 500, 500, 9600, 200, 2.0, 50, 400, 0.520833},
        {"nothing moved since the first report", 300, 600, 400, 9600, 300, 1.5, 60, -1, 0.416667},
        {"USB: no baud rate, no time left", 4000, 100, 300, 0, 0, 0.5, 25, 8000, -1},
        {"all done", 92160, 94764, 0, 57600, 496, 16.0, 100, 5729, 0},
        {"empty transfer", 0, 0, 0, 9600, 0, 0.0, 0, -1, 0},
    };
    for (const auto& c : cases) {
        FlowProgress p;
        p.nDone = c.nDone;
        p.nWireDone = c.nWireDone;
        p.nWireLeft = c.nWireLeft;
        p.nBaud = c.nBaud;
        const ProgressFigures f = EstimateProgress(p, c.nDoneAtFirst, c.dSeconds);
        EXPECT_EQ(f.nPercent, c.nPercent) << c.pszCase;
        EXPECT_NEAR(f.dRate, c.dRate, 0.5) << c.pszCase;
        EXPECT_NEAR(f.dSecondsLeft, c.dSecondsLeft, 1e-4) << c.pszCase;
    }
}

TEST(FlowProgress, WireBytesCountFramingAndAnswers)
{
    const struct {
        const char* pszCase;
        long long nBytes, nWire;
    } cases[] = {
        // 186 chunks; from the module each adds header, result, index and checksum
        {"image from the module", ImageWireBytes(92160, false), 92160 + 186 * 14},
        // to the module each chunk has its index and a 26-byte answer
        {"image to the module", ImageWireBytes(92160, true), 92160 + 186 * 38},
        {"one byte of image", ImageWireBytes(1, false), 15},
        {"no image", ImageWireBytes(0, true), 0},
        {"firmware, whole chunks", FirmwareWireBytes(1024), 1024 + 2 * 36},
        {"firmware, a short last chunk", FirmwareWireBytes(1025), 1025 + 3 * 36},
        {"template from the module", TemplateWireBytes(498, false), 52 + 498 + 12},
        {"template to the module", TemplateWireBytes(498, true), 52 + 498 + 12 + 26},
        {"chunked template from the module", TemplateWireBytes(1500, false), 52 + 1500 + 4 * 12},
        {"chunked template to the module", TemplateWireBytes(1500, true), 52 + 1500 + 4 * (14 + 26)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.nBytes, c.nWire) << c.pszCase;
}

TEST(FlowProgress, RatesAndDurationsAsTheBarShowsThem)
{
    const struct {
        double d;
        const char* pszRate;
        const char* pszDuration;
    } cases[] = {
        {0, "0 B/s", "0:00"},
        {0.2, "0 B/s", "0:01"},  // a fraction of a second left is still a second
        {59.5, "60 B/s", "1:00"},
        {812, "812 B/s", "13:32"},
        {3725, "3.7 kB/s", "1:02:05"},
        {11520, "11.5 kB/s", "3:12:00"},
        {1.2e6, "1.2 MB/s", "333:20:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRate(c.d), c.pszRate) << c.d;
        EXPECT_EQ(FormatDuration(c.d), c.pszDuration) << c.d;
    }
}

}  // namespace
