// Flows that need no module, or stop before one is asked: template and image
// files, and the input checks in front of the module commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ScriptedUi.h"
#include "flows/Flows.h"
#include "imaging/BmpFile.h"
#include "protocol/Percent.h"

namespace {

// Writes beyond n bytes fail (EFBIG) for as long as it lives: a full disk
// that also bites when the tests run as root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t nBytes)
    {
        // The default action of SIGXFSZ ends the process as soon as a write passes the limit.
        // Ignored, it lets the write fail with EFBIG, which the flows then report as "File too
        // large". The destructor restores the limit, not the signal's setting.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Starting from the old values keeps the hard limit as it was. Only the soft limit is
        // lowered, so the destructor can raise it again without root.
        rlimit r = m_old;
        r.rlim_cur = nBytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    // The limit holds for the whole process, so the tests put the object in a block around the
    // save alone and do their checks after it.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    rlimit m_old{};
};

// Runs fn with a FIFO at strFifo. Should fn sit waiting in open() for a
// writer, one comes after ten seconds (and keeps coming) so the test fails
// instead of hanging. True when fn returned without that help.
bool ReturnsWithoutAWriter(const std::string& strFifo, const std::function<void()>& fn)
{
    // Both flags are shared by the two threads: the caller sets bDone, and the helper thread sets
    // bHelped.
    std::atomic<bool> bDone{false}, bHelped{false};
    std::thread writer([&] {
        // 100 naps of 100 ms make the ten seconds. bDone is looked at between naps, so a flow that
        // returns at once costs the test about a tenth of a second at most.
        for (int i = 0; i < 100 && !bDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (!bDone) {
            // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO until some reader has
            // it open or waits in open(). Success on a FIFO therefore means that fn was stuck
            // there, and the same call lets it go on.
            const int fd = ::open(strFifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                bHelped = true;
                ::close(fd);
            }
            // The loop goes on after the first help, because a flow could open the FIFO again and
            // wait once more.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    fn();
    // Must come before the join: the helper thread ends only when it sees this flag.
    bDone = true;
    writer.join();
    return !bHelped;
}

// The process's umask for as long as it lives.
class Umask {
public:
    // umask() returns the mask it replaces, so one call both sets the new one and saves the old
    // one.
    explicit Umask(mode_t nMask) : m_nOld(::umask(nMask)) {}
    ~Umask() { ::umask(m_nOld); }

private:
    mode_t m_nOld;
};

// Uses lstat, so a link reports its own mode and not its target's. A name that cannot be examined
// gives 0, which equals none of the modes the tests expect.
mode_t ModeOf(const std::string& strPath)
{
    struct stat st {};
    return ::lstat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives each test a new UI script, flow and folder. A test queues the answers to the file boxes in
// ui.openFiles or ui.saveFiles, calls a handler of the flow, and then reads the boxes, the
// controls, LastReport() and the folder.
class FlowsOffline : public ::testing::Test {
protected:
    void SetUp() override
    {
        flows.m_comm.g_nFpCount = 3000;
        // The image size is global and outlives the fixture; without this reset an image opened in
        // one test would still be the current one in the next.
        g_nImageWidth = g_nImageHeight = 0;
        flows.InitControls();
        // The English texts, as the dialog's English button leaves them.
        ui.controls.nLanguage = flows.m_ctl.nLanguage = 1;
        // Comes last, so that whatever the set-up itself put into the records is not counted as a
        // result of the test.
        ui.ClearRecords();
    }

    // Steps of 7 run through all 256 byte values before they repeat, so shifted or cut contents
    // differ from the original. byFirst gives files of different origin different first bytes.
    std::vector<uint8_t> Bytes(size_t n, uint8_t byFirst = 0)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(byFirst + i * 7);
        return v;
    }

    // Opens a template file through the flow.
    void OpenTemplate(const std::string& strPath)
    {
        ui.openFiles.push_back(strPath);
        flows.OnOpenTemplate();
    }

    // The flow is built on this object, so ui has to be declared before flows: members are
    // constructed in this order and destroyed in the reverse one.
    ScriptedUi ui;
    CFlows flows{ui};
    TempDir dir;
};

TEST_F(FlowsOffline, OpenTemplateShowsItsBytes)
{
    const std::vector<uint8_t> tmpl = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    WriteFileBytes(dir / "t.fpt", tmpl);
    OpenTemplate(dir / "t.fpt");
    ASSERT_EQ(ui.fileSpecs.size(), 1u);
    EXPECT_EQ(ui.fileSpecs[0].strFilter, "Template File(*.fpt)|*.fpt|");
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(flows.m_bTemplateValid, 1);
    EXPECT_EQ(flows.m_nTemplateSize, 10);
    EXPECT_EQ(0, std::memcmp(flows.m_abTemplate, tmpl.data(), tmpl.size()));
    EXPECT_EQ(ui.controls.strTemplate, "00 11 22 33 44 55 66 77 \r\n88 99 ");
}

TEST_F(FlowsOffline, OpenTemplateRefusesWhatDoesNotFit)
{
    // A valid template is loaded first, so that each refusal below has something it could wrongly
    // overwrite.
    WriteFileBytes(dir / "good.fpt", Bytes(498, 1));
    OpenTemplate(dir / "good.fpt");
    ASSERT_EQ(flows.m_nTemplateSize, 498);
    const std::string strShown = ui.controls.strTemplate;

    // One byte more than the template buffer: refused, the held template stays.
    WriteFileBytes(dir / "big.fpt", Bytes(TEMPLATE_BUFFER_SIZE + 1, 9));
    OpenTemplate(dir / "big.fpt");
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].strText, "Template file is too large! (at most 2048 bytes)");
    EXPECT_EQ(flows.m_nTemplateSize, 498);
    EXPECT_EQ(flows.m_abTemplate[0], 1);
    EXPECT_EQ(ui.controls.strTemplate, strShown);

    // Exactly the buffer's size is a template.
    WriteFileBytes(dir / "full.fpt", Bytes(TEMPLATE_BUFFER_SIZE, 3));
    OpenTemplate(dir / "full.fpt");
    EXPECT_EQ(flows.m_nTemplateSize, TEMPLATE_BUFFER_SIZE);

    // A failed open appends the system's reason on a second line, and the template of 2048 bytes
    // loaded before stays held.
    OpenTemplate(dir / "missing.fpt");
    EXPECT_EQ(ui.boxes.back().strText, "Error opening template file!\nNo such file or directory");
    EXPECT_EQ(flows.m_nTemplateSize, TEMPLATE_BUFFER_SIZE);

    // A cancelled box changes nothing and says nothing.
    ui.boxes.clear();
    // An empty optional plays the operator cancelling the file box.
    ui.openFiles.push_back(std::nullopt);
    flows.OnOpenTemplate();
    EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(FlowsOffline, SaveTemplateNamesAndRoundTrip)
{
    // Without a template the flow stops before the file box: fileSpecs stays empty, and no answer
    // needs to be queued.
    flows.OnSaveTemplate();
    ASSERT_EQ(ui.BoxTexts(), std::vector<std::string>{"template is not exist!"});
    EXPECT_TRUE(ui.fileSpecs.empty());

    const std::vector<uint8_t> tmpl = Bytes(700, 5);
    WriteFileBytes(dir / "src.fpt", tmpl);
    OpenTemplate(dir / "src.fpt");
    const std::string strShown = ui.controls.strTemplate;
    ui.boxes.clear();

    const struct {
        const char* pszTyped;
        const char* pszWritten;
    } cases[] = {{"a", "a.fpt"}, {"b.fpt", "b.fpt"}, {"A.FPT", "A.FPT.fpt"}};
    for (const auto& c : cases) {
        ui.saveFiles.push_back(dir / c.pszTyped);
        flows.OnSaveTemplate();
        EXPECT_EQ(ui.boxes.back().strText, "Success!");
        EXPECT_EQ(ReadFileBytes(dir / c.pszWritten), tmpl) << c.pszWritten;
    }
    // The exact list also shows that no save left a temporary file behind. Upper case sorts first
    // here.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"A.FPT.fpt", "a.fpt", "b.fpt", "src.fpt"}));

    // Reopened, the file shows and holds the same template.
    OpenTemplate(dir / "a.fpt");
    EXPECT_EQ(ui.controls.strTemplate, strShown);
    EXPECT_EQ(flows.m_nTemplateSize, 700);
}

TEST_F(FlowsOffline, SaveTemplateReportsFailedWrites)
{
    WriteFileBytes(dir / "src.fpt", Bytes(700));
    OpenTemplate(dir / "src.fpt");

    // A missing folder fails when the file is created and a full disk fails when it is written;
    // the two stages have different messages.
    ui.saveFiles.push_back(dir / "no-such-dir/x");
    flows.OnSaveTemplate();
    EXPECT_EQ(ui.boxes.back().strText, "Error creating template file!\nNo such file or directory");

    {
        // 100 bytes are fewer than the template's 700, so the file can be created and the failure
        // comes while writing.
        FileSizeLimit limit(100);
        ui.saveFiles.push_back(dir / "full");
        flows.OnSaveTemplate();
    }
    EXPECT_EQ(ui.boxes.back().strText, "Error writing template file!\nFile too large");
    EXPECT_EQ(flows.LastReport().status, FlowStatus::Failed);
    // No cut template is left to be restored later.
    EXPECT_NE(::access((dir / "full.fpt").c_str(), F_OK), 0);
}

// A save that fails half-way (here a full disk) leaves the file that was
// there as it was, leaves no partial file, and says why.
TEST_F(FlowsOffline, AFailedSaveKeepsTheOldFile)
{
    WriteFileBytes(dir / "src.fpt", Bytes(700));
    OpenTemplate(dir / "src.fpt");
    g_nImageWidth = 242;
    g_nImageHeight = 266;
    std::memset(g_abImage, 128, 242 * 266);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteFileBytes(dir / "keep.fpt", old);
    WriteFileBytes(dir / "keep.bmp", old);
    const std::vector<std::string> before = {"keep.bmp", "keep.fpt", "src.fpt"};
    ASSERT_EQ(dir.List(), before);

    // The first two rows save over an existing file and the third to a new name. The list of names
    // must stay the same for all three, so a failed save may not leave an empty "new.bmp" either.
    const struct {
        const char* pszName;
        void (CFlows::*pfnSave)();
        const char* pszBox;
    } cases[] = {
        {"keep.fpt", &CFlows::OnSaveTemplate, "Error writing template file!\nFile too large"},
        {"keep.bmp", &CFlows::OnSaveImage, "Save Fail!!!\nFile too large"},
        {"new.bmp", &CFlows::OnSaveImage, "Save Fail!!!\nFile too large"},
    };
    for (const auto& c : cases) {
        {
            // With a limit of 0 not even the first byte can be written, whatever the size of the
            // file.
            FileSizeLimit limit(0);
            ui.saveFiles.push_back(dir / c.pszName);
            (flows.*c.pfnSave)();
        }
        EXPECT_EQ(ui.boxes.back().strText, c.pszBox) << c.pszName;
        EXPECT_EQ(flows.LastReport().status, FlowStatus::Failed) << c.pszName;
        EXPECT_EQ(dir.List(), before) << c.pszName;
    }
    // The list above compares names only; these two lines show that the contents survived as well.
    EXPECT_EQ(ReadFileBytes(dir / "keep.fpt"), old);
    EXPECT_EQ(ReadFileBytes(dir / "keep.bmp"), old);
}

// Templates and finger images are biometric data: whatever the umask, the
// files saved are the owner's alone, also when they replace a file of the
// owner's that others could read.
TEST_F(FlowsOffline, SavedFilesAreOwnerOnly)
{
    // Under 022 an ordinary new file gets mode 0644, as the check on "real.fpt" confirms. The 0600
    // found at the end therefore comes from the save and not from the mask.
    Umask mask(022);
    WriteFileBytes(dir / "src.fpt", Bytes(700));
    OpenTemplate(dir / "src.fpt");
    WriteFileBytes(dir / "real.fpt", {1, 2, 3});
    ASSERT_EQ(ModeOf(dir / "real.fpt"), 0644u);

    for (const char* pszName : {"t.fpt", "real.fpt"}) {
        ui.saveFiles.push_back(dir / pszName);
        flows.OnSaveTemplate();
        EXPECT_EQ(ui.boxes.back().strText, "Success!") << pszName;
    }
    ui.saveFiles.push_back(dir / "f.bmp");
    flows.OnSaveImage();
    EXPECT_EQ(ui.boxes.back().strText, "Save Success\n" + (dir / "f.bmp"));

    EXPECT_EQ(ModeOf(dir / "t.fpt"), 0600u);
    EXPECT_EQ(ModeOf(dir / "f.bmp"), 0600u);
    EXPECT_EQ(ModeOf(dir / "real.fpt"), 0600u);
    // The replaced file must hold the new template in full, not just have a tighter mode.
    EXPECT_EQ(ReadFileBytes(dir / "real.fpt"), Bytes(700));
}

// In a folder others can write, what someone put at the name is neither
// followed nor written to: a link would lead the save onto a file of the
// operator's choosing, a FIFO would hand the template to whoever reads it.
TEST_F(FlowsOffline, SavesGoNeitherThroughALinkNorIntoAFifo)
{
    WriteFileBytes(dir / "src.fpt", Bytes(700));
    OpenTemplate(dir / "src.fpt");
    g_nImageWidth = 4;
    g_nImageHeight = 4;
    std::memset(g_abImage, 128, 16);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteFileBytes(dir / "victim", old);

    // Templates and images are saved by different handlers, so each kind of obstacle is tried with
    // both.
    const struct {
        const char* pszName;
        bool bFifo;
        void (CFlows::*pfnSave)();
        const char* pszBox;
    } cases[] = {
        {"link.fpt", false, &CFlows::OnSaveTemplate, "Error creating template file!\nnot a regular file (a symbolic link)"},
        {"link.bmp", false, &CFlows::OnSaveImage, "Save Fail!!!\nnot a regular file (a symbolic link)"},
        {"fifo.fpt", true, &CFlows::OnSaveTemplate, "Error creating template file!\nnot a regular file (a FIFO)"},
        {"fifo.bmp", true, &CFlows::OnSaveImage, "Save Fail!!!\nnot a regular file (a FIFO)"},
    };
    for (const auto& c : cases) {
        const std::string strPath = dir / c.pszName;
        int fdReader = -1;
        if (c.bFifo) {
            ASSERT_EQ(::mkfifo(strPath.c_str(), 0666), 0);
            // O_NONBLOCK lets the reader open the FIFO without waiting for a writer. It must be
            // open before the save: without a reader a non-blocking open for writing would fail by
            // itself, and the test would not show that the kind of file was the reason.
            fdReader = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fdReader, 0);
        } else {
            ASSERT_EQ(::symlink((dir / "victim").c_str(), strPath.c_str()), 0);
        }
        ui.saveFiles.push_back(strPath);
        (flows.*c.pfnSave)();
        EXPECT_EQ(ui.boxes.back().strText, c.pszBox) << c.pszName;
        EXPECT_EQ(flows.LastReport().status, FlowStatus::Failed) << c.pszName;
        EXPECT_EQ(ReadFileBytes(dir / "victim"), old) << c.pszName;
        if (fdReader >= 0) {
            uint8_t by = 0;
            // With no writer left, read() returns 0 on an empty FIFO; a single byte from the save
            // would make it return 1.
            EXPECT_EQ(::read(fdReader, &by, 1), 0) << c.pszName << ": the FIFO received bytes";
            ::close(fdReader);
        }
        struct stat st {};
        // lstat looks at the name itself, so a link replaced by a regular file would be noticed
        // although its target is unchanged.
        ASSERT_EQ(::lstat(strPath.c_str(), &st), 0) << c.pszName;
        EXPECT_TRUE(c.bFifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << c.pszName;
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"fifo.bmp", "fifo.fpt", "link.bmp", "link.fpt", "src.fpt", "victim"}));
}

// A FIFO picked by mistake must not hang the dialog; it, a folder and a device
// are refused as what they are.
TEST_F(FlowsOffline, OnlyRegularFilesAreReadAndNothingWaits)
{
    ASSERT_EQ(::mkdir((dir / "folder.bmp").c_str(), 0700), 0);
    // The extension picks the reader, and with it the message: the same kind of obstacle gives
    // "Load Fail!!!" for .bmp and "Can't open image file" for .raw.
    const struct {
        std::string strPath;
        void (CFlows::*pfnFlow)();
        const char* pszBox;
    } cases[] = {
        {dir / "fifo.fpt", &CFlows::OnOpenTemplate, "Error opening template file!\nnot a regular file (a FIFO)"},
        {dir / "fifo.bmp", &CFlows::OnOpenImage, "Load Fail!!!\nnot a regular file (a FIFO)"},
        {dir / "fifo.raw", &CFlows::OnOpenImage,
         "Can't open image file. Please reopen it.\nnot a regular file (a FIFO)"},
        {dir / "fifo.bin", &CFlows::OnUpgrade, "Error opening firmware file!\nnot a regular file (a FIFO)"},
        {dir / "folder.bmp", &CFlows::OnOpenImage, "Load Fail!!!\nnot a regular file (a folder)"},
        {"/dev/null", &CFlows::OnUpgrade, "Error opening firmware file!\nnot a regular file (a device)"},
    };
    for (const auto& c : cases) {
        // Only these rows need a FIFO made for them; the folder was created above, and the device
        // belongs to the system.
        if (c.strPath.find("/fifo.") != std::string::npos) {
            ASSERT_EQ(::mkfifo(c.strPath.c_str(), 0600), 0);
        }
        ui.boxes.clear();
        ui.openFiles.push_back(c.strPath);
        // The guard is used for every row. For the folder and the device it just runs the flow, as
        // long as that returns within ten seconds.
        EXPECT_TRUE(ReturnsWithoutAWriter(c.strPath, [&] { (flows.*c.pfnFlow)(); })) << c.strPath;
        EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{c.pszBox}) << c.strPath;
        EXPECT_EQ(flows.m_bTemplateValid, 0);
        EXPECT_EQ(flows.m_bImageValid, 0);
    }
}

TEST_F(FlowsOffline, OpenRawImage)
{
    const int w = 256, h = 360;
    std::vector<uint8_t> raw(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) raw[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x ^ y);
    WriteFileBytes(dir / "f.raw", raw);
    // Checked on purpose, so that the 1:1 drawing expected below cannot come from the checkbox
    // being off.
    ui.controls.bStretch = true;
    ui.openFiles.push_back(dir / "f.raw");
    flows.OnOpenImage();
    ASSERT_TRUE(ui.boxes.empty());
    EXPECT_EQ(ui.fileSpecs[0].strFilter, "BMP File(*.bmp)|*.bmp|RAW File(*.raw)|*.raw|All File(*.*)|*.*||");
    EXPECT_EQ(g_nImageWidth, 242);
    EXPECT_EQ(g_nImageHeight, 266);
    EXPECT_EQ(flows.m_bImageValid, 1);
    // The 256 x 360 file is cropped to its centre while loading. The first pixel comes from column
    // 7, row 47, and the last from column 7 + 241 = 248, row 47 + 265 = 312.
    EXPECT_EQ(g_abImage[0], raw[static_cast<size_t>(47) * w + 7]);
    EXPECT_EQ(g_abImage[242 * 266 - 1], raw[static_cast<size_t>(312) * w + 248]);
    EXPECT_EQ(ui.nImageWidth, 242);
    EXPECT_FALSE(ui.bImageStretch);  // Open draws as Up Image does: 1:1 with Stretch checked
    EXPECT_TRUE(ui.results.empty());  // the result box is not touched
}

TEST_F(FlowsOffline, RawImageErrors)
{
    // A raw file has no header, so its length is the only check on its size: 256 x 360 needs
    // 92,160 bytes, and 1000 are refused. The second file has the right length, so only its
    // extension can be what turns it away.
    WriteFileBytes(dir / "short.raw", std::vector<uint8_t>(1000, 1));
    WriteFileBytes(dir / "upper.RAW", std::vector<uint8_t>(256 * 360, 1));
    const struct {
        std::string strFile;
        const char* pszMessage;
        const char* pszCaption;
    } cases[] = {
        {dir / "short.raw", "Image size is not correct. Reset the image size.", "Load Image"},
        {dir / "none.raw", "Can't open image file. Please reopen it.\nNo such file or directory", "Load Image"},
        // Only a lower-case extension is raw; the BMP reader refuses this one.
        {dir / "upper.RAW", "Load Fail!!!", ""},
    };
    for (const auto& c : cases) {
        ui.boxes.clear();
        ui.openFiles.push_back(c.strFile);
        flows.OnOpenImage();
        ASSERT_EQ(ui.boxes.size(), 1u) << c.strFile;
        EXPECT_EQ(ui.boxes[0].strText, c.pszMessage);
        EXPECT_EQ(ui.boxes[0].strCaption, c.pszCaption);
        // The row with the empty caption comes from the BMP path, for which no icon is pinned.
        if (*c.pszCaption) {
            EXPECT_EQ(ui.boxes[0].icon, FlowIcon::Warning);
        }
        EXPECT_EQ(flows.m_bImageValid, 0);
        EXPECT_EQ(g_nImageWidth, 0);
    }
}

TEST_F(FlowsOffline, OpenBmpImageAndRefuseOneTooLarge)
{
    // 300 x 333 = 99,900 pixels, close to the largest image the buffer takes.
    std::vector<uint8_t> px(static_cast<size_t>(300) * 333);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(SaveGrayBmp((dir / "ok.bmp").c_str(), 300, 333, px.data()), 1);
    ui.openFiles.push_back(dir / "ok.bmp");
    flows.OnOpenImage();
    ASSERT_TRUE(ui.boxes.empty());
    EXPECT_EQ(g_nImageWidth, 300);
    EXPECT_EQ(g_nImageHeight, 333);
    EXPECT_EQ(0, std::memcmp(g_abImage, px.data(), px.size()));

    // 317 x 316 = 100,172 pixels: more than the image buffer holds.
    std::vector<uint8_t> big(static_cast<size_t>(317) * 316, 200);
    ASSERT_EQ(SaveGrayBmp((dir / "big.bmp").c_str(), 317, 316, big.data()), 1);
    ui.openFiles.push_back(dir / "big.bmp");
    flows.OnOpenImage();
    ASSERT_EQ(ui.boxes.size(), 1u);
    // rfind with position 0 only tests the beginning, so a reason may follow the message.
    EXPECT_EQ(ui.boxes[0].strText.rfind("Load Fail!!!", 0), 0u) << ui.boxes[0].strText;
    // The refused file must not disturb the current image: size and pixels are still those of
    // "ok.bmp".
    EXPECT_EQ(g_nImageWidth, 300);
    EXPECT_EQ(g_abImage[0], px[0]);
}

TEST_F(FlowsOffline, SaveImage)
{
    // Right after start the current image is 0 x 0, and that is what is saved.
    ui.saveFiles.push_back(dir / "empty.bmp");
    flows.OnSaveImage();
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Save Success\n" + (dir / "empty.bmp")});
    EXPECT_EQ(ui.fileSpecs[0].strFilter, "Image File(*.bmp)|*.bmp|");
    EXPECT_EQ(ui.fileSpecs[0].strDefaultName, "Finger.bmp");
    // 14 + 40 bytes of headers and a palette of 256 x 4 bytes make 1078, with no pixels after
    // them.
    EXPECT_EQ(ReadFileBytes(dir / "empty.bmp").size(), 1078u);

    g_nImageWidth = 242;
    g_nImageHeight = 266;
    std::memset(g_abImage, 128, 242 * 266);
    ui.saveFiles.push_back(dir / "f.bmp");
    flows.OnSaveImage();
    // BMP rows are padded to a multiple of four bytes, so 242 becomes 244: 244 x 266 + 1078 =
    // 65,982.
    EXPECT_EQ(ReadFileBytes(dir / "f.bmp").size(), 65982u);

    {
        // 2000 bytes hold the 1078 in front of the pixels and a few rows, so the limit is reached
        // in the middle of the image.
        FileSizeLimit limit(2000);
        ui.saveFiles.push_back(dir / "cut.bmp");
        flows.OnSaveImage();
    }
    EXPECT_EQ(ui.boxes.back().strText, "Save Fail!!!\nFile too large");
}

TEST_F(FlowsOffline, OpenOffersTheLastImageFileWhileItIsThere)
{
    // Opens the image box, cancels it, and returns the name it was offered. Cancelling loads
    // nothing, so the question itself does not change the answer to the next one.
    const auto Offered = [this] {
        ui.openFiles.push_back(std::nullopt);
        flows.OnOpenImage();
        return ui.fileSpecs.back().strDefaultName;
    };
    // A name that is not there would only send the operator looking.
    EXPECT_EQ(Offered(), "");
    ui.saveFiles.push_back(dir / "saved.bmp");
    flows.OnSaveImage();
    EXPECT_EQ(Offered(), dir / "saved.bmp");
    // The name is still remembered here; the box must find out at each opening whether the file
    // exists.
    std::remove((dir / "saved.bmp").c_str());
    EXPECT_EQ(Offered(), "");
}

TEST_F(FlowsOffline, ParameterValuesAreCheckedBeforeSending)
{
    // Two checks run in turn. Text that is not decimal, or longer than ten characters, gives
    // "correct value!"; only a number that passes is held against the range of its type. Type 3
    // takes its value from the list, so there an index of -1 means that nothing was chosen, and
    // type -1 stops the flow first of all.
    const struct {
        int nType;
        const char* pszValue;
        int nListIndex;
        const char* pszMessage;
    } cases[] = {
        {0, "0", 0, "Please input correct device id(1~255)"},
        {0, "256", 0, "Please input correct device id(1~255)"},
        {1, "11", 0, "Please input correct security level(1~10)"},
        {1, "0", 0, "Please input correct security level(1~10)"},
        {2, "2", 0, "Please input correct duplication check(0, 1)"},
        {4, "2", 0, "Please input correct auto learn(0, 1)"},
        {3, "", -1, "Please input correct baudrate(1~8)"},
        {0, "abc", 0, "Please input correct value!"},
        {0, "", 0, "Please input correct value!"},
        {0, "-1", 0, "Please input correct value!"},
        {1, "12345678901", 0, "Please input correct value!"},
        {1, "00000000005", 0, "Please input correct value!"},
        // Ten digits read as a signed number saturate and fail the range.
        {1, "4294967295", 0, "Please input correct security level(1~10)"},
        {-1, "1", 0, "Please select parameter type!"},
    };
    for (const auto& c : cases) {
        ui.boxes.clear();
        ui.controls.nParamType = c.nType;
        ui.controls.strParamValue = c.pszValue;
        ui.controls.nParamValueIndex = c.nListIndex;
        flows.OnSetParam();
        ASSERT_EQ(ui.boxes.size(), 1u) << c.pszMessage;
        EXPECT_EQ(ui.boxes[0].strText, c.pszMessage);
        EXPECT_EQ(flows.LastReport().status, FlowStatus::BadInput);
    }
    // Reading a parameter needs no value, so the missing type is the only thing to refuse.
    ui.boxes.clear();
    ui.controls.nParamType = -1;
    flows.OnGetParam();
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Please select parameter type!"});
}

TEST_F(FlowsOffline, ParamTypeChangeSwapsTheValueControlAndEmptiesIt)
{
    // A value typed for one type must not remain for the next, where 7 could mean something else.
    // Type 3 shows the list, and type 1 brings the text field back.
    ui.controls.strParamValue = "7";
    ui.controls.nParamType = 3;
    flows.OnParamTypeChange();
    EXPECT_TRUE(ui.bParamValueList);
    EXPECT_EQ(ui.controls.strParamValue, "");
    ui.controls.nParamType = 1;
    flows.OnParamTypeChange();
    EXPECT_FALSE(ui.bParamValueList);
}

TEST_F(FlowsOffline, GatesInFrontOfTheModule)
{
    // The first four rows have a valid user id, so their message can only come from the missing
    // template or image. Deleting all and counting users ask for a valid id too, though they
    // concern more than one user.
    const struct {
        const char* pszName;
        void (CFlows::*pfn)();
        const char* pszUserId;
        const char* pszMessage;
    } cases[] = {
        {"identify template", &CFlows::OnIdentifyTemplate, "1", "Please open template file to verify!"},
        {"verify down template", &CFlows::OnVerifyDownTemplate, "1", "Please open template file to verify!"},
        {"identify image", &CFlows::OnIdentifyImage, "1", "Please open image file to verify!"},
        {"down template", &CFlows::OnDownTemplate, "1", "Please open template!"},
        {"delete all", &CFlows::OnDeleteAll, "", "Please input correct user id(1~3000)"},
        {"user count", &CFlows::OnGetUserCount, "", "Please input correct user id(1~3000)"},
        {"status", &CFlows::OnGetStatus, "3001", "Please input correct user id(1~3000)"},
        {"enroll", &CFlows::OnEnroll, "0", "Please input correct user id(1~3000)"},
        {"verify", &CFlows::OnVerify, "x", "Please input correct user id(1~3000)"},
        {"module sn", &CFlows::OnSetModuleSN, "1", "Please input SN less than 16 letters!"},
    };
    // 17 letters, one more than the module's 16 bytes. It stays set for all rows, but only the
    // serial number flow objects to it.
    ui.controls.strModuleSN = "ABCDEFGHIJKLMNOPQ";
    for (const auto& c : cases) {
        ui.boxes.clear();
        ui.results.clear();
        ui.controls.strUserId = c.pszUserId;
        (flows.*c.pfn)();
        EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{c.pszMessage}) << c.pszName;
        // Nothing may appear in the result box, since a refused input ends the flow before a
        // command is started.
        EXPECT_TRUE(ui.results.empty()) << c.pszName;
        EXPECT_EQ(flows.LastReport().status, FlowStatus::BadInput) << c.pszName;
    }
}

