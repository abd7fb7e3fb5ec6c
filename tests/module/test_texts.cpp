// The public texts: the tools' lines byte for byte, and the serial number's
// stored form.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "quorvane/Texts.h"

using namespace quorvane;
using std::chrono::milliseconds;

TEST(PublicTexts, TheLinesTheToolsPrint)
{
    const std::vector<Skipped> skipped{{4, "", "no answer"}, {0, "x.fpt", "empty file"}, {9, "0009.fpt", "cut short"}};
    struct Case {
        std::string got, want;
    } cases[] = {
        {text(Text::Success), "Result : Success"},
        {text(Text::SnRead), "Result : Success\r\n"},
        {text(Text::TemplateWaitCanceled), "Operation canceled!"},
        {text(Text::WaitCanceled), "Operation Canceled"},
        {text(Text::SlotUsed), "Template is already exist"},
        {text(Text::TestFailed), "Fail in communicating with the device !"},
        {resultText(result::Success), "Succcess"},
        {resultText(result::VerifyNg), "Verify NG"},
        {resultText(result::ImageTooLarge), "Result : Fail\r\nImage is too large"},
        {countText(12), "Result : Success\r\nEnroll Count = 12"},
        {emptyIdText(5), "Result : Success\r\nEmpty ID = 5"},
        {statusText(true), "Result : Success\r\nStatus : Not Empty"},
        {statusText(false), "Result : Success\r\nStatus : Empty"},
        {brokenText({2, 17}), "Result : Success\r\nBroken FP Count : 2\r\nFirst Broken FP No : 17"},
        {enrolledListText({3, 40}), "Result : Success\r\nEnroll Count = 2\r\nID = \r\n3\r\n40\r\n"},
        {enrolledText(7), "Result : Success\r\nTemplate No : 7"},
        {duplicateText(3), "Result : Fail\r\nDuplication ID = 3"},
        {matchText(3, 1, milliseconds(42)), "Result : Success\r\nTemplate No : 3, Learn Result : 1\r\nMatch Time : 42ms"},
        {noMatchText(result::IdentifyNg, milliseconds(8)), resultText(result::IdentifyNg) + "\r\nMatch Time : 8ms"},
        {fingerText(false), "Result : Success\r\nFinger is not detected"},
        {clockText({2026, 3, 4, 5, 6, 7}), "2026-03-04 05:06:07"},
        {skippedText("Not Saved", {}), ""},
        {skippedText("Not Saved", skipped),
         "\r\nNot Saved : 3\r\n  4 : no answer\r\n  x.fpt : empty file\r\n  0009.fpt (slot 9) : cut short"},
        {backupCountText(3, milliseconds(250)), "Uploaded Template Count : 3\r\nTotal Time : 250ms"},
        {totalTimeText(milliseconds(9)), "Total Time : 9ms"},
        {stoppedAtText(12, result::CommFail), "\r\nStopped at template 12\r\n" + resultText(result::CommFail)},
        {savedToText(3, "/b"), "\r\nSaved 3 templates to /b"},
        {restoredFromText(2, "/b"), "\r\nRestored 2 templates from /b"},
        {keyExchangeFailedText("", "\n"), "Secure communication is NOT active"},
        {keyExchangeFailedText("no key", ": "), "Secure communication is NOT active: no key"},
        {serialNumberTooLongText(), "Please input SN less than 16 letters!"},
        {userIdRangeText(500), "Please input correct user id(1~500)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PublicTexts, TheSerialNumberAsTheModuleHoldsIt)
{
    EXPECT_EQ(serialNumberBytes("SN-0123456789ABC"), "SN-0123456789ABC");
    // The module's 16 bytes, not 16 characters: eight of two bytes fit, nine
    // characters that make 17 bytes do not.
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += "\xC3\xA4";
    EXPECT_EQ(serialNumberBytes(eight), eight);
    const std::string stray = "A\xFF";
    EXPECT_EQ(serialNumberBytes(stray), stray);
    EXPECT_EQ(serialNumberText(stray), "A\xEF\xBF\xBD");
    for (const std::string& tooLong : {std::string("SN-0123456789ABCD"), eight + "x"}) {
        try {
            serialNumberBytes(tooLong);
            ADD_FAILURE() << tooLong.size() << " bytes taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::BadInput);
            EXPECT_EQ(e.text(), serialNumberTooLongText());
        }
    }
}

TEST(PublicTexts, TheHostsClockIsLocalTime)
{
    const std::time_t before = std::time(nullptr);
    const ClockTime c = localClock();
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    t.tm_isdst = -1;
    const std::time_t back = std::mktime(&t);
    EXPECT_GE(back, before);
    EXPECT_LE(back, std::time(nullptr));
}

// The rules quorvane-cli writes its output and reads its numbers with.
TEST(PublicTexts, TheToolsTextRules)
{
    const std::string strLong(3000, 'x');
    EXPECT_EQ(format("%s/%04d.fpt", strLong.c_str(), 7), strLong + "/0007.fpt");
    EXPECT_EQ(jsonQuote("a\"b\\c\r\n\t\x01\xC3\xA9"), "\"a\\\"b\\\\c\\r\\n\\t\\u0001\xC3\xA9\"");

    const struct {
        const char* psz;
        long long nMin, nMax;
        bool bOk;
        long long nValue;
    } numbers[] = {
        {"42", 1, 100, true, 42},   {"0", 1, 100, false, 0},  {"101", 1, 100, false, 0},
        {"007", 1, 100, true, 7},   {"+7", 1, 100, false, 0}, {" 7", 1, 100, false, 0},
        {"", 0, 100, false, 0},     {"0x10", 0, 100, false, 0},
        {"999999999999", 0, 999999999999LL, true, 999999999999LL},
        {"0000000000001", 0, 100, false, 0},  // thirteen characters
    };
    for (const auto& c : numbers) {
        long long n = -1;
        EXPECT_EQ(parseDecimal(c.psz, c.nMin, c.nMax, &n), c.bOk) << c.psz;
        if (c.bOk) {
            EXPECT_EQ(n, c.nValue) << c.psz;
        }
    }

    const struct {
        const char* psz;
        bool bOk;
    } boxes[] = {
        {"4294967295", true}, {"4294967296", false}, {"0000000001", true}, {"00000000001", false}, {"", false},
    };
    for (const auto& c : boxes) EXPECT_EQ(isDecimalText(c.psz), c.bOk) << c.psz;
}
