// The simulator's virtual fingers as the host sees them: enrolment, 1:1 and
// 1:N matching, images that leave the module and come back (also through a
// BMP file), and the automatic finger of the demo mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

#include "SimProcess.h"
#include "imaging/BmpFile.h"
#include "protocol/Communication.h"

namespace {

using Clock = std::chrono::steady_clock;

class SimFingers : public ::testing::Test {
protected:
    void SetUp() override { comm.g_nFpCount = 3000; }
    void TearDown() override
    {
        comm.Disconnect();
        // Whatever the test did, the simulator ends cleanly.
        if (sim) {
            EXPECT_EQ(sim->Stop(), 0);
        }
    }
    void Start(const std::vector<std::string>& args = {"--manual"})
    {
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->Running()) << sim->Error();
        ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim->PtyPath(), 4, 0, 1), 0);
    }
    void Press(int nFinger)
    {
        ASSERT_EQ(sim->Control("press " + std::to_string(nFinger)), "ok finger=" + std::to_string(nFinger));
        ASSERT_EQ(comm.GetImage(), 0);
    }
    // Three presses merged and stored, as the dialog's Enroll does.
    void Enroll(int nFinger, uint16_t wSlot)
    {
        for (uint16_t i = 0; i < 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(Press(nFinger));
            ASSERT_EQ(comm.Generate(i), 0);
        }
        ASSERT_EQ(comm.Merge(0, 3), 0);
        int nDup = 0;
        ASSERT_EQ(comm.StoreTemplate(wSlot, 0, &nDup), 0) << "duplicate of " << nDup;
    }
    // Polls like the dialog's finger waits; false when nothing comes in time.
    bool WaitCapture(int nTimeoutMs = 3000)
    {
        const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (Clock::now() < tEnd) {
            const int r = comm.GetImage();
            if (r == 0) return true;
            if (r != RES_FINGER_NOT_DETECTED) return false;
        }
        return false;
    }
    bool WaitRelease(int nTimeoutMs = 3000)
    {
        const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        int nPresent = 1;
        while (Clock::now() < tEnd) {
            if (comm.FingerDetect(&nPresent) != 0) return false;
            if (!nPresent) return true;
        }
        return false;
    }
    std::vector<uint8_t> UpImage(int* pnWidth, int* pnHeight, uint8_t byType = 0)
    {
        std::vector<uint8_t> img(100000);
        EXPECT_EQ(comm.UpImage(byType, img.data(), pnWidth, pnHeight, static_cast<int>(img.size())), 0);
        img.resize(static_cast<size_t>(*pnWidth * *pnHeight));
        return img;
    }

    std::unique_ptr<SimProcess> sim;
    CCommunication comm;
};

TEST_F(SimFingers, SameFingerMatchesOthersDoNot)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const int kFingers = 6;
    for (int f = 1; f <= kFingers; ++f) ASSERT_NO_FATAL_FAILURE(Enroll(f, static_cast<uint16_t>(10 * f)));

    for (int g = 1; g <= kFingers; ++g) {
        ASSERT_NO_FATAL_FAILURE(Press(g));
        ASSERT_EQ(comm.Generate(0), 0);
        for (int f = 1; f <= kFingers; ++f) {
            int nLearn = -1;
            EXPECT_EQ(comm.Verify(static_cast<uint16_t>(10 * f), 0, &nLearn), f == g ? 0 : RES_VERIFY_NG)
                << "finger " << g << " against the template of finger " << f;
        }
        int nId = 0, nLearn = 0;
        EXPECT_EQ(comm.Search(0, 1, 3000, &nId, &nLearn), 0);
        EXPECT_EQ(nId, 10 * g);
        // Searching only where the finger is not finds nothing.
        EXPECT_EQ(comm.Search(0, 10 * g + 1, 3000, &nId, &nLearn), g == kFingers ? RES_ALL_EMPTY : RES_IDENTIFY_NG);
    }
    ASSERT_NO_FATAL_FAILURE(Press(kFingers + 1));
    ASSERT_EQ(comm.Generate(0), 0);
    int nId = 0, nLearn = 0;
    EXPECT_EQ(comm.Search(0, 1, 3000, &nId, &nLearn), RES_IDENTIFY_NG);
}

TEST_F(SimFingers, MatchAndMergeCompareRamBuffers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Press(3));
    ASSERT_EQ(comm.Generate(0), 0);
    ASSERT_NO_FATAL_FAILURE(Press(3));
    ASSERT_EQ(comm.Generate(1), 0);
    ASSERT_NO_FATAL_FAILURE(Press(8));
    ASSERT_EQ(comm.Generate(2), 0);

    int nScore = -1;
    ASSERT_EQ(comm.Match(0, 1, &nScore), 0);
    EXPECT_GE(nScore, 90);
    EXPECT_EQ(comm.Match(0, 2, &nScore), RES_VERIFY_NG);
    // Presses of two fingers do not make one template.
    EXPECT_EQ(comm.Merge(0, 3), RES_MERGE_FAILED);
    EXPECT_EQ(comm.Merge(0, 2), 0);
    EXPECT_EQ(comm.Match(0, 1, &nScore), 0);
}

