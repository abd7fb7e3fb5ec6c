// Up Image (full and quarter) with its progress, and the image files of a
// fetched image, against quorvane-sim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "protocol/ResultText.h"

namespace {

// Percentages of the upload's progress texts, in order.
std::vector<int> UploadProgress(const ScriptedUi& ui)
{
    // The line break belongs to the prefix, so the opening text "Uploading image..." without a
    // percentage is passed over.
    const std::string strFirst = "Uploading image...\r\n";
    std::vector<int> percents;
    for (const std::string& s : ui.results) {
        if (s.rfind(strFirst, 0) != 0) continue;
        // The prefix guarantees more than four characters, so size() - 4 cannot wrap round.
        EXPECT_EQ(s.compare(s.size() - 4, 4, "%..."), 0) << s;
        // atoi stops at the percent sign: "Uploading image...\r\n57%..." gives 57.
        percents.push_back(std::atoi(s.c_str() + strFirst.size()));
    }
    return percents;
}

TEST(FlowsImage, UpImageFullWithProgress)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    for (bool bStretch : {false, true}) {
        rig.ui.controls.bStretch = bStretch;
        int nStopWhileUploading = 0;
        rig.ui.onEveryPump = [&] {
            // Adds 1 for each pump that finds Stop enabled while an upload text is the latest
            // result. A transfer under way is not to be interrupted, so the sum must stay 0.
            if (rig.ui.results.back().rfind("Uploading", 0) == 0) nStopWhileUploading += rig.ui.enabled[CTRL_STOP];
        };
        EXPECT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
        EXPECT_TRUE(rig.ui.SawInOrder({"Input your finger.", "Uploading finger image...",
                                       "Uploading image...\r\n100%...", "Uploading finger image is success."}));
        const std::vector<int> percents = UploadProgress(rig.ui);
        // 92,160 / 496 is a little over 185, so there are 186 packets. More than 100 texts show
        // that progress is reported along the way and not just at a few steps.
        ASSERT_GT(percents.size(), 100u);  // 92,160 pixels in 496-byte packets
        // Equal neighbours are allowed, since 186 packets share 100 percentages; going back is
        // not.
        for (size_t i = 1; i < percents.size(); ++i) EXPECT_LE(percents[i - 1], percents[i]);
        EXPECT_EQ(percents.back(), 100);
        EXPECT_EQ(nStopWhileUploading, 0);

        EXPECT_EQ(g_nImageWidth, 256);
        EXPECT_EQ(g_nImageHeight, 360);
        EXPECT_EQ(rig.flows.m_bImageValid, 1);
        EXPECT_EQ(rig.ui.nImageWidth, 256);
        // Natural size when Stretch is checked, stretched when it is clear.
        EXPECT_EQ(rig.ui.bImageStretch, !bStretch);
        // The dialog must have been given the same pixels that the shared image buffer holds, not
        // only the same size.
        EXPECT_EQ(0, std::memcmp(rig.ui.image.data(), g_abImage, 256 * 360));
        // The whole list is compared, so an extra LED change or one out of order fails too.
        EXPECT_EQ(rig.ui.leds, (std::vector<uint8_t>{LED_STATE_WAIT_FINGER, LED_STATE_CAPTURED, LED_STATE_IDLE}));
        EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));
        EXPECT_TRUE(rig.ui.enabled.at(CTRL_DISCONNECT));
    }
}

TEST(FlowsImage, QuarterImageIsEnlarged)
{
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.controls.nImageType = 1;
    EXPECT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
    ASSERT_EQ(g_nImageWidth, 256);
    ASSERT_EQ(g_nImageHeight, 360);
    // Every pixel of the quarter image became a 2 x 2 block.
    int nVaried = 0;
    for (int y = 0; y < 360; y += 2)
        for (int x = 0; x < 256; x += 2) {
            // The upper left pixel of each block is the reference for its three neighbours. The
            // steps of 2 fit because both 256 and 360 are even.
            const uint8_t v = g_abImage[y * 256 + x];
            ASSERT_EQ(g_abImage[y * 256 + x + 1], v);
            ASSERT_EQ(g_abImage[(y + 1) * 256 + x], v);
            ASSERT_EQ(g_abImage[(y + 1) * 256 + x + 1], v);
            // Counts blocks that differ from the first one. A picture of a single grey would pass
            // the block checks without showing any enlargement.
            nVaried += v != g_abImage[0];
        }
    EXPECT_GT(nVaried, 0);
}

