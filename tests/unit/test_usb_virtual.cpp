// The virtual drive's host side against a scripted socket peer: frames, and
// what it does with replies that cannot be trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "PtyPeer.h"
#include "protocol/Packet.h"
#include "protocol/Usb.h"
#include "scsi/VirtualDriveFrame.h"
#include "scsi/VirtualScsi.h"

namespace {

struct Frame {
    VirtualDriveRequest req;
    Bytes data;
};

// Answers each request frame with the bytes the handler returns; an empty
// answer keeps silent.
class SocketPeer {
public:
    using Handler = std::function<Bytes(const Frame&)>;

    explicit SocketPeer(Handler handler) : m_handler(std::move(handler))
    {
        char sz[] = "/tmp/quorvane-vusb-XXXXXX";
        m_strDir = ::mkdtemp(sz);
        m_strPath = m_strDir + "/drive";
        m_fdListen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_strPath.c_str());
        ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fdListen, 1);
        m_thread = std::thread([this] { Run(); });
    }
    ~SocketPeer()
    {
        ::shutdown(m_fdListen, SHUT_RDWR);
        ::close(m_fdListen);
        m_thread.join();
        ::unlink(m_strPath.c_str());
        ::rmdir(m_strDir.c_str());
    }
    const std::string& Path() const { return m_strPath; }
    std::vector<Frame> frames;  // read after the client is done