TEST_F(SimFingers, StrictestSecurityStillKnowsTheFinger)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(comm.SetParam(1, 10), 0);
    ASSERT_NO_FATAL_FAILURE(Enroll(5, 1));
    for (int i = 0; i < 5; ++i) {
        ASSERT_NO_FATAL_FAILURE(Press(5));
        ASSERT_EQ(comm.Generate(0), 0);
        int nLearn = 0;
        EXPECT_EQ(comm.Verify(1, 0, &nLearn), 0) << "press " << i;
    }
}

// The host takes an image away and sends its pixels back: the module makes
// the same finger's template of them, also after an 8-bit BMP file and also
// from a quarter image the host enlarged.
TEST_F(SimFingers, ImagesThatLeftTheModuleStillMatch)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Enroll(2, 1));
    ASSERT_NO_FATAL_FAILURE(Enroll(9, 2));

    ASSERT_NO_FATAL_FAILURE(Press(2));
    int w = 0, h = 0;
    const std::vector<uint8_t> img = UpImage(&w, &h);
    int qw = 0, qh = 0;
    const std::vector<uint8_t> quarter = UpImage(&qw, &qh, 1);
    ASSERT_EQ(sim->Control("lift"), "ok");

    char szPath[] = "/tmp/quorvane-sim-test-XXXXXX";
    const int fd = ::mkstemp(szPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string strBmp = std::string(szPath) + ".bmp";
    ::rename(szPath, strBmp.c_str());
    ASSERT_EQ(SaveGrayBmp(strBmp.c_str(), w, h, img.data()), 1);
    std::unique_ptr<unsigned char[]> fromFile;
    int fw = 0, fh = 0;
    const int nRead = ReadImageFile(strBmp.c_str(), fromFile, fw, fh);
    ::unlink(strBmp.c_str());
    ASSERT_EQ(nRead, 0);
    ASSERT_EQ(fw, w);
    ASSERT_EQ(fh, h);
    ASSERT_TRUE(std::equal(img.begin(), img.end(), fromFile.get()));

    std::vector<uint8_t> enlarged(static_cast<size_t>(4 * qw * qh));
    for (int y = 0; y < 2 * qh; ++y)
        for (int x = 0; x < 2 * qw; ++x)
            enlarged[static_cast<size_t>(y * 2 * qw + x)] = quarter[static_cast<size_t>((y / 2) * qw + x / 2)];

    struct Case {
        const char* name;
        const uint8_t* pixels;
        int w, h;
    } cases[] = {
        {"pixels read back from a BMP file", fromFile.get(), fw, fh},
        {"quarter image enlarged", enlarged.data(), 2 * qw, 2 * qh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(comm.DownImage(c.pixels, c.w, c.h), 0);
        ASSERT_EQ(comm.Generate(0), 0);
        int nLearn = 0, nId = 0;
        EXPECT_EQ(comm.Verify(1, 0, &nLearn), 0);
        EXPECT_EQ(comm.Verify(2, 0, &nLearn), RES_VERIFY_NG);
        EXPECT_EQ(comm.Search(0, 1, 3000, &nId, &nLearn), 0);
        EXPECT_EQ(nId, 1);
    }
    // An image without a print in it makes no template.
    const std::vector<uint8_t> blank(128 * 128, 230);
    ASSERT_EQ(comm.DownImage(blank.data(), 128, 128), 0);
    EXPECT_EQ(comm.Generate(0), RES_BAD_QUALITY);
    const std::vector<uint8_t> tiny(40 * 40, 100);
    ASSERT_EQ(comm.DownImage(tiny.data(), 40, 40), 0);
    EXPECT_EQ(comm.Generate(0), RES_BAD_QUALITY);
}

TEST_F(SimFingers, PressesVaryButTheFingerStays)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Press(4));
    int w = 0, h = 0;
    const std::vector<uint8_t> a = UpImage(&w, &h);
    ASSERT_NO_FATAL_FAILURE(Press(4));
    const std::vector<uint8_t> b = UpImage(&w, &h);
    EXPECT_NE(a, b);
}

TEST_F(SimFingers, BadQualityOnRequest)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--bad-quality", "1"}));
    ASSERT_NO_FATAL_FAILURE(Press(1));
    EXPECT_EQ(comm.Generate(0), RES_BAD_QUALITY);
    EXPECT_EQ(comm.Generate(0), 0);
    EXPECT_EQ(sim->Control("quality bad 2"), "ok");
    EXPECT_EQ(comm.Generate(0), RES_BAD_QUALITY);
    EXPECT_EQ(comm.Generate(0), RES_BAD_QUALITY);
    EXPECT_EQ(comm.Generate(0), 0);
    EXPECT_EQ(sim->Control("quality bad 5"), "ok");
    EXPECT_EQ(sim->Control("quality good"), "ok");
    EXPECT_EQ(comm.Generate(0), 0);
}