TEST_F(FlowsOffline, ConnectChecksTheDeviceId)
{
    // The two values lie just outside either end. 0 is allowed for connecting, while setting the
    // device id as a parameter starts at 1.
    for (int nId : {256, -1}) {
        ui.boxes.clear();
        ui.controls.nDeviceId = nId;
        flows.OnConnect();
        EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Please input correct device id(0~255)"});
        EXPECT_FALSE(flows.IsConnected());
    }
}

TEST_F(FlowsOffline, ConnectToAMissingPortStaysDisconnected)
{
    ui.controls.strPortName = dir / "no-such-tty";
    flows.OnConnect();
    // The ports present depend on the machine and on the simulators running.
    const std::string strHead = "Failed to open " + (dir / "no-such-tty") + " port!\n" + (dir / "no-such-tty") +
                                " does not exist on this computer (present: ";
    ASSERT_EQ(ui.BoxTexts().size(), 1u);
    // Only the beginning is compared, up to where the list of ports starts.
    EXPECT_EQ(ui.BoxTexts()[0].compare(0, strHead.size(), strHead), 0) << ui.BoxTexts()[0];
    EXPECT_FALSE(flows.IsConnected());
    // An optional that was never set counts as disabled, so the test accepts both a flow that
    // disables the commands and one that leaves them alone.
    EXPECT_FALSE(ui.commandsEnabled.value_or(false));
}