TEST(FlowsImage, UpImageEndings)
{
    FlowRig rig({"--manual"});
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    rig.ui.atPump[3] = [&] { rig.flows.OnStop(); };
    // Up Image writes "Canceled" with a capital C where Enroll writes "canceled"; the two texts
    // are compared exactly and are not interchangeable.
    EXPECT_EQ(rig.Run(&CFlows::OnUpImage), "Operation Canceled");
    EXPECT_FALSE(rig.ui.bWatchdogFired);
    EXPECT_EQ(rig.ui.leds.back(), LED_STATE_IDLE);
    EXPECT_TRUE(rig.ui.commandsEnabled.value_or(false));

    // The refusal is for one answer only and comes back as the module's own text, not as a line
    // failure.
    ASSERT_EQ(rig.sim.Control("fault result 0x20 0x1B 1"), "ok");
    EXPECT_EQ(rig.Run(&CFlows::OnUpImage), ResultText(RES_NOT_AUTHORIZED));
    // Neither run fetched a picture, so there is still none to save or show.
    EXPECT_EQ(rig.flows.m_bImageValid, 0);
}

TEST(FlowsImage, AFailedUploadKeepsTheCurrentImage)
{
    TempDir dir;
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // The file holds 92,160 bytes of one value, yet it is opened as 242 x 266. This size, unlike
    // the module's 256 x 360, tells the old picture from a new one.
    WriteFileBytes(dir / "f.raw", std::vector<uint8_t>(256 * 360, 0x42));
    rig.ui.openFiles.push_back(dir / "f.raw");
    rig.Run(&CFlows::OnOpenImage);
    ASSERT_EQ(g_nImageWidth, 242);

    // Answers: capture, LED, upload, then pixel packets: the tenth arrives damaged.
    rig.ui.onEveryPump = [&] {
        // The fault is set again at each pump as long as this text is the latest. The first
        // progress text ends that, and the damage then falls within the pixel packets.
        if (rig.ui.results.back() == "Uploading finger image...") rig.sim.Control("fault corrupt 11 100");
    };
    EXPECT_EQ(rig.Run(&CFlows::OnUpImage), ResultText(RES_COMM_FAIL));
    EXPECT_TRUE(rig.ui.SawResultPrefix("Uploading image...\r\n"));
    EXPECT_EQ(g_nImageWidth, 242);
    EXPECT_EQ(g_nImageHeight, 266);
    // A sample of every 97th pixel is enough: packets written straight into the shared buffer
    // would have replaced the 0x42 from the front.
    for (int i = 0; i < 242 * 266; i += 97) ASSERT_EQ(g_abImage[i], 0x42) << i;
    // The picture opened before is still complete, so it stays usable after the failure.
    EXPECT_EQ(rig.flows.m_bImageValid, 1);
}

