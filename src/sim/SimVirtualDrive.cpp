#include "SimVirtualDrive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "protocol/Protocol.h"
#include "protocol/Usb.h"
#include "scsi/VirtualScsi.h"

namespace {

constexpr size_t kReadChunk = 65536;

bool WriteFile(const std::string& strPath, const std::string& strText)
{
    const std::string strTemp = strPath + ".tmp";
    const int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t nDone = 0;
    while (nDone < strText.size()) {
        const ssize_t n = ::write(fd, strText.data() + nDone, strText.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    const bool bOk = ::close(fd) == 0 && nDone == strText.size();
    // Renamed whole: a reader never sees half of it.
    if (!bOk || ::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        ::unlink(strTemp.c_str());
        return false;
    }
    return true;
}

}  // namespace

CSimVirtualDrive::CSimVirtualDrive(CSimModule& module, CSimLoop& loop) : m_module(module), m_loop(loop) {}

CSimVirtualDrive::~CSimVirtualDrive()
{
    while (!m_clients.empty()) CloseClient(m_clients.begin()->first);
    if (m_fdListen >= 0) {
        m_loop.Unwatch(m_fdListen);
        ::close(m_fdListen);
        // Only our own socket: a later simulator may have taken the path over.
        struct stat st;
        if (::lstat(m_strSocket.c_str(), &st) == 0 && st.st_dev == m_devSocket && st.st_ino == m_inoSocket)
            ::unlink(m_strSocket.c_str());
    }
    if (!m_strAdvert.empty()) ::unlink(m_strAdvert.c_str());
}

bool CSimVirtualDrive::Open(const std::string& strSocket, std::string* pstrError)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strSocket.empty() || strSocket.size() >= sizeof addr.sun_path) {
        *pstrError = "USB socket path empty or too long: " + strSocket;
        return false;
    }
    std::memcpy(addr.sun_path, strSocket.c_str(), strSocket.size() + 1);
    struct stat st;
    if (::lstat(strSocket.c_str(), &st) == 0) {
        // A socket left by an earlier run is ours to replace; anything else is not.
        if (!S_ISSOCK(st.st_mode)) {
            *pstrError = strSocket + " exists and is not a socket";
            return false;
        }
        ::unlink(strSocket.c_str());
    }
    m_fdListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fdListen < 0 || ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fdListen, 8) != 0) {
        *pstrError = "USB socket " + strSocket + ": " + std::strerror(errno);
        if (m_fdListen >= 0) ::close(m_fdListen);
        m_fdListen = -1;
        return false;
    }
    m_strSocket = strSocket;
    ::chmod(strSocket.c_str(), 0600);
    if (::lstat(strSocket.c_str(), &st) == 0) {
        m_devSocket = st.st_dev;
        m_inoSocket = st.st_ino;
    }
    return Listening(pstrError);
}

bool CSimVirtualDrive::OpenTcp(uint16_t wPort, std::string* pstrError)
{
    // The loopback address only: the drive answers anyone who connects, so it
    // must not be reachable from other machines.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int nOne = 1;
    if (m_fdListen >= 0) ::setsockopt(m_fdListen, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    socklen_t nLen = sizeof addr;
    if (m_fdListen < 0 || ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fdListen, 8) != 0 || ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        *pstrError = "USB TCP port " + std::to_string(wPort) + ": " + std::strerror(errno);
        if (m_fdListen >= 0) ::close(m_fdListen);
        m_fdListen = -1;
        return false;
    }
    m_strSocket = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return Listening(pstrError);
}

bool CSimVirtualDrive::Listening(std::string* pstrError)
{
    m_loop.Watch(m_fdListen, POLLIN, [this](short) { OnAccept(); });

    const std::string strAdvert = VirtualDriveAdvertPath(static_cast<int>(::getpid()));
    if (!WriteFile(strAdvert, "usb=" + m_strSocket + "\n")) {
        *pstrError = "cannot write " + strAdvert + ": " + std::strerror(errno);
        return false;
    }
    m_strAdvert = strAdvert;
    return true;
}

void CSimVirtualDrive::OnAccept()
{
    for (;;) {
        const int fd = ::accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Replies are small and each waits for the next request: no Nagle delay.
        int nOne = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
        m_clients[fd] = Client();
        m_loop.Watch(fd, POLLIN, [this, fd](short nRevents) { OnClient(fd, nRevents); });
    }
}

void CSimVirtualDrive::CloseClient(int fd)
{
    m_loop.Unwatch(fd);
    ::close(fd);
    m_clients.erase(fd);
}

