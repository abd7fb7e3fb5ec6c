// The Linux SG_IO back end without a device: which drives it offers from a
// sysfs tree, the request header it builds, and failing requests on this machine.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "protocol/Packet.h"
#include "protocol/Usb.h"
#include "scsi/SgIo.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary directory, in which Write and AddSg build a sysfs tree and
// List reads back what the back end would offer from it.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char sz[] = "/tmp/quorvane-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        root = sz;
    }
    void TearDown() override { fs::remove_all(root); }

    void Write(const std::string& strRel, const std::string& strText)
    {
        const fs::path path = root / strRel;
        fs::create_directories(path.parent_path());
        // The unnamed stream is destroyed at the end of the statement, so the text is on file
        // before anything reads it.
        std::ofstream(path) << strText;
    }

    // A generic device over a SCSI device of the given type, with its block devices.
    void AddSg(const std::string& strName, const std::string& strType,
               std::vector<std::pair<std::string, std::string>> blocks = {})
    {
        const std::string strDev = "sys/class/scsi_generic/" + strName + "/device/";
        // An empty type leaves the device directory in place without a type file, which stands for
        // a type that can't be read.
        if (!strType.empty()) Write(strDev + "type", strType);
        else fs::create_directories(root / strDev);
        for (const auto& b : blocks) Write(strDev + "block/" + b.first + "/removable", b.second);
    }

    std::vector<std::pair<std::string, ScsiDriveKind>> List()
    {
        // The second argument is put in front of the names returned. Nothing is created under
        // /devroot, so listing must work without the device nodes being there.
        CSgIoBackend sg((root / "sys").string(), "/devroot");
        std::vector<std::pair<std::string, ScsiDriveKind>> out;
        for (const ScsiCandidate& c : sg.ListCandidates()) out.emplace_back(c.strPath, c.kind);
        return out;
    }

    fs::path root;
};

using Kind = ScsiDriveKind;
using Offered = std::vector<std::pair<std::string, ScsiDriveKind>>;

TEST_F(FakeSysfs, GenericDevicesOfferRemovableDisksAndCdRomsInNumericOrder)
{
    AddSg("sg0", "0\n", {{"sda", "0\n"}});  // fixed disk
    AddSg("sg1", "5\n");                    // CD-ROM
    // Added before sg2 but expected after it: sorting the names as text would put sg10 ahead of
    // sg2.
    AddSg("sg10", "0\n", {{"sdk", "1\n"}});
    AddSg("sg2", "0\n", {{"sdb", "1\n"}});
    AddSg("sg3", "1\n");  // tape
    AddSg("sg4", "");     // type unreadable
    AddSg("sg5", "0\n");  // disk without block device
    // Here the removable flag lies in the device directory itself instead of under block, and the
    // type has no newline; the drive must be offered all the same.
    Write("sys/class/scsi_generic/sg6/device/removable", "1\n");
    Write("sys/class/scsi_generic/sg6/device/type", "0");
    EXPECT_EQ(List(), (Offered{{"/devroot/sg1", Kind::CdRom},
                            {"/devroot/sg2", Kind::Removable},
                            {"/devroot/sg6", Kind::Removable},
                            {"/devroot/sg10", Kind::Removable}}));
}

TEST_F(FakeSysfs, WithoutTheGenericDriverBlockDevicesAreOffered)
{
    // No scsi_generic directory is written, so the names come from sys/block. sdb is expected
    // before sdaa, which text order would reverse, and the sr drives follow the sd ones. mmcblk0
    // is removable but is neither kind, so it is left out.
    Write("sys/block/sda/removable", "0\n");
    Write("sys/block/sdb/removable", "1\n");
    Write("sys/block/sdaa/removable", "1\n");
    Write("sys/block/sr1/removable", "1\n");
    Write("sys/block/sr0/removable", "1\n");
    Write("sys/block/loop0/removable", "0\n");
    Write("sys/block/mmcblk0/removable", "1\n");
    EXPECT_EQ(List(), (Offered{{"/devroot/sdb", Kind::Removable},
                            {"/devroot/sdaa", Kind::Removable},
                            {"/devroot/sr0", Kind::CdRom},
                            {"/devroot/sr1", Kind::CdRom}}));
}

// The temporary directory exists, but nothing has been written under it, not even sys.
TEST_F(FakeSysfs, MissingTreeOffersNothing) { EXPECT_TRUE(List().empty()); }