TEST_F(FlowsOffline, ProgressRewritesTheResultBoxAndPumps)
{
    // The kind selects the first line of the text. 7 is none of the named kinds and leaves the gap
    // between the two blanks empty, but the percentage is still shown.
    const struct {
        int nKind;
        const char* pszText;
    } cases[] = {
        {PROGRESS_KIND_DOWN_IMAGE, "Downloading image...\r\n45%..."},
        {PROGRESS_KIND_UP_IMAGE, "Uploading image...\r\n45%..."},
        {PROGRESS_KIND_FIRMWARE, "Downloading firmware...\r\n45%..."},
        {7, "Downloading ...\r\n45%..."},
    };
    IProtocolWindow* pWnd = flows.m_comm.m_hProgressWnd;
    ASSERT_NE(pWnd, nullptr);
    for (const auto& c : cases) {
        // Taken before each message, because the counter runs on: one progress message must pump
        // exactly once, which lets the dialog repaint during a long transfer.
        const int nPumps = ui.nPumps;
        pWnd->OnProtocolMessage(WM_PROTOCOL_PROGRESS, 45, c.nKind);
        EXPECT_EQ(ui.Result(), c.pszText);
        EXPECT_EQ(ui.nPumps, nPumps + 1);
    }
    // The other notifications change nothing visible.
    pWnd->OnProtocolMessage(WM_PROTOCOL_SEND, 0, 0);
    pWnd->OnProtocolMessage(WM_PROTOCOL_RECEIVE, 0, 0);
    EXPECT_EQ(ui.Result(), "Downloading ...\r\n45%...");
}