bool CSimVirtualDrive::Flush(int fd, Client& c)
{
    while (c.nOutDone < c.out.size()) {
        const ssize_t n = ::send(fd, c.out.data() + c.nOutDone, c.out.size() - c.nOutDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.nOutDone += static_cast<size_t>(n);
    }
    c.out.clear();
    c.nOutDone = 0;
    return true;
}

void CSimVirtualDrive::OnClient(int fd, short nRevents)
{
    auto it = m_clients.find(fd);
    if (it == m_clients.end()) return;
    Client& c = it->second;

    if ((nRevents & POLLOUT) && !Flush(fd, c)) return CloseClient(fd);
    if (nRevents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t ab[kReadChunk];
        const ssize_t n = ::recv(fd, ab, sizeof ab, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return CloseClient(fd);
        if (n > 0) c.in.insert(c.in.end(), ab, ab + n);
        // A host waits for each reply; one that does not is not ours.
        if (c.in.size() > 2 * (VDRIVE_REQUEST_HEADER + VDRIVE_MAX_DATA)) return CloseClient(fd);
    }

    // One request at a time: a host waits for each reply before the next.
    while (c.out.empty() && c.in.size() >= static_cast<size_t>(VDRIVE_REQUEST_HEADER)) {
        VirtualDriveRequest req;
        if (!DecodeRequestHeader(c.in.data(), &req)) return CloseClient(fd);
        const size_t nData = req.byDirection == VDRIVE_DIR_WRITE ? req.dwLength : 0;
        if (c.in.size() < VDRIVE_REQUEST_HEADER + nData) break;
        std::vector<uint8_t> data;
        const uint8_t byStatus = Serve(req, c.in.data() + VDRIVE_REQUEST_HEADER, &data);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(VDRIVE_REQUEST_HEADER + nData));

        const bool bData = byStatus == VDRIVE_STATUS_GOOD && req.byDirection == VDRIVE_DIR_READ;
        VirtualDriveReply rep;
        rep.byStatus = byStatus;
        rep.dwLength = byStatus != VDRIVE_STATUS_GOOD ? 0 : bData ? static_cast<uint32_t>(data.size()) : req.dwLength;
        c.out.resize(VDRIVE_REPLY_HEADER);
        EncodeReplyHeader(rep, c.out.data());
        if (bData) c.out.insert(c.out.end(), data.begin(), data.end());
        if (!Flush(fd, c)) return CloseClient(fd);
    }
    m_loop.SetEvents(fd, c.out.empty() ? POLLIN : POLLIN | POLLOUT);
}

void CSimVirtualDrive::DeliverHead(size_t nHead, size_t nAsked, std::vector<uint8_t>* pOut)
{
    // Not ready: nothing to deliver yet, or its time has not come.
    if (m_pending.empty() || std::chrono::steady_clock::now() < m_tReady) {
        pOut->assign(nAsked, USB_NOT_READY);
        return;
    }
    Packet packet = std::move(m_pending.front());
    m_pending.pop_front();
    const size_t nFirst = std::min({nHead, nAsked, packet.size()});
    pOut->assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(nFirst));
    m_body.assign(packet.begin() + static_cast<std::ptrdiff_t>(nFirst), packet.end());
}

uint8_t CSimVirtualDrive::Serve(const VirtualDriveRequest& req, const uint8_t* pbyData, std::vector<uint8_t>* pOut)
{
    const bool bWrite = req.byDirection == VDRIVE_DIR_WRITE;
    if (req.abCdb[0] != USB_SCSI_OPCODE) return VDRIVE_STATUS_CHECK_CONDITION;
    const uint8_t byOp = req.abCdb[1];
    const bool bOpWrites = byOp == USB_OP_SEND_COMMAND || byOp == USB_OP_SEND_DATA || byOp == USB_OP_WRITE_BULK ||
                           byOp == USB_OP_WRITE_FIRMWARE;
    if (bWrite != bOpWrites) return VDRIVE_STATUS_CHECK_CONDITION;

    switch (byOp) {
    case USB_OP_SEND_COMMAND:
    case USB_OP_SEND_DATA: {
        // A new packet: whatever the host did not collect of the last answer is void.
        m_pending.clear();
        m_body.clear();
        SimReply reply = m_module.OnPacket(pbyData, req.dwLength, true);
        for (Packet& p : reply.packets) m_pending.push_back(std::move(p));
        m_tReady = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.nDelayMs);
        return VDRIVE_STATUS_GOOD;
    }
    case USB_OP_READ_RESPONSE:
        DeliverHead(RESPONSE_PACKET_SIZE, req.dwLength, pOut);
        // A response is read whole; nothing of it waits for a body read.
        m_body.clear();
        return VDRIVE_STATUS_GOOD;
    case USB_OP_READ_HEADER:
        DeliverHead(PACKET_HEADER_SIZE, req.dwLength, pOut);
        return VDRIVE_STATUS_GOOD;
    case USB_OP_READ_BODY: {
        const size_t n = std::min<size_t>(m_body.size(), req.dwLength);
        pOut->assign(m_body.begin(), m_body.begin() + static_cast<std::ptrdiff_t>(n));
        m_body.clear();
        return VDRIVE_STATUS_GOOD;
    }
    case USB_OP_READ_BULK: {
        const std::vector<uint8_t> image = m_module.ImageBlock();
        const size_t nOffset = static_cast<size_t>(req.abCdb[3]) * USB_BULK_PIECE;
        if (image.empty() || nOffset >= image.size()) return VDRIVE_STATUS_CHECK_CONDITION;
        const size_t n = std::min<size_t>(image.size() - nOffset, req.dwLength);
        pOut->assign(image.begin() + static_cast<std::ptrdiff_t>(nOffset),
                     image.begin() + static_cast<std::ptrdiff_t>(nOffset + n));
        return VDRIVE_STATUS_GOOD;
    }
    case USB_OP_WRITE_BULK:
        return m_module.PutImageBlock(pbyData, req.dwLength) ? VDRIVE_STATUS_GOOD : VDRIVE_STATUS_CHECK_CONDITION;
    case USB_OP_WRITE_FIRMWARE:
        return m_module.PutFirmwareBlock(pbyData, req.dwLength) ? VDRIVE_STATUS_GOOD
                                                                : VDRIVE_STATUS_CHECK_CONDITION;
    default:
        return VDRIVE_STATUS_CHECK_CONDITION;
    }
}
