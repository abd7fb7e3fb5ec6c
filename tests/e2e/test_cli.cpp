// quorvane-cli as scripts use it: against quorvane-sim, text and JSON, exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Folders.h"
#include "RunProcess.h"
#include "crypt/Sha256.h"
#include "imaging/BmpFile.h"
#include "SimProcess.h"

extern char** environ;

namespace {

void WriteFile(const std::string& strPath, const std::string& strBytes)
{
    std::ofstream f(strPath, std::ios::binary);
    f << strBytes;
}

// A BMP header of w x h pixels at nBits per pixel, followed by nPixelBytes zero bytes.
std::string BmpBytes(int w, int h, int nBits, size_t nPixelBytes)
{
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t nOffset = 54 + (nBits <= 8 ? 4u << nBits : 0u);
    std::string s = "BM" + u32(static_cast<uint32_t>(nOffset + nPixelBytes)) + u32(0) + u32(nOffset);
    s += u32(40) + u32(static_cast<uint32_t>(w)) + u32(static_cast<uint32_t>(h)) + u16(1) + u16(static_cast<uint16_t>(nBits));
    s += u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0);
    return s + std::string(nOffset - 54 + nPixelBytes, '\0');
}

std::vector<std::string> Files(const std::string& strDir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(strDir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Cli : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args = {})
    {
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->Running()) << sim->Error();
    }
    ProcessResult Run(std::vector<std::string> args, std::function<int(const std::string&)> onOutput = nullptr,
                      std::vector<std::string> env = {})
    {
        std::vector<std::string> argv{QUORVANE_CLI_PATH};
        if (sim) {
            argv.push_back("--port");
            argv.push_back(sim->PtyPath());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 60000, env, onOutput);
    }
    // No serial port anywhere: neither --port nor QUORVANE_PORT.
    ProcessResult RunWithoutPort(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        ::unsetenv("QUORVANE_PORT");
        std::vector<std::string> argv{QUORVANE_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 60000, env);
    }

    std::unique_ptr<SimProcess> sim;
    TempDir dir;
};

