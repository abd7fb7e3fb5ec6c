// The flows' pure helpers: input checks, hex dump, file names, image fitting
// and the serial number's 8-bit form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ScriptedUi.h"
#include "flows/Flows.h"

namespace {

// Feeds the helpers of CFlows, ops and texts tables of inputs and compares exact outputs, with no
// module connected. What the operator types is judged in two stages: IsDecimalText looks at the
// text alone, and ValidateUserId adds the range from 1 to m_comm.g_nFpCount, so whatever changes
// that capacity changes the next verdict. The remaining tests pin the hex dump, the template file
// names, the fitting of raw images into the display area, and the serial number in both
// directions. Tests that read boxes build their own ScriptedUi and CFlows, and the folder listing
// works in a TempDir.
TEST(FlowsHelpers, IsDecimalText)
{
    const struct {
        const char* psz;
        bool bOk;
    } cases[] = {
        {"1", true},          {"0", true},           {"0000000001", true}, {"4294967295", true},
        {"4294967296", false}, {"99999999999", false}, {"", false},          {"12a", false},
        {" 1", false},        {"+1", false},         {"-1", false},        {"1.0", false},
        // Leading zeros count: more than ten characters is refused whatever they read as.
        {"00000000001", false}, {"000000000001", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CFlows::IsDecimalText(c.psz), c.bOk) << '"' << c.psz << '"';
}

// A result line holds whole paths and reasons, however long.
TEST(FlowsHelpers, FormatKeepsALongLineWhole)
{
    // The finished line is 604 characters: one bracket, 600 letters and "] 7". A formatter with a
    // fixed 512-byte buffer would cut it.
    const std::string strLong(600, 'x');
    EXPECT_EQ(texts::Format("[%s] %d", strLong.c_str(), 7), "[" + strLong + "] 7");
    EXPECT_EQ(texts::Format("%s", ""), "");
}

// Text that is no decimal number and a number out of range end in the same box, and its upper
// bound is the capacity in force: "501" is refused at 500 with "1~500".
TEST(FlowsHelpers, ValidateUserIdBoundsFollowTheCapacity)
{
    ScriptedUi ui;
    CFlows flows(ui);
    const struct {
        const char* pszId;
        int nCapacity;
        bool bOk;
    } cases[] = {
        {"1", 3000, true},    {"3000", 3000, true}, {"3001", 3000, false}, {"0", 3000, false},
        {"", 3000, false},    {"12a", 3000, false}, {" 1", 3000, false},   {"+1", 3000, false},
        {"0000000001", 3000, true}, {"4294967296", 3000, false}, {"501", 500, false}, {"500", 500, true},
        {"00000000001", 3000, false},
    };
    for (const auto& c : cases) {
        flows.m_comm.g_nFpCount = c.nCapacity;
        // Cleared for each row, so that the count of one below means this row's box and not an
        // earlier one's.
        ui.boxes.clear();
        flows.m_ctl.strUserId = c.pszId;
        EXPECT_EQ(flows.ValidateUserId(), c.bOk) << c.pszId;
        if (c.bOk) {
            // Leading zeros are accepted but not kept: "0000000001" is stored as 1.
            EXPECT_EQ(flows.m_nUserId, std::stoul(c.pszId));
            EXPECT_TRUE(ui.boxes.empty());
        } else {
            ASSERT_EQ(ui.boxes.size(), 1u);
            EXPECT_EQ(ui.boxes[0].strText,
                      "Please input correct user id(1~" + std::to_string(c.nCapacity) + ")");
        }
    }
    flows.m_comm.g_nFpCount = 3000;
}

TEST(FlowsHelpers, FpCountChangeSetsTheBoundOfTheNextCheck)
{
    ScriptedUi ui;
    CFlows flows(ui);
    flows.InitControls();
    EXPECT_EQ(flows.m_comm.g_nFpCount, 3000);
    flows.OnFpCountChange(0);
    EXPECT_EQ(flows.m_comm.g_nFpCount, 500);
    // 600 lies between the two capacities, so only the change from 3000 to 500 can make it fail.
    flows.m_ctl.strUserId = "600";
    EXPECT_FALSE(flows.ValidateUserId());
    EXPECT_EQ(ui.boxes.back().strText, "Please input correct user id(1~500)");
    flows.OnFpCountChange(1);
    EXPECT_EQ(flows.m_comm.g_nFpCount, 3000);
}

// The line break goes between rows and not after the last: ten bytes break once, eight do not
// break at all. Each byte keeps its trailing space, also in front of the break.
TEST(FlowsHelpers, HexDumpBreaksEveryEightBytes)
{
    const uint8_t ab[10] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    EXPECT_EQ(CFlows::FormatHexDump(ab, 10, 8), "00 11 22 33 44 55 66 77 \r\n88 99 ");
    EXPECT_EQ(CFlows::FormatHexDump(ab, 8, 8), "00 11 22 33 44 55 66 77 ");
    // Bytes from 0x80 up must still print as two digits; taken as signed they would widen to
    // FFFFFFAB.
    const uint8_t abHigh[2] = {0xAB, 0xFF};
    EXPECT_EQ(CFlows::FormatHexDump(abHigh, 2, 8), "AB FF ");
    EXPECT_EQ(CFlows::FormatHexDump(ab, 0, 8), "");
}

// The test for the extension minds case, so "A.FPT" gets a second one, and it is met by ".fpt" in
// the middle of a name, so "b.fpt.bak" stays as typed.
TEST(FlowsHelpers, TemplateFileNameAppendsFptUnlessPresent)
{
    EXPECT_EQ(ops::TemplateFileName("a"), "a.fpt");
    EXPECT_EQ(ops::TemplateFileName("a.fpt"), "a.fpt");
    EXPECT_EQ(ops::TemplateFileName("A.FPT"), "A.FPT.fpt");
    EXPECT_EQ(ops::TemplateFileName("/x/b.fpt.bak"), "/x/b.fpt.bak");
}

// The empty string is the failure result: 10000 needs a fifth digit and -1 is no position, so
// neither yields a path.
TEST(FlowsHelpers, BulkFileNameHasFourDigitsInsideTheFolder)
{
    EXPECT_EQ(ops::BulkFileName("/data", 7), "/data/0007.fpt");
    EXPECT_EQ(ops::BulkFileName("/data", 3000), "/data/3000.fpt");
    EXPECT_EQ(ops::BulkFileName("/data", 10000), "");
    EXPECT_EQ(ops::BulkFileName("/data", -1), "");
}

// The extension matches in either case, but must end the name: "x.fpt1" is left out. The order
// ignores case too, since by byte value "B.FPT" would come before "a.Fpt".
TEST(FlowsHelpers, TemplateFilesOfAFolderAreSortedFptEntries)
{
    TempDir dir;
    for (const char* psz : {"0003.fpt", "0001.fpt", "B.FPT", "a.Fpt", "x.fpt1", "notes.txt"})
        WriteFileBytes(dir / psz, {1, 2, 3});
    ASSERT_EQ(::mkdir((dir / "sub.fpt").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/etc/hostname", (dir / "0002.fpt").c_str()), 0);
    // Every entry by its name: the restore judges (and names) what it cannot use.
    const std::vector<std::string> expected = {dir / "0001.fpt", dir / "0002.fpt", dir / "0003.fpt",
                                               dir / "a.Fpt",    dir / "B.FPT",    dir / "sub.fpt"};
    EXPECT_EQ(ops::ListTemplateFiles(dir.Path()), expected);
}

// The surplus is split evenly on both sides: (256 - 242) / 2 = 7 columns and (360 - 266) / 2 = 47
// rows are skipped before the first pixel shown.
TEST(FlowsHelpers, RawImageOfTheDefaultSizeShowsItsCentre)
{
    const int w = 256, h = 360;
    std::vector<uint8_t> src(static_cast<size_t>(w) * h);
    // Neighbouring pixels differ by 1 along a row and by 3 down a column, so a crop that is off by
    // one shows up as a wrong value.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x + 3 * y);
    std::vector<uint8_t> dest(RAW_DISPLAY_WIDTH * RAW_DISPLAY_HEIGHT);
    ops::FitRawImage(src.data(), w, h, dest.data());
    // Columns 7 to 248 and rows 47 to 312.
    for (int y : {0, 100, 265})
        for (int x : {0, 120, 241})
            EXPECT_EQ(dest[static_cast<size_t>(y) * RAW_DISPLAY_WIDTH + x], src[static_cast<size_t>(y + 47) * w + x + 7])
                << x << "," << y;
}

// Width and height are fitted separately. Here 200 columns are too few for 242 and are filled up
// with 255, while 300 rows are too many for 266 and are cropped by (300 - 266) / 2 = 17 at the
// top.
TEST(FlowsHelpers, SmallRawImageIsPaddedWhiteOnTheRight)
{
    const int w = 200, h = 300;
    std::vector<uint8_t> src(static_cast<size_t>(w) * h, 7);
    // 300 rows are at least 266: the middle ones, from row 17, are shown.
    src[static_cast<size_t>(17) * w] = 8;
    // The last row shown is 17 + 265 = 282, and 199 is the last source column, so this marks the
    // far corner of the visible part.
    src[static_cast<size_t>(17 + 265) * w + 199] = 9;
    std::vector<uint8_t> dest(RAW_DISPLAY_WIDTH * RAW_DISPLAY_HEIGHT);
    ops::FitRawImage(src.data(), w, h, dest.data());
    EXPECT_EQ(dest[0], 8);
    EXPECT_EQ(dest[199], 7);
    EXPECT_EQ(dest[200], 255);
    EXPECT_EQ(dest[241], 255);
    EXPECT_EQ(dest[static_cast<size_t>(265) * RAW_DISPLAY_WIDTH + 199], 9);
    // A short image is padded at the bottom too.
    std::vector<uint8_t> shortSrc(static_cast<size_t>(242) * 10, 1);
    ops::FitRawImage(shortSrc.data(), 242, 10, dest.data());
    // Row 9 is the last one with source pixels, and row 10 the first of the padding.
    EXPECT_EQ(dest[static_cast<size_t>(9) * RAW_DISPLAY_WIDTH], 1);
    EXPECT_EQ(dest[static_cast<size_t>(10) * RAW_DISPLAY_WIDTH], 255);
}

TEST(FlowsHelpers, QuarterImageBecomesTwoByTwoBlocks)
{
    // Doubled both ways, 3 x 2 becomes 6 x 4 = 24 bytes, with each widened row written twice in
    // succession.
    const uint8_t src[6] = {1, 2, 3, 4, 5, 6};  // 3 x 2
    uint8_t dest[24] = {};
    ASSERT_TRUE(ops::EnlargeQuarterImage(src, 3, 2, dest, sizeof dest));
    const uint8_t expected[24] = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 4, 4, 5, 5, 6, 6};
    EXPECT_EQ(0, std::memcmp(dest, expected, sizeof dest));
    // Nothing is written when the enlarged image would not fit.
    uint8_t small[23];
    std::memset(small, 0xEE, sizeof small);
    EXPECT_FALSE(ops::EnlargeQuarterImage(src, 3, 2, small, sizeof small));
    EXPECT_EQ(small[0], 0xEE);
}

TEST(FlowsHelpers, ModuleSerialNumberIsCutAtACharacterBoundary)
{
    // The limit is 16 bytes of UTF-8, not 16 characters. Thirteen letters and a three-byte
    // character fill it exactly; fourteen letters and a four-byte one would need 18, so the whole
    // character is dropped.
    const struct {
        std::string strText;
        std::string strSent;  // the bytes before the first zero
    } cases[] = {
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"SN-1", "SN-1"},
        {"", ""},
        // Six three-byte characters need 18 bytes: five fit.
        {"指纹模块序号", "指纹模块序"},
        // Fifteen letters and one three-byte character: the character does not fit.
        {"ABCDEFGHIJKLMNO中", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLM中", "ABCDEFGHIJKLM中"},
        {"ABCDEFGHIJKLMN\xF0\x9F\x98\x80", "ABCDEFGHIJKLMN"},
    };
    for (const auto& c : cases) {
        uint8_t ab[MODULE_SN_CHARS + 1];
        // A filler other than zero makes any byte the encoder leaves unwritten visible in the
        // checks below.
        std::memset(ab, 0xCC, sizeof ab);
        ops::EncodeModuleSN(c.strText, ab);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ab)), c.strSent) << c.strText;
        EXPECT_EQ(ab[MODULE_SN_CHARS], 0);
        for (size_t i = c.strSent.size(); i < sizeof ab; ++i) EXPECT_EQ(ab[i], 0) << c.strText;
    }
}

TEST(FlowsHelpers, ModuleSerialNumberFromTheModuleIsAlwaysValidText)
{
    // Decoding stops at the first zero, so the 'X' behind it is not shown. The next array has no
    // zero at all, and there the length of 16 ends the text.
    const uint8_t abPlain[16] = {'S', 'N', '1', 0, 'X'};
    EXPECT_EQ(ops::DecodeModuleSN(abPlain, 16), "SN1");
    const uint8_t abFull[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    EXPECT_EQ(ops::DecodeModuleSN(abFull, 16), "ABCDEFGHIJKLMNOP");
    // A character cut by an older tool, and a stray byte, become U+FFFD.
    const uint8_t abCut[16] = {'A', 0xE4, 0xB8, 0, 0};
    // Each undecodable byte gets its own replacement character: the two bytes left of a three-byte
    // character give two, not one.
    EXPECT_EQ(ops::DecodeModuleSN(abCut, 16), "A\xEF\xBF\xBD\xEF\xBF\xBD");
    const uint8_t abGbk[16] = {0xD6, 0xD0, 'Z'};
    EXPECT_EQ(ops::DecodeModuleSN(abGbk, 16), "\xEF\xBF\xBD\xEF\xBF\xBDZ");
}

}  // namespace