TEST_F(FlowsOffline, UpgradeWithAMissingFile)
{
    ui.openFiles.push_back(dir / "fw.bin");
    flows.OnUpgrade();
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Error opening firmware file!\nNo such file or directory"});
    EXPECT_EQ(ui.fileSpecs[0].strFilter, "BINARY File(*.bin)|*.bin|All File(*.*)|*.*||");
}

// No module holds 16 MiB of firmware: a larger file is refused before any of
// it is read, whatever its size (sparse files here, so the disk stays empty).
TEST_F(FlowsOffline, UpgradeRefusesAFileLargerThanAnyFirmware)
{
    // The first size is one byte above 16 x 1,048,576. The second does not fit in 32 bits: cut to
    // them, 5 GiB would be reported as 1,073,741,824 bytes.
    const struct {
        off_t nSize;
        const char* pszBox;
    } cases[] = {
        {16 * 1024 * 1024 + 1, "Firmware file is too large! (16777217 bytes; a firmware file holds at most 16 MiB)"},
        {off_t{5} << 30, "Firmware file is too large! (5368709120 bytes; a firmware file holds at most 16 MiB)"},
    };
    for (const auto& c : cases) {
        const std::string strPath = dir / "fw.bin";
        // The second round uses the same name again; O_TRUNC empties it before it gets its new
        // size.
        const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending a file this way sets its length without writing any data.
        ASSERT_EQ(::ftruncate(fd, c.nSize), 0);
        ::close(fd);
        ui.boxes.clear();
        ui.openFiles.push_back(strPath);
        flows.OnUpgrade();
        EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{c.pszBox});
        EXPECT_EQ(flows.LastReport().status, FlowStatus::BadInput);
    }
}

// The upgrade's percentage, past the 42 MB where bytes times 100 leave 32 bits.
TEST(TransferPercent, WholePercentOfAnySize)
{
    // Fractions are dropped: 512 of 5000 is 10.24 and gives 10, and 42,000,384 of 43,000,000 is
    // 97.67 and gives 97. 43,000,000 x 100 already exceeds 4,294,967,295, so the product needs 64
    // bits. An empty transfer counts as finished and must not divide by zero.
    const struct {
        uint64_t nDone, nTotal;
        int nPercent;
    } cases[] = {
        {0, 5000, 0},
        {512, 5000, 10},
        {5000, 5000, 100},
        {42'000'384, 43'000'000, 97},
        {43'000'000, 43'000'000, 100},
        {2'147'483'648, 4'294'967'295, 50},
        {4'294'967'295, 4'294'967'295, 100},
        {0, 0, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferPercent(c.nDone, c.nTotal), c.nPercent) << c.nDone << "/" << c.nTotal;
}

}  // namespace
