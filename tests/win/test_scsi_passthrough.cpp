// The Windows USB back end against a stand-in for the system calls: which
// drive letters it tries, and the pass-through request it hands each drive.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "scsi/ScsiPassThroughWin32.h"

namespace {

struct IoCall {
    HANDLE hDevice;
    DWORD dwCode;
    std::vector<uint8_t> request;  // the bytes handed in
    DWORD dwInLen, dwOutLen;
    void* pIn;
    void* pOut;
};

class CFakeDriveApi : public IWin32DriveApi {
public:
    std::map<wchar_t, UINT> types;  // by letter; missing letters have no drive
    std::vector<std::wstring> opened;
    std::vector<IoCall> calls;
    std::vector<HANDLE> closed;
    BOOL bCallOk = TRUE;
    UCHAR byScsiStatus = 0;
    ULONG ulReported = ~0u;  // what the "driver" writes back as transferred; ~0: leave as asked

    UINT DriveType(const wchar_t* pszRoot) override
    {
        EXPECT_EQ(std::wstring(pszRoot).size(), 2u);
        EXPECT_EQ(pszRoot[1], L':');
        auto it = types.find(pszRoot[0]);
        return it == types.end() ? DRIVE_NO_ROOT_DIR : it->second;
    }
    HANDLE OpenDrive(const wchar_t* pszPath) override
    {
        opened.push_back(pszPath);
        return reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x100 + opened.size()));
    }
    BOOL IoControl(HANDLE hDevice, DWORD dwCode, void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen,
                   DWORD* pdwReturned) override
    {
        const auto* pb = static_cast<const uint8_t*>(pIn);
        calls.push_back({hDevice, dwCode, std::vector<uint8_t>(pb, pb + dwInLen), dwInLen, dwOutLen, pIn, pOut});
        auto* pReq = static_cast<ScsiPassThroughRequest*>(pOut);
        pReq->spt.ScsiStatus = byScsiStatus;
        if (ulReported != ~0u) pReq->spt.DataTransferLength = ulReported;
        if (pdwReturned) *pdwReturned = dwOutLen;
        return bCallOk;
    }
    void CloseDrive(HANDLE hDevice) override { closed.push_back(hDevice); }
};

const uint8_t kCdb[6] = {0xEF, 0x12, 0x00, 0x00, 0x1A, 0x00};

TEST(ScsiPassThrough, OnlyRemovableAndCdRomLettersFromCToZ)
{
    CFakeDriveApi api;
    api.types = {{L'A', DRIVE_REMOVABLE}, {L'C', DRIVE_FIXED}, {L'D', DRIVE_CDROM},
                 {L'F', DRIVE_REMOTE},    {L'G', DRIVE_REMOVABLE}, {L'Z', DRIVE_REMOVABLE}};
    CScsiPassThroughBackend backend(api);
    const auto list = backend.ListCandidates();
    ASSERT_EQ(list.size(), 3u);  // A: is a floppy letter and never tried
    EXPECT_EQ(list[0].strPath, "\\\\.\\D:");
    EXPECT_EQ(list[0].kind, ScsiDriveKind::CdRom);
    EXPECT_EQ(list[1].strPath, "\\\\.\\G:");
    EXPECT_EQ(list[1].kind, ScsiDriveKind::Removable);
    EXPECT_EQ(list[2].strPath, "\\\\.\\Z:");
}

