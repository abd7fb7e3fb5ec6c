// The public file functions: what they read and write, and the words of
// their errors (the tools show them as they are).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ModuleKit.h"
#include "ScriptedUi.h"
#include "SimProcess.h"
#include "quorvane/Files.h"

using namespace quorvane;

namespace {

unsigned ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An uncompressed bottom-up BMP of grey pixels: 24 bits as three equal
// bytes, fewer bits through a grey palette of 2^bits entries (pixel value =
// palette index * step).
std::vector<uint8_t> Bmp(int bits, int w, int h, const std::vector<uint8_t>& grey)
{
    const int nColors = bits == 24 ? 0 : 1 << bits;
    const int step = bits == 24 ? 1 : 255 / (nColors - 1);
    const size_t nRow = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
    const size_t nOffset = 14 + 40 + 4 * static_cast<size_t>(nColors);
    std::vector<uint8_t> b(nOffset + nRow * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, static_cast<uint32_t>(nOffset));
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(w));
    Put32(b, 22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = static_cast<uint8_t>(bits);
    for (int i = 0; i < nColors; ++i)
        for (int c = 0; c < 3; ++c) b[54 + 4 * i + c] = static_cast<uint8_t>(i * step);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = &b[nOffset + nRow * (h - 1 - y)];
        for (int x = 0; x < w; ++x) {
            const uint8_t v = grey[static_cast<size_t>(y) * w + x];
            if (bits == 24) {
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
            } else {
                const int index = v / step;
                const int bit = x * bits;
                row[bit / 8] |= static_cast<uint8_t>(index << (8 - bits - bit % 8));
            }
        }
    }
    return b;
}

}  // namespace

TEST(PublicFiles, TemplatesRoundTripOwnerOnlyAndAreRefusedInTheDialogsWords)
{
    TempDir dir;
    EXPECT_EQ(templateFileName(dir / "a"), dir / "a.fpt");
    EXPECT_EQ(templateFileName(dir / "a.fpt"), dir / "a.fpt");

    const std::vector<uint8_t> templ(static_cast<size_t>(limits().templateBytes), 0x5A);
    writeTemplateFile(dir / "t.fpt", templ);
    EXPECT_EQ(ModeOf(dir / "t.fpt"), 0600u);
    EXPECT_EQ(readTemplateFile(dir / "t.fpt"), templ);
    // Replaced whole: the shorter template leaves nothing of the longer.
    writeTemplateFile(dir / "t.fpt", {1, 2, 3});
    EXPECT_EQ(readTemplateFile(dir / "t.fpt"), (std::vector<uint8_t>{1, 2, 3}));

    WriteFileBytes(dir / "big.fpt", std::vector<uint8_t>(static_cast<size_t>(limits().templateBytes) + 1, 1));
    WriteFileBytes(dir / "empty.fpt", {});
    ASSERT_EQ(::mkfifo((dir / "fifo.fpt").c_str(), 0600), 0);
    struct Case {
        std::string file;
        ErrorKind kind;
        std::string text;
    } cases[] = {
        {"missing.fpt", ErrorKind::File, "Error opening template file!\nNo such file or directory"},
        {"big.fpt", ErrorKind::File, "Template file is too large! (at most 2048 bytes)"},
        {"empty.fpt", ErrorKind::BadInput, "Template file is empty!"},
        // Refused at once, never waited on.
        {"fifo.fpt", ErrorKind::File, "Error opening template file!\nnot a regular file (a FIFO)"},
    };
    for (const Case& c : cases) {
        const Error e = Thrown([&] { readTemplateFile(dir / c.file); });
        EXPECT_EQ(e.kind(), c.kind) << c.file;
        EXPECT_EQ(e.text(), c.text) << c.file;
    }

    const Error e = Thrown([&] { writeTemplateFile(dir / "no/such/t.fpt", templ); });
    EXPECT_EQ(e.kind(), ErrorKind::File);
    EXPECT_EQ(e.text(), "Error creating template file!\nNo such file or directory");
}

TEST(PublicFiles, BmpAtEveryDepthTheReaderTakes)
{
    TempDir dir;
    // 5 x 3: rows of every depth need padding.
    const int w = 5, h = 3;
    const std::vector<uint8_t> twoTone{0, 255, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0};
    std::vector<uint8_t> sixteen, many;
    for (int i = 0; i < w * h; ++i) {
        sixteen.push_back(static_cast<uint8_t>(17 * (i % 16)));
        many.push_back(static_cast<uint8_t>(i * 17 + 3));
    }
    struct Case {
        int bits;
        const std::vector<uint8_t>& grey;
    } cases[] = {{1, twoTone}, {4, sixteen}, {8, many}, {24, many}};
    for (const Case& c : cases) {
        const std::string path = dir / ("d" + std::to_string(c.bits) + ".bmp");
        WriteFileBytes(path, Bmp(c.bits, w, h, c.grey));
        const Image image = readImageFile(path);
        EXPECT_EQ(image.width, w) << c.bits;
        EXPECT_EQ(image.height, h) << c.bits;
        EXPECT_EQ(image.pixels, c.grey) << c.bits << " bits";
        EXPECT_EQ(readBmpFile(path).pixels, c.grey) << c.bits << " bits";
    }

    // Written as 8-bit grey, owner only, and read back the same.
    Image odd;
    odd.width = 3;
    odd.height = 2;
    odd.pixels = {1, 2, 3, 4, 5, 6};
    writeImageFile(dir / "out.bmp", odd);
    EXPECT_EQ(ModeOf(dir / "out.bmp"), 0600u);
    EXPECT_EQ(readImageFile(dir / "out.bmp").pixels, odd.pixels);
    EXPECT_EQ(ReadFileBytes(dir / "out.bmp")[28], 8);
}