int OpenFdCount()
{
    int n = 0;
    // The iterator's own descriptor is counted too. That happens on each call, so a comparison
    // between two counts still holds.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Device nodes that are not SCSI devices: the request fails, the scan goes
// on, and every drive it opened is closed again.
TEST_F(FakeSysfs, ScanOverDrivesThatRefuseTheRequestFindsNothingAndLeaksNothing)
{
    // All three entries qualify as drives, so the scan gets as far as trying to open each of them.
    AddSg("sg0", "0\n", {{"sda", "1\n"}});
    AddSg("sg1", "5\n");
    AddSg("sg2", "5\n");
    Write("dev/sg0", "");  // a plain file: opens, but SG_IO is refused
    ::symlink("/dev/null", (root / "dev/sg1").c_str());
    // sg2 has no node: the open fails.
    CSgIoBackend sg((root / "sys").string(), (root / "dev").string());
    // The back end is a local object, so the pointer set here has to be cleared again before the
    // test ends.
    SetScsiBackend(&sg);
    const int nBefore = OpenFdCount();
    CLink link;
    EXPECT_EQ(link.UsbFindDevice(0), USB_INVALID_HANDLE);
    EXPECT_EQ(OpenFdCount(), nBefore);
    SetScsiBackend(nullptr);
}

TEST(SgIo, RequestOnANonScsiDeviceFails)
{
    CSgIoBackend sg;
    EXPECT_LT(sg.Open("/nonexistent/sg0"), 0);
    const int fd = sg.Open("/dev/null");
    ASSERT_GE(fd, 0);
    const uint8_t abCdb[6] = {0xEF, 0x12, 0, 0, 0, 0};
    uint8_t ab[26];
    // A value no transfer could give: it must still be there afterwards, which shows that a failed
    // request doesn't touch the length.
    int n = -1;
    EXPECT_FALSE(sg.Request(fd, abCdb, ScsiDirection::Read, ab, 26, 5, &n));
    EXPECT_EQ(n, -1);
    sg.Close(fd);
}

TEST(SgIo, HeaderCarriesTheCdbDirectionLengthAndTimeOut)
{
    uint8_t abCdb[6] = {0xEF, 0x13, 0, 0, 0xFE, 0x01};
    uint8_t ab[510];
    const struct {
        ScsiDirection direction;
        int nLen;
        int nSec;
        int nExpectDir;
        unsigned uExpectMs;
    } cases[] = {
        {ScsiDirection::Write, 510, 5, SG_DXFER_TO_DEV, 5000},
        {ScsiDirection::Read, 26, 3, SG_DXFER_FROM_DEV, 3000},
        {ScsiDirection::Read, 8, 5000, SG_DXFER_FROM_DEV, 5000000},
        {ScsiDirection::Read, 0, 5, SG_DXFER_NONE, 5000},
    };
    for (const auto& c : cases) {
        sg_io_hdr_t hdr;
        // Filling the header with a non-zero pattern exposes any checked field that BuildSgIoHdr
        // doesn't set itself.
        std::memset(&hdr, 0x5C, sizeof hdr);
        BuildSgIoHdr(&hdr, abCdb, c.direction, ab, c.nLen, c.nSec);
        EXPECT_EQ(hdr.interface_id, 'S');
        EXPECT_EQ(hdr.cmd_len, 6);
        // The header points at the caller's array and holds no copy, so the CDB must stay alive
        // until the request is done.
        EXPECT_EQ(hdr.cmdp, abCdb);
        EXPECT_EQ(hdr.dxfer_direction, c.nExpectDir);
        EXPECT_EQ(hdr.dxfer_len, static_cast<unsigned>(c.nLen));
        // A length of zero goes with a null pointer and SG_DXFER_NONE, even though the caller
        // passed a buffer and a direction.
        EXPECT_EQ(hdr.dxferp, c.nLen ? static_cast<void*>(ab) : nullptr);
        EXPECT_EQ(hdr.timeout, c.uExpectMs);
        EXPECT_EQ(hdr.mx_sb_len, 0);  // no sense data asked for
        EXPECT_EQ(hdr.sbp, nullptr);
        EXPECT_EQ(hdr.iovec_count, 0);
        EXPECT_EQ(hdr.flags, 0u);
    }
}

TEST(SgIo, OnlyGoodStatusEverywhereCountsAsSuccess)
{
    // Each failing row has one non-zero field, so leaving out any of the three checks would let a
    // row through.
    const struct {
        unsigned char status;
        unsigned short host, driver;
        bool bOk;
    } cases[] = {{0, 0, 0, true}, {2, 0, 0, false}, {0x18, 0, 0, false}, {0, 3, 0, false}, {0, 0, 8, false}};
    for (const auto& c : cases) {
        sg_io_hdr_t hdr{};
        hdr.status = c.status;
        hdr.host_status = c.host;
        hdr.driver_status = c.driver;
        EXPECT_EQ(SgIoSucceeded(hdr), c.bOk) << int(c.status) << ' ' << c.host << ' ' << c.driver;
    }
}

// The transport compares this with the piece it asked for, so a short
// transfer must never come out as a whole one.
TEST(SgIo, TransferredLengthIsTheRequestLessTheResidue)
{
    // The result stays within 0 and the request: a residue of 70000 gives 0 instead of -10000, and
    // -5 gives 60000 instead of 60005.
    const struct {
        int nResid;
        int nExpected;
    } cases[] = {{0, 60000}, {1, 59999}, {59999, 1}, {60000, 0}, {70000, 0}, {-5, 60000}};
    for (const auto& c : cases) {
        sg_io_hdr_t hdr{};
        hdr.resid = c.nResid;
        EXPECT_EQ(SgIoTransferred(hdr, 60000), c.nExpected) << c.nResid;
    }
}

}  // namespace
