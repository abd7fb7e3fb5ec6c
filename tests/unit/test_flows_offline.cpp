// Flows that need no module, or stop before one is asked: template and image
// files, and the input checks in front of the module commands.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "ScriptedUi.h"
#include "flows/Flows.h"
#include "imaging/BmpFile.h"

namespace {

// Writes beyond n bytes fail (EFBIG) for as long as it lives: a full disk
// that also bites when the tests run as root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t nBytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit r = m_old;
        r.rlim_cur = nBytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    rlimit m_old{};
};

class FlowsOffline : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nFpCount = 3000;
        g_nImageWidth = g_nImageHeight = 0;
        flows.InitControls();
        ui.ClearRecords();
    }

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

    OpenTemplate(dir / "missing.fpt");
    EXPECT_EQ(ui.boxes.back().strText, "Error opening template file!\nNo such file or directory");
    EXPECT_EQ(flows.m_nTemplateSize, TEMPLATE_BUFFER_SIZE);

    // A cancelled box changes nothing and says nothing.
    ui.boxes.clear();
    ui.openFiles.push_back(std::nullopt);
    flows.OnOpenTemplate();
    EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(FlowsOffline, SaveTemplateNamesAndRoundTrip)
{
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

    ui.saveFiles.push_back(dir / "no-such-dir/x");
    flows.OnSaveTemplate();
    EXPECT_EQ(ui.boxes.back().strText, "Error creating template file!\nNo such file or directory");

    {
        FileSizeLimit limit(100);
        ui.saveFiles.push_back(dir / "full");
        flows.OnSaveTemplate();
    }
    EXPECT_EQ(ui.boxes.back().strText, "Error writing template file!\nFile too large");
    EXPECT_EQ(flows.LastReport().status, FlowStatus::Failed);
    // No cut template is left to be restored later.
    EXPECT_NE(::access((dir / "full.fpt").c_str(), F_OK), 0);
}

TEST_F(FlowsOffline, OpenRawImage)
{
    const int w = 256, h = 360;
    std::vector<uint8_t> raw(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) raw[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x ^ y);
    WriteFileBytes(dir / "f.raw", raw);
    ui.controls.bStretch = true;
    ui.openFiles.push_back(dir / "f.raw");
    flows.OnOpenImage();
    ASSERT_TRUE(ui.boxes.empty());
    EXPECT_EQ(ui.fileSpecs[0].strFilter, "BMP File(*.bmp)|*.bmp|RAW File(*.raw)|*.raw|All File(*.*)|*.*||");
    EXPECT_EQ(g_nImageWidth, 242);
    EXPECT_EQ(g_nImageHeight, 266);
    EXPECT_EQ(flows.m_bImageValid, 1);
    EXPECT_EQ(g_abImage[0], raw[static_cast<size_t>(47) * w + 7]);
    EXPECT_EQ(g_abImage[242 * 266 - 1], raw[static_cast<size_t>(312) * w + 248]);
    EXPECT_EQ(ui.nImageWidth, 242);
    EXPECT_TRUE(ui.bImageStretch);  // Open draws as the Stretch box says
    EXPECT_TRUE(ui.results.empty());  // the result box is not touched
}

TEST_F(FlowsOffline, RawImageErrors)
{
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
        if (*c.pszCaption) {
            EXPECT_EQ(ui.boxes[0].icon, FlowIcon::Warning);
        }
        EXPECT_EQ(flows.m_bImageValid, 0);
        EXPECT_EQ(g_nImageWidth, 0);
    }
}

TEST_F(FlowsOffline, OpenBmpImageAndRefuseOneTooLarge)
{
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
    EXPECT_EQ(ui.boxes[0].strText.rfind("Load Fail!!!", 0), 0u) << ui.boxes[0].strText;
    EXPECT_EQ(g_nImageWidth, 300);
    EXPECT_EQ(g_abImage[0], px[0]);
}

TEST_F(FlowsOffline, SaveImage)
{
    // Right after start the current image is 0 x 0, and that is what is saved.
    ui.saveFiles.push_back(dir / "empty.bmp");
    flows.OnSaveImage();
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Save Success"});
    EXPECT_EQ(ui.fileSpecs[0].strFilter, "Image File(*.bmp)|*.bmp|");
    EXPECT_EQ(ReadFileBytes(dir / "empty.bmp").size(), 1078u);

    g_nImageWidth = 242;
    g_nImageHeight = 266;
    std::memset(g_abImage, 128, 242 * 266);
    ui.saveFiles.push_back(dir / "f.bmp");
    flows.OnSaveImage();
    EXPECT_EQ(ReadFileBytes(dir / "f.bmp").size(), 65982u);

    {
        FileSizeLimit limit(2000);
        ui.saveFiles.push_back(dir / "cut.bmp");
        flows.OnSaveImage();
    }
    EXPECT_EQ(ui.boxes.back().strText, "Save Fail!!!\nFile too large");
}

TEST_F(FlowsOffline, ParameterValuesAreCheckedBeforeSending)
{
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
    ui.boxes.clear();
    ui.controls.nParamType = -1;
    flows.OnGetParam();
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Please select parameter type!"});
}

TEST_F(FlowsOffline, ParamTypeChangeSwapsTheValueControlAndEmptiesIt)
{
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
    ui.controls.strModuleSN = "ABCDEFGHIJKLMNOPQ";
    for (const auto& c : cases) {
        ui.boxes.clear();
        ui.results.clear();
        ui.controls.strUserId = c.pszUserId;
        (flows.*c.pfn)();
        EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{c.pszMessage}) << c.pszName;
        EXPECT_TRUE(ui.results.empty()) << c.pszName;
        EXPECT_EQ(flows.LastReport().status, FlowStatus::BadInput) << c.pszName;
    }
}

TEST_F(FlowsOffline, ConnectChecksTheDeviceId)
{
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
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Failed to open " + (dir / "no-such-tty") +
                                                      " port!\nNo such file or directory"});
    EXPECT_FALSE(flows.IsConnected());
    EXPECT_FALSE(ui.commandsEnabled.value_or(false));
}

TEST_F(FlowsOffline, ProgressRewritesTheResultBoxAndPumps)
{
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

}  // namespace