TEST(PublicFiles, ImageFilesRefusedAsTheToolsSayIt)
{
    TempDir dir;
    WriteFileBytes(dir / "six.bmp", Bmp(8, 3, 2, {1, 2, 3, 4, 5, 6}));
    WriteFileBytes(dir / "six.png", ReadFileBytes(dir / "six.bmp"));
    std::vector<uint8_t> cut = ReadFileBytes(dir / "six.bmp");
    cut.resize(cut.size() - 4);
    WriteFileBytes(dir / "cut.bmp", cut);
    struct Case {
        std::function<void()> read;
        ErrorKind kind;
        std::string text;
    } cases[] = {
        {[&] { readImageFile(dir / "six.bmp", 5); }, ErrorKind::File,
         "Load Fail!!!\nThe image has 3 x 2 pixels; at most 5 fit."},
        {[&] { readImageFile(dir / "six.png"); }, ErrorKind::File, "Load Fail!!!"},
        {[&] { readImageFile(dir / "cut.bmp"); }, ErrorKind::File, "Load Fail!!!"},
        {[&] { readImageFile(dir / "none.bmp"); }, ErrorKind::File, "Load Fail!!!\nNo such file or directory"},
        {[&] { writeImageFile(dir / "no/such.bmp", readImageFile(dir / "six.bmp")); }, ErrorKind::File,
         "Save Fail!!!\nNo such file or directory"},
        {[&] { writeImageFile(dir / "x.bmp", Image{3, 2, {1, 2}}); }, ErrorKind::BadInput,
         "The image's pixels do not match its width and height"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Error e = Thrown(cases[i].read);
        EXPECT_EQ(e.kind(), cases[i].kind) << "case " << i;
        EXPECT_EQ(e.text(), cases[i].text) << "case " << i;
    }
    // The reader's own words, where the dialog says only that it failed.
    const Error e = Thrown([&] { readBmpFile(dir / "cut.bmp"); });
    EXPECT_EQ(e.kind(), ErrorKind::File);
    EXPECT_NE(e.text(), "Load Fail!!!");
    EXPECT_FALSE(e.text().empty());
    EXPECT_FALSE(::access((dir / "x.bmp").c_str(), F_OK) == 0);
}

TEST(PublicFiles, RawImagesAreCutOrPaddedToTheFrame)
{
    TempDir dir;
    auto raw = [&](const std::string& name, int w, int h) {
        std::vector<uint8_t> b(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) b[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + 3 * y) % 251);
        WriteFileBytes(dir / name, b);
        return b;
    };
    // The default 256 x 360: columns 7 to 248, rows 47 to 312.
    const std::vector<uint8_t> big = raw("big.raw", 256, 360);
    const Image a = readRawImageFile(dir / "big.raw", 256, 360);
    ASSERT_EQ(a.width, limits().rawImageWidth);
    ASSERT_EQ(a.height, limits().rawImageHeight);
    EXPECT_EQ(a.pixels[0], big[47 * 256 + 7]);
    EXPECT_EQ(a.pixels.back(), big[312 * 256 + 248]);
    // 200 x 300: the right 42 columns white, the central rows.
    const std::vector<uint8_t> narrow = raw("narrow.raw", 200, 300);
    const Image b = readRawImageFile(dir / "narrow.raw", 200, 300);
    ASSERT_EQ(b.pixels.size(), static_cast<size_t>(limits().rawImageWidth * limits().rawImageHeight));
    EXPECT_EQ(b.pixels[199], narrow[17 * 200 + 199]);
    EXPECT_EQ(b.pixels[200], 255);
    EXPECT_EQ(b.pixels[265 * 242 + 199], narrow[(17 + 265) * 200 + 199]);
    // 242 x 100: every row from the top, white below.
    const std::vector<uint8_t> low = raw("low.raw", 242, 100);
    const Image c = readRawImageFile(dir / "low.raw", 242, 100);
    EXPECT_EQ(c.pixels[99 * 242 + 5], low[99 * 242 + 5]);
    EXPECT_EQ(c.pixels[100 * 242 + 5], 255);

    const Error wrong = Thrown([&] { readRawImageFile(dir / "narrow.raw", 256, 360); });
    EXPECT_EQ(wrong.kind(), ErrorKind::BadInput);
    EXPECT_EQ(wrong.text(), "Image size is not correct. Reset the image size.");
    const Error missing = Thrown([&] { readRawImageFile(dir / "none.raw", 256, 360); });
    EXPECT_EQ(missing.kind(), ErrorKind::File);
    EXPECT_EQ(missing.text(), "Can't open image file. Please reopen it.\nNo such file or directory");
}