// A module whose images do not fit the image buffer (100,000 pixels): full
// and quarter images are refused with one text, not as a broken line, the
// current image stays, and the link goes on working.
TEST(FlowsImage, AnImageTooLargeForTheBuffer)
{
    // The table below keeps pointers into this string, so it must outlive the loop.
    const std::string strTooLarge = "Result : Fail\r\nImage is too large";
    const struct {
        int nType;
        const char* pszSize;
        const char* pszResult;
    } cases[] = {
        {0, "400 300", strTooLarge.c_str()},
        {1, "400 300", strTooLarge.c_str()},  // 200 x 150, doubled on the PC
        {0, "400 250", "Uploading finger image is success."},  // exactly the buffer
        {1, "400 250", "Uploading finger image is success."},
    };
    TempDir dir;
    WriteFileBytes(dir / "f.raw", std::vector<uint8_t>(242 * 266, 0x42));
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    // Full images need 400 x 300 = 120,000 pixels. The quarter image has only 30,000 and would fit
    // as it arrives, so its size must be judged after doubling. 400 x 250 is 100,000 and still
    // allowed: the limit itself fits.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.nType << ", " << c.pszSize);
        // A raw file does not tell its size, so it is set again in each round before the file is
        // opened. Each case then starts from the same 242 x 266 picture.
        rig.ui.controls.nImageWidth = 242;
        rig.ui.controls.nImageHeight = 266;
        rig.ui.openFiles.push_back(dir / "f.raw");
        rig.Run(&CFlows::OnOpenImage);
        ASSERT_EQ(g_nImageWidth, 242);

        ASSERT_EQ(rig.sim.Control(std::string("fault image ") + c.pszSize), "ok");
        rig.ui.controls.nImageType = c.nType;
        EXPECT_EQ(rig.Run(&CFlows::OnUpImage), c.pszResult);
        EXPECT_TRUE(rig.ui.boxes.empty());
        // One side is a std::string, so the characters are compared and not the pointers.
        if (c.pszResult == strTooLarge) {
            EXPECT_EQ(rig.flows.LastReport().status, FlowStatus::Failed);
            EXPECT_EQ(g_nImageWidth, 242);
            EXPECT_EQ(g_nImageHeight, 266);
            // The first pixel of row 133, halfway down the 266 rows, must still be the file's.
            EXPECT_EQ(g_abImage[242 * 133], 0x42);
        } else {
            // Holds for the quarter image too, as 200 x 125 becomes 400 x 250.
            EXPECT_EQ(g_nImageWidth * g_nImageHeight, 100000);
        }
        EXPECT_EQ(rig.ui.leds.back(), LED_STATE_IDLE);

        ASSERT_EQ(rig.sim.Control("fault clear"), "ok");
        rig.ui.controls.nImageType = 0;
        // A normal upload right after the refusal shows that no unread pixel packets were left on
        // the line to upset the next command.
        EXPECT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
        EXPECT_EQ(g_nImageWidth, 256);
    }
}

TEST(FlowsImage, SavedImageOpensAsTheSame)
{
    TempDir dir;
    FlowRig rig;
    ASSERT_TRUE(rig.Connected()) << rig.Problem();
    ASSERT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
    // A copy is needed, since the buffer is cleared and filled again below.
    const std::vector<uint8_t> image(g_abImage, g_abImage + 256 * 360);
    rig.ui.saveFiles.push_back(dir / "f.bmp");
    rig.Run(&CFlows::OnSaveImage);
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{"Save Success\n" + (dir / "f.bmp")});
    std::memset(g_abImage, 0, sizeof g_abImage);
    // Opened, the picture is drawn as it was when it came from the module.
    for (bool bStretch : {false, true}) {
        // Both positions of the Stretch box are tried, because opening a file and uploading must
        // treat it alike.
        rig.ui.controls.bStretch = bStretch;
        ASSERT_EQ(rig.Run(&CFlows::OnUpImage), "Uploading finger image is success.");
        // Taken before the file is opened, which draws again and overwrites the recorded mode.
        const bool bUploadedStretch = rig.ui.bImageStretch;
        rig.ui.openFiles.push_back(dir / "f.bmp");
        rig.Run(&CFlows::OnOpenImage);
        EXPECT_EQ(rig.ui.bImageStretch, bUploadedStretch) << bStretch;
    }
    // The last thing loaded was the file, so equal pixels mean that neither row order nor grey
    // values changed on the way through the BMP.
    EXPECT_EQ(std::vector<uint8_t>(g_abImage, g_abImage + 256 * 360), image);
    EXPECT_EQ(g_nImageWidth, 256);
}

}  // namespace