TEST_F(Cli, EnrollVerifyIdentifyBackupRestore)
{
    Start({"--finger", "3"});
    auto r = Run({"enroll", "7", "--count", "2"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(r.strOut, "Result : Success\nTemplate No : 7\n");

    r = Run({"verify", "7"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strOut.rfind("Result : Success\nTemplate No : 7, Learn Result : ", 0), 0u) << r.strOut;

    r = Run({"--json", "identify"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"ok\":true"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"id\":7"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"match_ms\":"), std::string::npos) << r.strOut;

    ASSERT_EQ(sim->Control("finger 4").rfind("ok", 0), 0u);
    r = Run({"enroll", "2", "--count", "1"});
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"--json", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[2,7]"), std::string::npos) << r.strOut;

    const std::string strBackup = dir / "backup";
    ::mkdir(strBackup.c_str(), 0700);
    r = Run({"--json", "backup", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"count\":2"), std::string::npos) << r.strOut;
    EXPECT_EQ(Files(strBackup), (std::vector<std::string>{"0002.fpt", "0007.fpt", "manifest.json"}));
    // Named where the files are once moved in, not where they were staged.
    r = Run({"backup", strBackup + "/"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\nSaved 2 templates to " + strBackup + "\n"), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find(".quorvane-backup-"), std::string::npos) << r.strOut;

    r = Run({"delete", "--all"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strErr.find("Delete all"), std::string::npos) << r.strErr;  // the command was the answer
    r = Run({"count"});
    EXPECT_EQ(r.nExit, 0) << r.strOut;
    EXPECT_NE(r.strOut.find("Enroll Count = 0"), std::string::npos) << r.strOut;

    r = Run({"restore", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\nRestored 2 templates from " + strBackup + "\n"), std::string::npos) << r.strOut;
    // back in the slots the manifest names; the finger still identifies
    r = Run({"--json", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[2,7]"), std::string::npos) << r.strOut;
    ASSERT_EQ(sim->Control("finger 3").rfind("ok", 0), 0u);
    r = Run({"--json", "identify"});
    EXPECT_EQ(r.nExit, 0) << r.strOut;
    EXPECT_NE(r.strOut.find("\"id\":7"), std::string::npos) << r.strOut;

    // A folder without a manifest (as the dialog writes it) restores by position.
    ASSERT_EQ(::unlink((strBackup + "/manifest.json").c_str()), 0);
    ASSERT_EQ(Run({"delete", "--all"}).nExit, 0);
    r = Run({"restore", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    r = Run({"--json", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[1,2]"), std::string::npos) << r.strOut;
    // diff of such a folder goes as its restore did: by position
    r = Run({"--json", "diff", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"only_module\":[],\"only_folder\":[],\"different\":[],\"same\":2"), std::string::npos)
        << r.strOut;
}

TEST_F(Cli, OtherFingerIsNotIdentified)
{
    Start({"--finger", "1"});
    ASSERT_EQ(Run({"enroll", "1", "--count", "1"}).nExit, 0);
    ASSERT_EQ(sim->Control("finger 2").rfind("ok", 0), 0u);
    auto r = Run({"--json", "identify"});
    EXPECT_EQ(r.nExit, 1) << r.strOut;
    EXPECT_NE(r.strOut.find("\"ok\":false"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("Identify NG"), std::string::npos) << r.strOut;
    r = Run({"verify", "1"});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.strOut.find("Verify NG"), std::string::npos) << r.strOut;
}

TEST_F(Cli, TemplatesImagesAndSettings)
{
    Start();
    ASSERT_EQ(Run({"enroll", "4", "--count", "1"}).nExit, 0);
    const std::string strTpl = dir / "t.fpt";
    auto r = Run({"template", "get", "4", "-o", strTpl});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    struct stat st;
    ASSERT_EQ(::stat(strTpl.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    // the module refuses the same finger twice: move it instead
    ASSERT_EQ(Run({"delete", "4"}).nExit, 0);
    r = Run({"template", "put", "9", strTpl});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"--json", "status", "9"});
    EXPECT_EQ(r.nExit, 0) << r.strOut;
    r = Run({"--json", "verify-template", strTpl});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"--json", "identify", "--template", strTpl});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;

    const std::string strBmp = dir / "f.bmp";
    r = Run({"image", "capture", "-o", strBmp});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    ASSERT_EQ(::stat(strBmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1078 + 256 * 360);
    r = Run({"--json", "identify", "--image", strBmp});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"id\":9"), std::string::npos) << r.strOut;
    ASSERT_EQ(Run({"param", "set", "duplication-check", "0"}).nExit, 0);
    // enrollment images hold at most 90,000 pixels: use the middle of the capture
    std::unique_ptr<unsigned char[]> pixels;
    int w = 0, h = 0;
    ASSERT_EQ(ReadImageFile(strBmp.c_str(), pixels, w, h), 0);
    std::vector<unsigned char> crop(242 * 266);
    for (int y = 0; y < 266; ++y)
        std::copy(&pixels[static_cast<size_t>((y + 47) * w + 7)], &pixels[static_cast<size_t>((y + 47) * w + 7 + 242)],
                  &crop[static_cast<size_t>(y * 242)]);
    const std::string strCrop = dir / "crop.bmp";
    ASSERT_EQ(SaveGrayBmp(strCrop.c_str(), 242, 266, crop.data()), 1);
    // --raw-size reaches the flow (connecting must not reset it to 256x360)
    const std::string strRaw = dir / "crop.raw";
    WriteFile(strRaw, std::string(crop.begin(), crop.end()));
    r = Run({"--json", "identify", "--image", strRaw, "--raw-size", "242x266"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"id\":9"), std::string::npos) << r.strOut;
    // ... and without it a raw image is the dialog's 256 x 360
    ASSERT_EQ(w * h, 256 * 360);
    const std::string strFullRaw = dir / "full.raw";
    WriteFile(strFullRaw, std::string(&pixels[0], &pixels[static_cast<size_t>(w * h)]));
    r = Run({"--json", "identify", "--image", strFullRaw});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"id\":9"), std::string::npos) << r.strOut;
    r = Run({"enroll", "11", "--image", strCrop, strCrop});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;

    struct Case {
        std::vector<std::string> args;
        std::string strOutPart;
    } cases[] = {
        {{"param", "set", "security-level", "7"}, "Result : Success"},
        {{"param", "get", "security-level"}, "security-level = 7"},
        {{"--json", "param", "get", "baudrate"}, "\"baud\":115200"},
        {{"sn", "set", "LINE-4-0042"}, "Result : Success"},
        {{"sn", "get"}, "LINE-4-0042"},
        {{"rtc", "set", "2031-02-03T04:05:06"}, "Set RTC Success"},
        {{"--json", "rtc", "get"}, "\"rtc\":\"2031-02-03 04:05:"},
        {{"--json", "finger"}, "\"ok\":true"},
        {{"--json", "empty-id"}, "\"ok\":true"},
        {{"standby"}, "Result : Success"},
        {{"--json", "test"}, "\"ok\":true"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.strOutPart.empty()) << c.args[0];  // an empty text would match anything
        r = Run(c.args);
        EXPECT_EQ(r.nExit, 0) << c.args[0] << " " << c.args[1] << ": " << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find(c.strOutPart), std::string::npos) << c.args[1] << ": " << r.strOut;
    }
}

// What the module says is shown, never obeyed: an escape that resets the
// screen, a bell and a line break that would forge a result line come out as
// visible escapes on the serial number's one line; JSON quotes them as ever.
TEST_F(Cli, ModuleTextCannotDriveTheTerminal)
{
    const std::string strForged = "\x1b" "c\a\nResult : Suc";  // the module's 16 bytes
    Start({"--serial", strForged});
    if (HasFatalFailure()) return;
    const std::string strShown = "\\x1bc\\x07\\nResult : Suc";
    const auto expectOneSafeLine = [&](const std::string& strOut) {
        EXPECT_EQ(strOut, "Result : Success\n\n" + strShown + "\n");
        for (unsigned char c : strOut) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << int(c);
    };
    auto r = Run({"sn", "get"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    expectOneSafeLine(r.strOut);
    r = Run({"--json", "sn", "get"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find(R"("sn":"\u001bc\u0007\nResult : Suc")"), std::string::npos) << r.strOut;

    // The same bytes set through the CLI reach the module and come back as safely.
    ASSERT_EQ(Run({"sn", "set", "QV"}).nExit, 0);
    r = Run({"sn", "set", strForged});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"sn", "get"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    expectOneSafeLine(r.strOut);
}

TEST_F(Cli, FirmwareUpgradeAndCalibration)
{
    Start();
    const std::string strFw = dir / "fw.bin";
    {
        std::ofstream f(strFw, std::ios::binary);
        for (int i = 0; i < 3000; ++i) f.put(static_cast<char>(i));
    }
    auto r = Run({"--json", "upgrade", strFw});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"adjust-sensor"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
}

TEST_F(Cli, BadInputIsRefusedBeforeAnythingIsSent)
{
    // The port does not exist: a refusal with status 2 proves nothing was tried.
    const std::string strBig = dir / "big.fpt";
    WriteFile(strBig, std::string(3000, 'x'));
    const std::string strEmpty = dir / "empty.fpt", strGood = dir / "good.fpt";
    WriteFile(strEmpty, "");
    WriteFile(strGood, std::string(498, 'x'));
    const std::string strBroken = dir / "broken.bmp", strCut = dir / "cut.bmp", strNotBmp = dir / "photo.bmp";
    const std::string strHuge = dir / "huge.bmp", strWide = dir / "wide.bmp", strRaw = dir / "x.raw";
    WriteFile(strBroken, BmpBytes(2, 2, 16, 16));         // 16 bits per pixel: no reader for it
    WriteFile(strCut, BmpBytes(20, 20, 8, 100));          // rows end before the pixels do
    WriteFile(strNotBmp, "GIF89a");
    WriteFile(strHuge, BmpBytes(40000, 30000, 8, 0));     // an absurd size
    WriteFile(strWide, BmpBytes(400, 240, 8, 400 * 240)); // 96,000 pixels: fits identify, not enroll
    WriteFile(strRaw, std::string(1000, 'x'));            // not 256 x 360
    struct Case {
        std::vector<std::string> args;
        const char* pszErr;
    } cases[] = {
        {{"enroll", "0"}, "Please input correct user id(1~3000)"},
        {{"verify", "3001"}, "Please input correct user id(1~3000)"},
        {{"--capacity", "500", "status", "501"}, "Please input correct user id(1~500)"},
        {{"enroll", "1", "--count", "11"}, "--count"},
        {{"template", "put", "1", "/nonexistent.fpt"}, "/nonexistent.fpt: No such file or directory"},
        {{"template", "put", "1", strBig}, "big.fpt: too large (3000 bytes, at most 2048)"},
        {{"template", "put", "1", strEmpty}, "empty.fpt: empty file"},
        {{"template", "put", "1", dir.Path()}, ": not a regular file"},
        {{"verify-template", strBig}, "big.fpt: too large"},
        {{"identify", "--template", strEmpty}, "empty.fpt: empty file"},
        {{"identify", "--image", strBroken}, "broken.bmp: Unsupported bit count"},
        {{"identify", "--image", strCut}, "cut.bmp: Read Error"},
        {{"identify", "--image", strNotBmp}, "photo.bmp: Not a valid BMP File"},
        {{"identify", "--image", strHuge}, "huge.bmp: Image too large"},
        {{"identify", "--image", strGood}, "good.fpt: not a .bmp or .raw file"},
        {{"identify", "--image", strRaw}, "x.raw: 1000 bytes, not a 256 x 360 raw image"},
        {{"identify", "--image", strRaw, "--raw-size", "10x100"}, ""},  // the size fits: refused later for no port
        {{"enroll", "1", "--image", strWide, strBroken}, "wide.bmp: the image has 400 x 240 pixels; at most 90000 fit"},
        {{"enroll", "1", "--image", strBroken}, "broken.bmp: Unsupported bit count"},
        {{"param", "set", "speed", "1"}, "unknown parameter"},
        {{"param", "set", "baudrate", "1234"}, "baudrate takes"},
        {{"rtc", "set", "2026-13-01T00:00:00"}, "rtc set takes"},
        {{"--baud", "1234", "test"}, "unsupported baud rate"},
        {{"--capacity", "100", "test"}, "--capacity takes"},
        {{"--device-id", "256", "test"}, "--device-id takes"},
        {{"identify", "--image", "x.raw", "--raw-size", "0x5"}, "--raw-size"},
        {{"upgrade", "/nonexistent"}, "/nonexistent: No such file or directory"},
        {{"upgrade", dir.Path()}, ": not a regular file"},
        {{"restore", dir / "missing"}, "missing is not a folder"},
        {{"frobnicate"}, "unknown command"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--port", "/dev/quorvane-absent"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = RunProcess(argv);
        if (*c.pszErr == '\0') {
            // the file passed: the absent port is what stops it
            EXPECT_EQ(r.nExit, 3) << c.args.back() << ": " << r.strErr;
            continue;
        }
        EXPECT_EQ(r.nExit, 2) << c.args.back() << ": " << r.strErr;
        EXPECT_NE(r.strErr.find(c.pszErr), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strErr.find("Failed to open"), std::string::npos) << r.strErr;
    }

    // With no port at all, the command's own arguments are judged first.
    struct NoPortCase {
        std::vector<std::string> args;
        const char* pszErr;
    } noPort[] = {
        {{"enroll"}, "enroll ID [--count N]"},
        {{"enroll", "99999"}, "Please input correct user id(1~3000)"},
        {{"identify", "--image", strBroken}, "broken.bmp: Unsupported bit count"},
        {{"template", "get", "1"}, "template get ID -o FILE.fpt"},
        {{"test"}, "no port given"},
    };
    for (const auto& c : noPort) {
        auto r = RunWithoutPort(c.args);
        EXPECT_EQ(r.nExit, 2) << c.args[0] << ": " << r.strErr;
        EXPECT_NE(r.strErr.find(c.pszErr), std::string::npos) << r.strErr;
        if (c.args[0] != "test") {
            EXPECT_EQ(r.strErr.find("no port given"), std::string::npos) << r.strErr;
        }
    }
}

TEST_F(Cli, LinkFailuresExitWithThree)
{
    auto r = RunProcess({QUORVANE_CLI_PATH, "--port", "/dev/quorvane-absent", "--json", "test"});
    EXPECT_EQ(r.nExit, 3);
    EXPECT_NE(r.strErr.find("Failed to open /dev/quorvane-absent port!"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strOut.find("\"ok\":false"), std::string::npos) << r.strOut;

    // A port that opens on a module that does not answer: the connection
    // test says so, and the command never runs.
    Start({"--silent"});
    r = Run({"--json", "count"});
    EXPECT_EQ(r.nExit, 3) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("Fail in communicating with the device !\nNothing came back on " + sim->PtyPath() + " at "),
              std::string::npos)
        << r.strErr;
    EXPECT_NE(r.strOut.find("\"messages\":[\"Fail in communicating with the device !\\nNothing came back on "),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("\"ok\":false"), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find("\"count\":"), std::string::npos) << r.strOut;
}

TEST_F(Cli, ModuleRefusalExitsWithOne)
{
    Start();
    auto r = Run({"--json", "delete", "5"});
    EXPECT_EQ(r.nExit, 1) << r.strOut;
    EXPECT_NE(r.strOut.find("\"result\":18"), std::string::npos) << r.strOut;  // already empty
}

TEST_F(Cli, CtrlCEndsIdentifyRepeatCleanly)
{
    Start({"--finger", "2"});
    ASSERT_EQ(Run({"enroll", "3", "--count", "1"}).nExit, 0);
    auto r = Run({"identify", "--repeat"}, [](const std::string& out) {
        // two finished rounds, then Ctrl-C
        size_t n = 0, pos = 0;
        while ((pos = out.find("Match Time", pos)) != std::string::npos) ++n, ++pos;
        return n >= 2 ? SIGINT : 0;
    });
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("Template No : 3"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("Operation Canceled"), std::string::npos) << r.strOut;
}

TEST_F(Cli, CtrlCEndsABackupCleanly)
{
    // 2 KiB templates at 57,600 baud: about a third of a second each.
    Start({"--pace", "--capacity", "500", "--template-size", "2048"});
    const int nStored = 8;
    for (int i = 1; i <= nStored; ++i)
        ASSERT_EQ(sim->Control("store " + std::to_string(i) + " " + std::to_string(i)).rfind("ok", 0), 0u);
    const std::string strBackup = dir / "b";
    // The backup is staged in a hidden folder inside the one named.
    auto bWritten = [&] {
        for (const auto& d : FolderEntries(strBackup))
            for (const auto& f : Files(strBackup + "/" + d))
                if (f.size() == 8) return true;
        return false;
    };
    // Ctrl-C once the first template file is whole.
    auto r = Run({"--json", "--baud", "57600", "--capacity", "500", "backup", strBackup},
                 [&](const std::string&) { return bWritten() ? SIGINT : 0; });
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"canceled\":true"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("Uploaded Template Count : "), std::string::npos) << r.strOut;
    // a cancelled backup is not a backup: nothing of it stays, staged or moved in
    EXPECT_EQ(FolderEntries(strBackup), std::vector<std::string>{});
}

TEST_F(Cli, SecureCommandsTravelEncrypted)
{
    Start();
    const std::string strKey = dir / "host-key";
    ASSERT_EQ(RunProcess({QUORVANE_CLI_PATH, "keygen", "-o", strKey}).nExit, 0);
    const std::vector<std::string> env{"QUORVANE_HOST_KEY=" + strKey};
    auto r = Run({"--secure", "--json", "enroll", "3", "--count", "1"}, nullptr, env);
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"secure\":true"), std::string::npos) << r.strOut;
    EXPECT_GT(std::atoi(sim->Status("enveloped").c_str()), 0) << sim->Status("enveloped");
    r = Run({"--secure", "verify", "3"}, nullptr, env);
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;

    // When the exchange fails, --secure sends nothing after it: only the
    // connection test (and what the exchange itself sent) reached the module.
    struct Refusal {
        const char* pszWhy;
        std::function<void()> arm;
        int nPacketsSent;
    } refusals[] = {
        {"a key others can read", [&] { ASSERT_EQ(::chmod(strKey.c_str(), 0644), 0); }, 1},
        {"a module that refuses its key", [&] {
             ASSERT_EQ(::chmod(strKey.c_str(), 0600), 0);
             ASSERT_EQ(sim->Control("fault result 0x3300 0x22 1"), "ok");
         }, 4},  // the test, the host key (command and data), the refused request for the module's
    };
    for (const Refusal& f : refusals) {
        f.arm();
        const int nBefore = std::atoi(sim->Status("packets").c_str());
        r = Run({"--secure", "--json", "verify", "3"}, nullptr, env);
        EXPECT_EQ(r.nExit, 3) << f.pszWhy << "\n" << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"secure\":false"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strOut.find("\"ok\":false"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strOut.find("\"envelope_error\":"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strErr.find("Secure communication is NOT active"), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strErr.find("D="), std::string::npos) << r.strErr;
        EXPECT_EQ(std::atoi(sim->Status("packets").c_str()) - nBefore, f.nPacketsSent) << f.pszWhy;
    }
}

TEST_F(Cli, PortsListTheSimulatorAndItsDrive)
{
    const std::string strSocket = dir / "usb.sock";
    Start({"--usb-socket", strSocket});
    auto r = Run({"--json", "--usb", "ports"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("\"" + sim->PtyPath() + "\""), std::string::npos) << r.strOut;
    const size_t nAt = r.strOut.find("\"" + strSocket + "\"");
    EXPECT_NE(nAt, std::string::npos) << r.strOut;
    // The scan reaches simulators' drives too; each is still listed once.
    EXPECT_EQ(r.strOut.find("\"" + strSocket + "\"", nAt + 1), std::string::npos) << r.strOut;
}

TEST_F(Cli, UsbTalksOverTheDriveAlone)
{
    const std::string strSocket = dir / "usb.sock";
    Start({"--usb-socket", strSocket, "--finger", "2"});
    const std::vector<std::string> env{"QUORVANE_VIRTUAL_USB=" + strSocket};
    // No serial port is named anywhere: only the drive can answer.
    auto r = RunWithoutPort({"--usb", "--json", "test"}, env);
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = RunWithoutPort({"--usb", "test"}, env);
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "Result : Success\n");
    r = RunWithoutPort({"--usb", "enroll", "5", "--count", "1"}, env);
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(sim->Status("enrolled"), "1");
    // and without the drive, --usb finds no module
    r = RunWithoutPort({"--usb", "test"}, {"QUORVANE_VIRTUAL_USB=" + (dir / "absent.sock")});
    EXPECT_EQ(r.nExit, 3) << r.strOut << r.strErr;
}

TEST_F(Cli, DeviceIdAddressesOneModule)
{
    Start({"--device-id", "7"});
    auto r = Run({"--device-id", "3", "test"});
    EXPECT_EQ(r.nExit, 3) << r.strOut << r.strErr;
    r = Run({"--device-id", "7", "--json", "test"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"--device-id", "7", "test"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "Result : Success\n");
}

TEST_F(Cli, BackupNamesTheSlotsItCouldNotSave)
{
    Start({"--capacity", "500"});
    for (const char* psz : {"store 1 1", "store 2 2", "store 3 3", "fault oversize 2 3000"})
        ASSERT_EQ(sim->Control(psz), "ok") << psz;
    // a missing folder is made, parents and all; a backup with a slot left
    // behind is not whole, so nothing of it is put there
    const std::string strBackup = dir / "new/backup";
    auto r = Run({"--json", "--capacity", "500", "backup", strBackup});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_EQ(FolderEntries(strBackup), std::vector<std::string>{});
    EXPECT_NE(r.strErr.find("the backup is not whole"), std::string::npos) << r.strErr;
    EXPECT_EQ(r.strOut.find("\"manifest\""), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"count\":2"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"skipped\":[{\"slot\":2,\"reason\":\"template too large (3000 bytes, at most 2048)\"}]"),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("Not Saved : 1"), std::string::npos) << r.strOut;
    // Templates are biometric data: the folders and files are the owner's
    // alone, whatever the umask.
    ASSERT_EQ(sim->Control("fault clear"), "ok");
    ASSERT_EQ(sim->Control("store 2 2"), "ok");
    const mode_t nMask = ::umask(0);
    r = Run({"--json", "--capacity", "500", "backup", strBackup});
    ::umask(nMask);
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(FolderEntries(strBackup), (std::vector<std::string>{"0001.fpt", "0002.fpt", "0003.fpt", "manifest.json"}));
    struct stat st {};
    for (const std::string& strPath : {dir / "new", strBackup}) {
        ASSERT_EQ(::stat(strPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << strPath;
    }
    for (const std::string& f : Files(strBackup)) {
        ASSERT_EQ(::stat((strBackup + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(Cli, RestoreNamesTheFilesItPassedOver)
{
    Start({"--capacity", "500"});
    for (const char* psz : {"store 1 1", "store 2 2"}) ASSERT_EQ(sim->Control(psz), "ok") << psz;
    const std::string strBackup = dir / "b";
    ASSERT_EQ(Run({"--capacity", "500", "backup", strBackup}).nExit, 0);
    ASSERT_EQ(Run({"--capacity", "500", "delete", "--all"}).nExit, 0);
    ASSERT_EQ(::unlink((strBackup + "/manifest.json").c_str()), 0);  // a folder as the dialog writes it

    TempDir outside;
    ASSERT_EQ(::mkdir((strBackup + "/kept").c_str(), 0700), 0);
    ASSERT_EQ(::rename((strBackup + "/0002.fpt").c_str(), (strBackup + "/kept/two").c_str()), 0);
    ASSERT_EQ(::symlink("kept/two", (strBackup + "/0002.fpt").c_str()), 0);                  // inside: followed
    WriteFile(outside / "secret", std::string(498, 's'));
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (strBackup + "/0002.5.fpt").c_str()), 0); // outside
    WriteFile(strBackup + "/0001.5.fpt", std::string(4000, 'x'));                            // too large
    ASSERT_EQ(::mkdir((strBackup + "/0003.fpt").c_str(), 0700), 0);                           // a folder
    ASSERT_EQ(::symlink((outside / "gone").c_str(), (strBackup + "/0004.fpt").c_str()), 0);   // leads nowhere

    auto r = Run({"--json", "--capacity", "500", "restore", strBackup});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"count\":2"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"skipped\":[{\"file\":\"0001.5.fpt\",\"reason\":\"too large (4000 bytes, at most 2048)\"},"
                            "{\"file\":\"0002.5.fpt\",\"reason\":\"a link that leads outside the folder\"},"
                            "{\"file\":\"0003.fpt\",\"reason\":\"not a regular file\"},"
                            "{\"file\":\"0004.fpt\",\"reason\":\"No such file or directory\"}]"),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("Not Restored : 4"), std::string::npos) << r.strOut;
    // the files taken fill slots 1 and 2, the ones passed over take none
    r = Run({"--json", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[1,2]"), std::string::npos) << r.strOut;
}

std::string ReadText(const std::string& strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A manifest is outside input: names that lead out of the folder, figures
// no module has and numbers that are not whole are refused before anything
// is sent.
TEST_F(Cli, ManifestsThatCouldMisleadARestoreAreRefused)
{
    const std::string strSha(64, 'a');
    const struct {
        const char* pszFile;
        const char* pszSlot;
        const char* pszCapacity;
        const char* pszSize;
    } aCases[] = {
        {"../0001.fpt", "1", "3000", "498"},  {"..\\0001.fpt", "1", "3000", "498"},
        {"C:0001.fpt", "1", "3000", "498"},   {"0001.fpt", "0", "3000", "498"},
        {"0001.fpt", "10000", "3000", "498"}, {"0001.fpt", "1", "70000", "498"},
        // 2^32 + 1 is not slot 1, and no number is taken for what it rounds to
        {"0001.fpt", "4294967297", "4294967796", "498"}, {"0001.fpt", "4294967297", "3000", "498"},
        {"0001.fpt", "1e300", "3000", "498"},           {"0001.fpt", "1.5", "3000", "498"},
        {"0001.fpt", "-1", "3000", "498"},              {"0001.fpt", "1", "3000", "1e300"},
        {"0001.fpt", "1", "3e3", "498"},                {"0001.fpt", "0x1", "3000", "498"},
        {"0001.fpt", "18446744073709551617", "3000", "498"},
    };
    Start();
    const std::string strFolder = dir / "m";
    ::mkdir(strFolder.c_str(), 0755);
    WriteFile(strFolder + "/0001.fpt", std::string(498, 'x'));
    for (const auto& c : aCases) {
        WriteFile(strFolder + "/manifest.json",
                  std::string("{\"capacity\": ") + c.pszCapacity + ", \"template_size\": 498, \"templates\": [" +
                      "{\"slot\": " + c.pszSlot + ", \"file\": \"" + c.pszFile + "\", \"size\": " + c.pszSize +
                      ", \"sha256\": \"" + strSha + "\"}]}");
        auto r = Run({"restore", strFolder});
        EXPECT_EQ(r.nExit, 2) << c.pszFile << " " << c.pszSlot << " " << c.pszCapacity << " " << c.pszSize << "\n"
                              << r.strErr;
        EXPECT_NE(r.strErr.find("manifest.json"), std::string::npos) << r.strErr;
        EXPECT_EQ(sim->Status("packets"), "0") << c.pszFile << " " << c.pszSlot;
    }

    // Neither a FIFO nor a huge file is read: both are refused at once.
    const std::string strManifest = strFolder + "/manifest.json";
    ::unlink(strManifest.c_str());
    ASSERT_EQ(::mkfifo(strManifest.c_str(), 0600), 0);
    for (const char* pszCommand : {"restore", "diff"}) {
        auto r = RunProcess({QUORVANE_CLI_PATH, "--port", sim->PtyPath(), pszCommand, strFolder}, 10000);
        EXPECT_FALSE(r.bTimedOut) << pszCommand;
        EXPECT_EQ(r.nExit, 2) << pszCommand << r.strErr;
        EXPECT_NE(r.strErr.find("manifest.json: not a regular file"), std::string::npos) << r.strErr;
    }
    ::unlink(strManifest.c_str());
    {
        std::ofstream f(strManifest, std::ios::binary);
        f << "{\"templates\": [" << std::string(3u << 20, ' ') << "]}";
    }
    auto r = Run({"diff", strFolder});
    EXPECT_EQ(r.nExit, 2) << r.strErr;
    EXPECT_NE(r.strErr.find("manifest.json: larger than 2 MB"), std::string::npos) << r.strErr;
    EXPECT_EQ(sim->Status("packets"), "0");
}

// Every slot a manifest names must exist on the module before anything is
// stored, --force or not.
TEST_F(Cli, RestoreChecksEverySlotAgainstTheModuleFirst)
{
    Start({"--capacity", "500"});
    ASSERT_EQ(sim->Control("store 1 1"), "ok");
    const std::string strBackup = dir / "b";
    ASSERT_EQ(Run({"--capacity", "500", "backup", strBackup}).nExit, 0);
    ASSERT_EQ(Run({"--capacity", "500", "delete", "--all"}).nExit, 0);
    std::string strManifest = ReadText(strBackup + "/manifest.json");
    // The same template once more, into slot 501 of a backup said to be of 3000 slots.
    const size_t nAt = strManifest.find("{\"slot\": 1,");
    ASSERT_NE(nAt, std::string::npos) << strManifest;
    const size_t nEnd = strManifest.find('}', nAt);
    const std::string strEntry = strManifest.substr(nAt, nEnd + 1 - nAt);
    std::string strMore = strEntry;
    strMore.replace(strMore.find("\"slot\": 1,"), 10, "\"slot\": 501,");
    strManifest.insert(nEnd + 1, ", " + strMore);
    strManifest.replace(strManifest.find("\"capacity\": 500"), 15, "\"capacity\": 3000");
    WriteFile(strBackup + "/manifest.json", strManifest);

    // Opened with its own capacity, the module's 500 slots are what the restore checks against.
    auto r = Run({"restore", strBackup, "--force"});
    EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("slot 501 is beyond the capacity of 500"), std::string::npos) << r.strErr;
    EXPECT_EQ(sim->Status("enrolled"), "0");
    // and a capacity the module does not have is refused as it opens
    r = Run({"--capacity", "3000", "restore", strBackup, "--force"});
    EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("The module has 500 template slots, not 3000"), std::string::npos) << r.strErr;
    EXPECT_EQ(sim->Status("enrolled"), "0");
    // and above the capacity the command line names, not even the port is asked
    const std::string strPackets = sim->Status("packets");
    r = Run({"--capacity", "500", "restore", strBackup, "--force"});
    EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("slot 501 is beyond the capacity of 500"), std::string::npos) << r.strErr;
    EXPECT_EQ(sim->Status("packets"), strPackets);
}

// The edges of a 500-slot module: its last slot is one to restore into, and
// a folder without a manifest with more files than slots names those left out.
TEST_F(Cli, RestoreAtTheCapacity)
{
    Start({"--capacity", "500"});
    ASSERT_EQ(sim->Control("store 500 1"), "ok");
    const std::string strBackup = dir / "b";
    ASSERT_EQ(Run({"--capacity", "500", "backup", strBackup}).nExit, 0);
    ASSERT_EQ(Run({"--capacity", "500", "delete", "--all"}).nExit, 0);
    auto r = Run({"--capacity", "500", "restore", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    r = Run({"--json", "--capacity", "500", "list"});
    EXPECT_NE(r.strOut.find("\"ids\":[500]"), std::string::npos) << r.strOut;

    const std::string strTemplate = ReadText(strBackup + "/0500.fpt");
    const std::string strMany = dir / "many";
    ASSERT_EQ(::mkdir(strMany.c_str(), 0700), 0);
    for (int n = 1; n <= 502; ++n) {
        char sz[16];
        std::snprintf(sz, sizeof sz, "/%04d.fpt", n);
        WriteFile(strMany + sz, strTemplate);
    }
    ASSERT_EQ(Run({"--capacity", "500", "delete", "--all"}).nExit, 0);
    r = Run({"--capacity", "500", "restore", strMany});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\nNot Restored : 2\n  0501.fpt : beyond the capacity of 500\n"
                            "  0502.fpt : beyond the capacity of 500\n"),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("Restored 500 templates from "), std::string::npos) << r.strOut;
    EXPECT_EQ(sim->Status("enrolled"), "500");
}

TEST_F(Cli, BackupDescribesItselfAndRestoreProvesIt)
{
    // Module A: three templates in slots 3, 7, 9.
    SimProcess a({"--capacity", "500", "--serial", "LINE-A-0001"});
    ASSERT_TRUE(a.Running()) << a.Error();
    for (const char* psz : {"store 3 3", "store 7 7", "store 9 9"}) ASSERT_EQ(a.Control(psz), "ok");
    auto run = [&](SimProcess& sim, std::vector<std::string> args) {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "--capacity", "500", "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv);
    };
    const std::string strBackup = dir / "a";
    auto r = run(a, {"backup", strBackup});
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;

    const std::string strManifest = ReadText(strBackup + "/manifest.json");
    for (const char* psz : {"\"tool\": \"quorvane", "\"serial\": \"LINE-A-0001\"", "\"capacity\": 500",
                            "\"template_size\": 498", "\"date\": \"20"})
        EXPECT_NE(strManifest.find(psz), std::string::npos) << psz << "\n" << strManifest;
    for (const char* pszFile : {"0003.fpt", "0007.fpt", "0009.fpt"}) {
        const std::string strBytes = ReadText(strBackup + "/" + pszFile);
        const std::string strEntry = std::string("\"file\": \"") + pszFile + "\", \"size\": 498, \"sha256\": \"" +
                                     CSha256::Hex(strBytes.data(), strBytes.size()) + "\"";
        EXPECT_NE(strManifest.find(strEntry), std::string::npos) << strEntry << "\n" << strManifest;
    }

    // Module B: each file into the slot the manifest names, each read back.
    SimProcess b({"--capacity", "500"});
    ASSERT_TRUE(b.Running()) << b.Error();
    r = run(b, {"restore", strBackup, "--verify"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"verified\":3"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("\"mismatched\":[]"), std::string::npos) << r.strOut;
    r = run(b, {"list"});
    EXPECT_NE(r.strOut.find("\"ids\":[3,7,9]"), std::string::npos) << r.strOut;
    {
        // A slot that cannot be read back is reported, and the restore is not a success.
        SimProcess f({"--capacity", "500"});
        ASSERT_TRUE(f.Running()) << f.Error();
        ASSERT_EQ(f.Control("fault result 0x42 0x22 1"), "ok");  // the first UpTemplate is refused
        r = run(f, {"restore", strBackup, "--verify"});
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"verified\":2"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strOut.find("\"mismatched\":[{\"slot\":3,\"file\":\"0003.fpt\",\"reason\":\"cannot be read back: Invalid Parameter (result 34)\"}]"),
                  std::string::npos)
            << r.strOut;
        EXPECT_NE(r.strOut.find("Not Verified : 1"), std::string::npos) << r.strOut;
    }
    {
        // A slot that reads back otherwise than the file it came from is named too.
        SimProcess g({"--capacity", "500"});
        ASSERT_TRUE(g.Running()) << g.Error();
        ASSERT_EQ(g.Control("fault alter 7"), "ok");
        r = run(g, {"restore", strBackup, "--verify"});
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"verified\":2"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strOut.find("\"mismatched\":[{\"slot\":7,\"file\":\"0007.fpt\",\"reason\":\"differs when read back\"}]"),
                  std::string::npos)
            << r.strOut;
        r = run(g, {"diff", strBackup});
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"only_module\":[],\"only_folder\":[],\"different\":[7]"), std::string::npos) << r.strOut;
    }
    {
        // A file the manifest names is taken only from inside the folder,
        // even through a link and with the right SHA-256.
        TempDir outside;
        const std::string strLinked = dir / "linked";
        ASSERT_EQ(::mkdir(strLinked.c_str(), 0700), 0);
        for (const char* pszName : {"manifest.json", "0003.fpt", "0007.fpt"})
            WriteFile(strLinked + "/" + pszName, ReadText(strBackup + "/" + pszName));
        WriteFile(outside / "0009.fpt", ReadText(strBackup + "/0009.fpt"));
        ASSERT_EQ(::symlink((outside / "0009.fpt").c_str(), (strLinked + "/0009.fpt").c_str()), 0);
        SimProcess h({"--capacity", "500"});
        ASSERT_TRUE(h.Running()) << h.Error();
        r = run(h, {"restore", strLinked});
        EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
        EXPECT_NE(r.strOut.find("\"skipped\":[{\"slot\":9,\"file\":\"0009.fpt\",\"reason\":\"a link that leads outside the folder\"}]"),
                  std::string::npos)
            << r.strOut;
        r = run(h, {"list"});
        EXPECT_NE(r.strOut.find("\"ids\":[3,7]"), std::string::npos) << r.strOut;
    }
    // and the line's check of the new module finds it equal to the backup
    r = run(b, {"diff", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"only_module\":[],\"only_folder\":[],\"different\":[]"), std::string::npos) << r.strOut;

    // A damaged file is named and skipped; the others still go to their slots.
    {
        std::string strBytes = ReadText(strBackup + "/0007.fpt");
        strBytes[100] ^= 1;
        WriteFile(strBackup + "/0007.fpt", strBytes);
    }
    SimProcess c({"--capacity", "500"});
    ASSERT_TRUE(c.Running()) << c.Error();
    r = run(c, {"restore", strBackup});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"skipped\":[{\"slot\":7,\"file\":\"0007.fpt\",\"reason\":\"damaged: its SHA-256 is not the manifest's\"}]"),
              std::string::npos)
        << r.strOut;
    r = run(c, {"list"});
    EXPECT_NE(r.strOut.find("\"ids\":[3,9]"), std::string::npos) << r.strOut;

    // diff refuses the damaged file as restore does, and compares the rest.
    ASSERT_EQ(b.Control("store 12 12"), "ok");
    const std::string strDamaged =
        "\"skipped\":[{\"slot\":7,\"file\":\"0007.fpt\",\"reason\":\"damaged: its SHA-256 is not the manifest's\"}]";
    r = run(b, {"diff", strBackup});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"only_module\":[12],\"only_folder\":[],\"different\":[]"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(strDamaged), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("Same : 2"), std::string::npos) << r.strOut;
    r = run(c, {"diff", strBackup});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"only_module\":[],\"only_folder\":[],\"different\":[]"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(strDamaged), std::string::npos) << r.strOut;

    // A module of another template size or capacity is refused before anything is stored.
    struct Mismatch {
        std::vector<std::string> simArgs;
        const char* pszWhy;
    } mismatches[] = {
        {{"--capacity", "500", "--template-size", "600"}, "refuses templates of 498 bytes"},
        {{"--capacity", "3000"}, "capacity is not the backup's (500)"},
    };
    for (const auto& m : mismatches) {
        SimProcess d(m.simArgs);
        ASSERT_TRUE(d.Running()) << d.Error();
        r = run(d, {"restore", strBackup});
        EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
        EXPECT_NE(r.strErr.find(m.pszWhy), std::string::npos) << r.strErr;
        EXPECT_EQ(d.Status("enrolled"), "0");
    }
    // --force goes ahead: the module's own refusal then stops it.
    SimProcess e({"--capacity", "500", "--template-size", "600"});
    ASSERT_TRUE(e.Running()) << e.Error();
    r = run(e, {"restore", strBackup, "--force"});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("Stopped at 0003.fpt"), std::string::npos) << r.strOut;
}

TEST_F(Cli, ProvisioningOverTheDrive)
{
    // The same recipe with no serial port anywhere: each module is reached
    // through its own virtual drive alone.
    struct Module {
        std::string strSocket;
        std::unique_ptr<SimProcess> sim;
    };
    int nModules = 0;
    auto module = [&](std::vector<std::string> args) {
        Module m;
        m.strSocket = dir / ("usb" + std::to_string(++nModules) + ".sock");
        args.insert(args.end(), {"--usb-socket", m.strSocket});
        m.sim = std::make_unique<SimProcess>(args);
        return m;
    };
    auto run = [&](const Module& m, std::vector<std::string> args) {
        args.insert(args.begin(), {"--usb", "--capacity", "500", "--json"});
        return RunWithoutPort(args, {"QUORVANE_VIRTUAL_USB=" + m.strSocket});
    };

    Module a = module({"--capacity", "500", "--serial", "LINE-A-0002"});
    ASSERT_TRUE(a.sim->Running()) << a.sim->Error();
    for (const char* psz : {"store 4 4", "store 6 6"}) ASSERT_EQ(a.sim->Control(psz), "ok");
    const std::string strBackup = dir / "a";
    auto r = run(a, {"backup", strBackup});
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(Files(strBackup), (std::vector<std::string>{"0004.fpt", "0006.fpt", "manifest.json"}));
    EXPECT_NE(ReadText(strBackup + "/manifest.json").find("\"serial\": \"LINE-A-0002\""), std::string::npos);

    Module b = module({"--capacity", "500"});
    ASSERT_TRUE(b.sim->Running()) << b.sim->Error();
    r = run(b, {"restore", strBackup, "--verify"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"verified\":2"), std::string::npos) << r.strOut;
    r = run(b, {"diff", strBackup});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"only_module\":[],\"only_folder\":[],\"different\":[]"), std::string::npos) << r.strOut;
    ASSERT_EQ(b.sim->Control("store 6 9"), "ok");  // another finger in slot 6
    r = run(b, {"diff", strBackup});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"only_module\":[],\"only_folder\":[],\"different\":[6]"), std::string::npos) << r.strOut;

    // A module of another template size is refused; a damaged file is named and skipped.
    Module c = module({"--capacity", "500", "--template-size", "600"});
    ASSERT_TRUE(c.sim->Running()) << c.sim->Error();
    r = run(c, {"restore", strBackup});
    EXPECT_EQ(r.nExit, 2) << r.strOut << r.strErr;
    EXPECT_NE(r.strErr.find("refuses templates of 498 bytes"), std::string::npos) << r.strErr;
    EXPECT_EQ(c.sim->Status("enrolled"), "0");
    {
        std::string strBytes = ReadText(strBackup + "/0004.fpt");
        strBytes[10] ^= 1;
        WriteFile(strBackup + "/0004.fpt", strBytes);
    }
    Module d = module({"--capacity", "500"});
    ASSERT_TRUE(d.sim->Running()) << d.sim->Error();
    r = run(d, {"restore", strBackup, "--verify"});
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"skipped\":[{\"slot\":4,\"file\":\"0004.fpt\",\"reason\":\"damaged: its SHA-256 is not the manifest's\"}]"),
              std::string::npos)
        << r.strOut;
    EXPECT_NE(r.strOut.find("\"verified\":1"), std::string::npos) << r.strOut;
    r = run(d, {"list"});
    EXPECT_NE(r.strOut.find("\"ids\":[6]"), std::string::npos) << r.strOut;
}