TEST(PublicFiles, FirmwareUpToItsLimit)
{
    TempDir dir;
    WriteFileBytes(dir / "fw.bin", {9, 8, 7});
    EXPECT_EQ(readFirmwareFile(dir / "fw.bin"), (std::vector<uint8_t>{9, 8, 7}));
    // Sparse: refused from its size, before any of it is read.
    ASSERT_EQ(::truncate(((dir / "fw.bin")).c_str(), limits().firmwareBytes + 1), 0);
    const Error big = Thrown([&] { readFirmwareFile(dir / "fw.bin"); });
    EXPECT_EQ(big.kind(), ErrorKind::BadInput);
    EXPECT_EQ(big.text(), "Firmware file is too large! (16777217 bytes; a firmware file holds at most 16 MiB)");
    ASSERT_EQ(::truncate(((dir / "fw.bin")).c_str(), limits().firmwareBytes), 0);
    EXPECT_EQ(readFirmwareFile(dir / "fw.bin").size(), static_cast<size_t>(limits().firmwareBytes));
    const Error missing = Thrown([&] { readFirmwareFile(dir / "none.bin"); });
    EXPECT_EQ(missing.kind(), ErrorKind::File);
    EXPECT_EQ(missing.text(), "Error opening firmware file!\nNo such file or directory");

    EXPECT_EQ(fileSize(dir / "fw.bin"), limits().firmwareBytes);
    EXPECT_EQ(Thrown([&] { fileSize(dir.Path()); }).kind(), ErrorKind::File);
}

TEST(PublicFiles, ABackupFolderDescribesItself)
{
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    for (const char* psz : {"store 3 1", "store 40 2"}) ASSERT_EQ(sim.Control(psz), "ok");
    const std::string lib = dir / "a/b/lib";
    makeBackupFolder(lib);
    EXPECT_EQ(ModeOf(dir / "a"), 0700u);
    EXPECT_EQ(ModeOf(lib), 0700u);
    makeBackupFolder(lib);  // there already
    BackupManifest m;
    EXPECT_FALSE(readBackupManifest(lib, m));
    {
        OpenOptions o;
        o.port = sim.PtyPath();
        o.deviceId = 1;
        Module mod = Module::open(o);
        mod.setSerialNumber("SN-7");
        mod.backup(lib);
    }
    ASSERT_TRUE(readBackupManifest(lib, m));
    EXPECT_EQ(m.serialNumber, "SN-7");
    EXPECT_EQ(m.capacity, 3000);
    EXPECT_EQ(m.templateSize, std::stoi(sim.Status("template_size")));
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[1].slot, 40);
    EXPECT_EQ(m.files[1].file, "0040.fpt");
    EXPECT_EQ(m.files[1].size, m.templateSize);
    EXPECT_EQ(m.files[1].sha256.size(), 64u);
    EXPECT_EQ(backupTemplateFiles(lib), (std::vector<std::string>{lib + "/0003.fpt", lib + "/0040.fpt"}));
    EXPECT_EQ(std::string(manifestFileName()), "manifest.json");

    WriteFileBytes(lib + "/manifest.json", {'{'});
    const Error bad = Thrown([&] { readBackupManifest(lib, m); });
    EXPECT_EQ(bad.kind(), ErrorKind::File);
    EXPECT_FALSE(bad.text().empty());
    WriteFileBytes(dir / "file", {1});
    EXPECT_EQ(Thrown([&] { makeBackupFolder(dir / "file/lib"); }).kind(), ErrorKind::File);
    EXPECT_FALSE(isFolder(dir / "file"));
    EXPECT_TRUE(isFolder(lib));
}

TEST(PublicFiles, AHostKeyFileIsMadeOnceUnlessReplaced)
{
    TempDir dir;
    const std::string path = dir / "keys/host-key";
    EXPECT_EQ(makeHostKeyFile(path), path);
    EXPECT_EQ(ModeOf(path), 0600u);
    const std::vector<uint8_t> first = ReadFileBytes(path);
    EXPECT_NE(std::string(first.begin(), first.end()).find("N="), std::string::npos);
    const Error kept = Thrown([&] { makeHostKeyFile(path); });
    EXPECT_EQ(kept.kind(), ErrorKind::File);
    EXPECT_NE(kept.text().find(path), std::string::npos) << kept.text();
    EXPECT_EQ(ReadFileBytes(path), first);
    makeHostKeyFile(path, true);
    EXPECT_NE(ReadFileBytes(path), first);
}