private:
    static bool RecvAll(int fd, uint8_t* p, size_t n)
    {
        while (n) {
            const ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    void Run()
    {
        const int fd = ::accept(m_fdListen, nullptr, nullptr);
        if (fd < 0) return;
        for (;;) {
            uint8_t ab[VDRIVE_REQUEST_HEADER];
            if (!RecvAll(fd, ab, sizeof ab)) break;
            Frame f;
            DecodeRequestHeader(ab, &f.req);
            if (f.req.byDirection == VDRIVE_DIR_WRITE) {
                f.data.resize(f.req.dwLength);
                if (!RecvAll(fd, f.data.data(), f.data.size())) break;
            }
            frames.push_back(f);
            const Bytes reply = m_handler(f);
            if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    Handler m_handler;
    std::string m_strDir, m_strPath;
    int m_fdListen = -1;
    std::thread m_thread;
};

Bytes Reply(uint8_t byStatus, const Bytes& data, uint32_t dwLen)
{
    Bytes out(VDRIVE_REPLY_HEADER + data.size());
    EncodeReplyHeader({byStatus, dwLen}, out.data());
    std::copy(data.begin(), data.end(), out.begin() + VDRIVE_REPLY_HEADER);
    return out;
}

const uint8_t CDB_READ[6] = {0xEF, 0x12, 0, 0, 0, 0};
const uint8_t CDB_WRITE[6] = {0xEF, 0x13, 0, 0, 3, 0};

TEST(VirtualDrive, RequestsAndRepliesGoInFrames)
{
    SocketPeer peer([](const Frame& f) {
        if (f.req.byDirection == VDRIVE_DIR_WRITE) return Reply(0, {}, f.req.dwLength);
        return Reply(0, {1, 2, 3, 4}, 4);  // fewer than asked
    });
    CVirtualScsiBackend drive;
    const int h = drive.Open(peer.Path());
    ASSERT_GE(h, 0);
    uint8_t abOut[3] = {7, 8, 9};
    int n = 0;
    EXPECT_TRUE(drive.Request(h, CDB_WRITE, ScsiDirection::Write, abOut, 3, 5, &n));
    EXPECT_EQ(n, 3);
    uint8_t abIn[26] = {};
    EXPECT_TRUE(drive.Request(h, CDB_READ, ScsiDirection::Read, abIn, 26, 5, &n));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(abIn[3], 4);
    drive.Close(h);

    ASSERT_EQ(peer.frames.size(), 2u);
    EXPECT_EQ(Bytes(peer.frames[0].req.abCdb, peer.frames[0].req.abCdb + 6), Bytes(CDB_WRITE, CDB_WRITE + 6));
    EXPECT_EQ(peer.frames[0].data, (Bytes{7, 8, 9}));
    EXPECT_EQ(peer.frames[1].req.byDirection, VDRIVE_DIR_READ);
    EXPECT_EQ(peer.frames[1].req.dwLength, 26u);
}

TEST(VirtualDrive, BadStatusFailsTheRequestButKeepsTheLink)
{
    int nCall = 0;
    SocketPeer peer([&](const Frame&) { return ++nCall == 1 ? Reply(VDRIVE_STATUS_CHECK_CONDITION, {}, 0) : Reply(0, {5}, 1); });
    CVirtualScsiBackend drive;
    const int h = drive.Open(peer.Path());
    uint8_t ab[26];
    int n = 0;
    EXPECT_FALSE(drive.Request(h, CDB_READ, ScsiDirection::Read, ab, 26, 5, &n));
    EXPECT_TRUE(drive.Request(h, CDB_READ, ScsiDirection::Read, ab, 26, 5, &n));
    EXPECT_EQ(ab[0], 5);
    drive.Close(h);
}

// After a reply that does not fit its request, or none at all, the stream
// cannot be trusted: the link is shut and later requests fail.
TEST(VirtualDrive, UntrustworthyRepliesShutTheLink)
{
    const struct {
        const char* name;
        Bytes first;
    } cases[] = {
        {"more than asked", Reply(0, Bytes(27, 1), 27)},
        {"bad status with data", Reply(2, Bytes(4, 1), 4)},
        {"silence", {}},
    };
    for (const auto& c : cases) {
        int nCall = 0;
        SocketPeer peer([&](const Frame&) { return ++nCall == 1 ? c.first : Reply(0, {5}, 1); });
        CVirtualScsiBackend drive;
        const int h = drive.Open(peer.Path());
        uint8_t ab[26];
        int n = 0;
        EXPECT_FALSE(drive.Request(h, CDB_READ, ScsiDirection::Read, ab, 26, 1, &n)) << c.name;
        EXPECT_FALSE(drive.Request(h, CDB_READ, ScsiDirection::Read, ab, 26, 1, &n)) << c.name;
        drive.Close(h);
    }
}

// The reply's length is what the drive delivered: a short one fails the block.
TEST(VirtualDrive, ShortBulkReplyFailsTheRawBlock)
{
    SocketPeer peer([](const Frame& f) {
        const uint32_t dwGive = f.req.dwLength - 1;
        return Reply(0, Bytes(dwGive, 0x42), dwGive);
    });
    ::setenv(VIRTUAL_USB_ENV, peer.Path().c_str(), 1);
    const int h = VirtualScsiBackend().Open(peer.Path());
    ASSERT_GE(h, 0);
    Bytes image(1000, 0x11);
    CLink link;
    EXPECT_FALSE(link.UsbReadBulk(h, image.data(), 1000, 0));
    EXPECT_EQ(image, Bytes(1000, 0x11));
    VirtualScsiBackend().Close(h);
    ::unsetenv(VIRTUAL_USB_ENV);
}

TEST(VirtualDrive, CandidateIsTheSocketNamedByTheEnvironment)
{
    CVirtualScsiBackend drive;
    ::unsetenv(VIRTUAL_USB_ENV);
    EXPECT_TRUE(drive.ListCandidates().empty());
    EXPECT_NE(&CurrentScsiBackend(), &VirtualScsiBackend());
    ::setenv(VIRTUAL_USB_ENV, "/tmp/quorvane-no-such-socket", 1);
    ASSERT_EQ(drive.ListCandidates().size(), 1u);
    EXPECT_EQ(drive.ListCandidates()[0].strPath, "/tmp/quorvane-no-such-socket");
    EXPECT_EQ(&CurrentScsiBackend(), &VirtualScsiBackend());
    EXPECT_LT(drive.Open("/tmp/quorvane-no-such-socket"), 0);
    ::unsetenv(VIRTUAL_USB_ENV);
}

}  // namespace