TEST_F(Cli, ScanFindsAModuleByItsRateAndId)
{
    // A module that hears nothing but its own rate, switched to 57,600 baud.
    Start({"--strict-baud", "--device-id", "5"});
    ASSERT_EQ(Run({"param", "set", "baudrate", "57600"}).nExit, 0);
    ASSERT_EQ(Run({"test"}).nExit, 3);  // lost at the usual rate
    auto r = Run({"--json", "scan"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"found\":[{\"port\":\"" + sim->PtyPath() + "\",\"baud\":57600,\"device_id\":5}]"),
              std::string::npos)
        << r.strOut;
    r = Run({"--baud", "57600", "--device-id", "5", "test"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;

    // A port where nothing answers: every rate tried once, then a plain "no".
    SimProcess silent({"--silent"});
    ASSERT_TRUE(silent.Running()) << silent.Error();
    r = RunProcess({QUORVANE_CLI_PATH, "--port", silent.PtyPath(), "--json", "scan"}, 45000);
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"found\":[]"), std::string::npos) << r.strOut;
    // The bound: one try a rate, eight in all, each named as it starts.
    r = RunProcess({QUORVANE_CLI_PATH, "--port", silent.PtyPath(), "scan"}, 45000);
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_EQ(r.nExit, 1) << r.strOut << r.strErr;
    size_t nTries = 0;
    for (size_t n = r.strErr.find(silent.PtyPath() + " at "); n != std::string::npos;
         n = r.strErr.find(silent.PtyPath() + " at ", n + 1))
        ++nTries;
    EXPECT_EQ(nTries, 8u) << r.strErr;
    EXPECT_NE(r.strErr.find("No module answered on 1 port(s)"), std::string::npos) << r.strErr;
}