TEST_F(SimFingers, AutoLearnReplacesOnlySinglePressTemplates)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--manual", "--seed", "7"}));
    ASSERT_EQ(comm.SetParam(2, 0), 0);
    // Slot 1: one press. Slot 2: three merged.
    ASSERT_NO_FATAL_FAILURE(Press(6));
    ASSERT_EQ(comm.Generate(0), 0);
    int nDup = 0;
    ASSERT_EQ(comm.StoreTemplate(1, 0, &nDup), 0);
    ASSERT_NO_FATAL_FAILURE(Enroll(6, 2));

    auto stored = [&](uint16_t wSlot) {
        std::vector<uint8_t> t(2048);
        int n = 0;
        EXPECT_EQ(comm.LoadTemplate(wSlot, 5), 0);
        EXPECT_EQ(comm.UpTemplate(5, t.data(), &n, 2048), 0);
        t.resize(static_cast<size_t>(n));
        return t;
    };
    const auto merged = stored(2);
    int nLearned = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_NO_FATAL_FAILURE(Press(6));
        ASSERT_EQ(comm.Generate(0), 0);
        const auto before = stored(1);
        int nLearn = -1;
        ASSERT_EQ(comm.Verify(1, 0, &nLearn), 0);
        EXPECT_EQ(nLearn == 1, stored(1) != before) << "press " << i;
        nLearned += nLearn;
        ASSERT_EQ(comm.Verify(2, 0, &nLearn), 0);
        EXPECT_EQ(nLearn, 0);
    }
    EXPECT_GT(nLearned, 0);
    EXPECT_EQ(stored(2), merged);

    ASSERT_EQ(comm.SetParam(4, 0), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NO_FATAL_FAILURE(Press(6));
        ASSERT_EQ(comm.Generate(0), 0);
        int nLearn = -1, nId = 0;
        ASSERT_EQ(comm.Search(0, 1, 1, &nId, &nLearn), 0);
        EXPECT_EQ(nLearn, 0);
    }
}

// Demo mode: the host only polls, as the dialog's Enroll, Verify and
// Identify do, and the virtual finger comes and goes by itself.
TEST_F(SimFingers, AutomaticFingerServesTheDialogsFlows)
{
    // The finger must outlast Generate even on a loaded machine.
    ASSERT_NO_FATAL_FAILURE(Start({"--finger", "3", "--lift-delay", "400"}));
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(WaitCapture()) << "press " << i;
        ASSERT_EQ(comm.Generate(i), 0);
        int nPresent = 0;
        ASSERT_EQ(comm.FingerDetect(&nPresent), 0);
        EXPECT_EQ(nPresent, 1);  // still there right after the capture
        ASSERT_TRUE(WaitRelease()) << "press " << i;
    }
    ASSERT_EQ(comm.Merge(0, 3), 0);
    int nDup = 0;
    ASSERT_EQ(comm.StoreTemplate(1, 0, &nDup), 0);

    // Verify does not wait for the release; the next capture is a new press.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitCapture());
        ASSERT_EQ(comm.Generate(0), 0);
        int nLearn = 0;
        EXPECT_EQ(comm.Verify(1, 0, &nLearn), 0);
    }
    // Identify, twice round its cycle.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitCapture());
        ASSERT_EQ(comm.GetImage(), RES_FINGER_NOT_DETECTED);  // asked again: lifted and pressed anew
        ASSERT_TRUE(WaitCapture());
        ASSERT_EQ(comm.Generate(0), 0);
        int nId = 0, nLearn = 0;
        EXPECT_EQ(comm.Search(0, 1, 3000, &nId, &nLearn), 0);
        EXPECT_EQ(nId, 1);
    }
    // Another finger now: the enrolled one is not found.
    EXPECT_EQ(sim->Control("finger 4"), "ok");
    ASSERT_TRUE(WaitRelease());
    ASSERT_TRUE(WaitCapture());
    ASSERT_EQ(comm.Generate(0), 0);
    int nLearn = 0;
    EXPECT_EQ(comm.Verify(1, 0, &nLearn), RES_VERIFY_NG);
}

TEST_F(SimFingers, AutomaticFingerWaitsToBeAskedFor)
{
    // The automatic lift is kept far off: on a loaded machine it could come
    // between the capture and the status asked for below.
    ASSERT_NO_FATAL_FAILURE(Start({"--place-delay", "150", "--lift-delay", "60000"}));
    EXPECT_EQ(sim->Status("finger"), "0");
    const auto t0 = Clock::now();
    ASSERT_TRUE(WaitCapture());
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(sim->Status("finger"), "1");

    // A finger pressed by hand stays until lifted by hand.
    EXPECT_EQ(sim->Control("press 2"), "ok finger=2");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(comm.GetImage(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim->Status("finger"), "2");
    EXPECT_EQ(sim->Control("lift"), "ok");
    EXPECT_EQ(comm.GetImage(), RES_FINGER_NOT_DETECTED);

    EXPECT_EQ(sim->Control("auto off"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(comm.GetImage(), RES_FINGER_NOT_DETECTED);
    EXPECT_EQ(sim->Status("auto"), "off");
}

}  // namespace