// The request block, byte for byte where the layout is the system's.
TEST(ScsiPassThrough, RequestBlockForEachDirection)
{
    struct Case {
        ScsiDirection direction;
        int nLen;
        int nTimeout;
        UCHAR byDataIn;
    } cases[] = {
        {ScsiDirection::Read, 26, 5, SCSI_IOCTL_DATA_IN},
        {ScsiDirection::Write, 61440, 30, SCSI_IOCTL_DATA_OUT},
        {ScsiDirection::Read, 0, 3, SCSI_IOCTL_DATA_IN},
    };
    for (const Case& c : cases) {
        CFakeDriveApi api;
        CScsiPassThroughBackend backend(api);
        const int h = backend.Open("\\\\.\\E:");
        ASSERT_GE(h, 0);
        ASSERT_EQ(api.opened.at(0), L"\\\\.\\E:");
        std::vector<uint8_t> buf(static_cast<size_t>(c.nLen) + 1);
        int nDone = -1;
        ASSERT_TRUE(backend.Request(h, kCdb, c.direction, buf.data(), c.nLen, c.nTimeout, &nDone));
        ASSERT_EQ(api.calls.size(), 1u);
        const IoCall& call = api.calls[0];
        EXPECT_EQ(call.dwCode, static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH_DIRECT));
        EXPECT_EQ(call.hDevice, reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x101)));
        // One block is both the input and the output.
        EXPECT_EQ(call.pIn, call.pOut);
        EXPECT_EQ(call.dwInLen, sizeof(ScsiPassThroughRequest));
        EXPECT_EQ(call.dwOutLen, sizeof(ScsiPassThroughRequest));

        SCSI_PASS_THROUGH_DIRECT spt;
        std::memcpy(&spt, call.request.data(), sizeof spt);
        EXPECT_EQ(spt.Length, sizeof(SCSI_PASS_THROUGH_DIRECT));
        EXPECT_EQ(spt.PathId, 0);
        EXPECT_EQ(spt.TargetId, 1);
        EXPECT_EQ(spt.Lun, 0);
        EXPECT_EQ(spt.CdbLength, 6);
        EXPECT_EQ(spt.SenseInfoLength, 0);
        EXPECT_EQ(spt.DataIn, c.byDataIn);
        EXPECT_EQ(spt.DataTransferLength, static_cast<ULONG>(c.nLen));
        EXPECT_EQ(spt.TimeOutValue, static_cast<ULONG>(c.nTimeout));
        EXPECT_EQ(spt.DataBuffer, buf.data());
        // The sense area follows the structure and a 4-byte filler.
        EXPECT_EQ(spt.SenseInfoOffset, sizeof(SCSI_PASS_THROUGH_DIRECT) + 4);
        EXPECT_EQ(0, std::memcmp(spt.Cdb, kCdb, 6));
        for (int i = 6; i < 16; ++i) EXPECT_EQ(spt.Cdb[i], 0) << i;
        // Filler and sense area stay zero.
        for (size_t i = sizeof(SCSI_PASS_THROUGH_DIRECT); i < call.request.size(); ++i)
            EXPECT_EQ(call.request[i], 0) << i;
        EXPECT_EQ(nDone, c.nLen);
    }
}

TEST(ScsiPassThrough, SucceedsOnlyWhenTheCallAndTheStatusDo)
{
    struct Case {
        BOOL bCallOk;
        UCHAR byStatus;
        bool bWant;
    } cases[] = {{TRUE, 0, true}, {FALSE, 0, false}, {TRUE, 0x02, false}, {TRUE, 0x08, false}};
    for (const Case& c : cases) {
        CFakeDriveApi api;
        api.bCallOk = c.bCallOk;
        api.byScsiStatus = c.byStatus;
        CScsiPassThroughBackend backend(api);
        const int h = backend.Open("\\\\.\\E:");
        uint8_t buf[26];
        EXPECT_EQ(backend.Request(h, kCdb, ScsiDirection::Read, buf, 26, 5, nullptr), c.bWant)
            << c.bCallOk << " " << int(c.byStatus);
    }
}

TEST(ScsiPassThrough, ReportsTheLengthTheDriverReturns)
{
    CFakeDriveApi api;
    api.ulReported = 8;
    CScsiPassThroughBackend backend(api);
    const int h = backend.Open("\\\\.\\E:");
    uint8_t buf[26];
    int nDone = -1;
    ASSERT_TRUE(backend.Request(h, kCdb, ScsiDirection::Read, buf, 26, 5, &nDone));
    EXPECT_EQ(nDone, 8);
}

TEST(ScsiPassThrough, ClosedOrUnknownHandlesMakeNoRequest)
{
    CFakeDriveApi api;
    CScsiPassThroughBackend backend(api);
    const int h = backend.Open("\\\\.\\E:");
    backend.Close(h);
    ASSERT_EQ(api.closed.size(), 1u);
    uint8_t buf[26];
    EXPECT_FALSE(backend.Request(h, kCdb, ScsiDirection::Read, buf, 26, 5, nullptr));
    EXPECT_FALSE(backend.Request(-1, kCdb, ScsiDirection::Read, buf, 26, 5, nullptr));
    EXPECT_FALSE(backend.Request(7, kCdb, ScsiDirection::Read, buf, 26, 5, nullptr));
    EXPECT_TRUE(api.calls.empty());
    backend.Close(h);  // a second close does not reach the system
    EXPECT_EQ(api.closed.size(), 1u);
}

}  // namespace