TEST_F(Cli, TraceIsALinkOption)
{
    Start();
    auto r = Run({"--trace", "--json", "test"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"ok\":true"), std::string::npos) << r.strOut;
    // The option itself turns the packet monitor on, and only it does.
    EXPECT_NE(r.strErr.find("command CMD_TEST_CONNECTION"), std::string::npos) << r.strErr;
    r = Run({"--json", "test"}, nullptr, {"QUORVANE_TRACE=0"});
    EXPECT_EQ(r.strErr.find("CMD_TEST_CONNECTION"), std::string::npos) << r.strErr;
    r = RunProcess({QUORVANE_CLI_PATH, "--help"});
    EXPECT_NE(r.strOut.find("--trace"), std::string::npos) << r.strOut;
}

// quorvane-cli with stderr on a terminal of its own, where the progress bar
// is drawn, and stdout on a pipe; QUORVANE_PORT is left out.
ProcessResult RunOnTerminal(std::vector<std::string> args, const std::vector<std::string>& env = {})
{
    ProcessResult result;
    const int fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int out[2] = {-1, -1};
    if (fdMaster < 0 || ::grantpt(fdMaster) != 0 || ::unlockpt(fdMaster) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return result;
    const int fdSlave = ::open(::ptsname(fdMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fdSlave, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUORVANE_PORT=", 14) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    args.insert(args.begin(), QUORVANE_CLI_PATH);
    std::vector<char*> envp, argv;
    for (auto& e : envStrings) envp.push_back(e.data());
    for (auto& a : args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fdSlave);
    ::close(out[1]);
    if (rc == 0) {
        // The terminal reads EIO once the program and its terminal are gone.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool abOpen[2] = {true, true};
        while ((abOpen[0] || abOpen[1]) && std::chrono::steady_clock::now() < tEnd) {
            pollfd pfds[2] = {{abOpen[0] ? out[0] : -1, POLLIN, 0}, {abOpen[1] ? fdMaster : -1, POLLIN, 0}};
            ::poll(pfds, 2, 100);
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
                if (n <= 0) abOpen[i] = false;
                else (i == 0 ? result.strOut : result.strErr).append(buf, static_cast<size_t>(n));
            }
        }
        result.bTimedOut = abOpen[0] || abOpen[1];
        if (result.bTimedOut) ::kill(pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    }
    ::close(out[0]);
    ::close(fdMaster);
    return result;
}

TEST_F(Cli, ProgressShowsRateAndTimeLeftOnATerminal)
{
    const std::string strSocket = dir / "usb.sock";
    Start({"--usb-socket", strSocket, "--capacity", "500"});
    for (const char* psz : {"store 1 1", "store 2 2"}) ASSERT_EQ(sim->Control(psz), "ok");
    const std::string strBmp = dir / "f.bmp";

    // Over the serial line the time left is the wire time of what is left
    // (about 8 s for the image at 115,200 baud), known before any rate is.
    auto r = RunOnTerminal({"--port", sim->PtyPath(), "image", "capture", "-o", strBmp});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_TRUE(std::regex_search(r.strErr, std::regex(R"(^\rUploading image +\[\.{30}\]   0%  ETA 0:0[89] )")))
        << r.strErr.substr(0, 300);
    EXPECT_TRUE(std::regex_search(
        r.strErr, std::regex(R"(\rUploading image +\[#{30}\] 100%  [0-9.]+ [kM]?B/s  ETA 0:00 *\r\n)")))
        << r.strErr.substr(r.strErr.size() > 300 ? r.strErr.size() - 300 : 0);

    // Over the drive there is no baud rate: the rate measured, and no time left.
    r = RunOnTerminal({"--usb", "--capacity", "500", "backup", dir / "b"}, {"QUORVANE_VIRTUAL_USB=" + strSocket});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_TRUE(std::regex_search(r.strErr, std::regex(R"(\rBacking up templates +\[#{30}\] 100%  [0-9.]+ [kM]?B/s *\r\n)")))
        << r.strErr.substr(r.strErr.size() > 300 ? r.strErr.size() - 300 : 0);
    EXPECT_EQ(r.strErr.find("ETA"), std::string::npos);

    // No bar with --quiet or --json, nor where stderr is not a terminal.
    for (const char* pszOption : {"--quiet", "--json"}) {
        r = RunOnTerminal({"--port", sim->PtyPath(), pszOption, "image", "capture", "-o", strBmp});
        EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
        EXPECT_EQ(r.strErr.find("Uploading image"), std::string::npos) << pszOption << ": " << r.strErr;
    }
    r = Run({"image", "capture", "-o", strBmp});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_EQ(r.strErr.find("Uploading image"), std::string::npos) << r.strErr;
}

TEST(CliKeygen, WritesAnOwnerOnlyKeyFile)
{
    TempDir dir;
    const std::string strKey = dir / "sub/host-key";
    auto r = RunProcess({QUORVANE_CLI_PATH, "--json", "keygen", "-o", strKey});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    struct stat st;
    ASSERT_EQ(::stat(strKey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // an existing key is kept unless asked
    r = RunProcess({QUORVANE_CLI_PATH, "keygen", "-o", strKey});
    EXPECT_EQ(r.nExit, 1);
    r = RunProcess({QUORVANE_CLI_PATH, "keygen", "-o", strKey, "--force"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
}

TEST(CliHelp, HelpAndVersion)
{
    auto r = RunProcess({QUORVANE_CLI_PATH, "--help"});
    EXPECT_EQ(r.nExit, 0);
    EXPECT_NE(r.strOut.find("template get ID -o FILE.fpt"), std::string::npos);
    // Read in an 80-column terminal: no line wraps there.
    size_t nStart = 0;
    while (nStart < r.strOut.size()) {
        size_t nEnd = r.strOut.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = r.strOut.size();
        const std::string strLine = r.strOut.substr(nStart, nEnd - nStart);
        EXPECT_LE(strLine.size(), 80u) << strLine;
        EXPECT_EQ(strLine.find('\t'), std::string::npos) << strLine;
        nStart = nEnd + 1;
    }
    r = RunProcess({QUORVANE_CLI_PATH, "--version"});
    EXPECT_EQ(r.strOut.rfind("quorvane ", 0), 0u);
}

}  // namespace
