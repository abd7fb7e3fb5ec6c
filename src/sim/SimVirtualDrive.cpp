#include "SimVirtualDrive.h"

#include <algorithm>
#include <cstdio>

#include "SimSocket.h"
#include "protocol/Protocol.h"
#include "protocol/Usb.h"
#include "scsi/VirtualScsi.h"

namespace {

constexpr size_t kReadChunk = 65536;

}  // namespace

CSimVirtualDrive::CSimVirtualDrive(CSimModule& module, CSimLoop& loop) : m_module(module), m_loop(loop) {}

CSimVirtualDrive::~CSimVirtualDrive()
{
    while (!m_clients.empty()) CloseClient(m_clients.begin()->first);
    if (m_fdListen >= 0) {
        m_loop.Unwatch(m_fdListen);
        SimCloseSocket(m_fdListen);
    }
    Unadvertise();
}

bool CSimVirtualDrive::OpenTcp(uint16_t wPort, const std::string& strSecret, std::string* pstrError)
{
    uint16_t wBound = 0;
    m_fdListen = SimTcpListen(wPort, &wBound, pstrError);
    if (m_fdListen < 0) {
        *pstrError = "USB " + *pstrError;
        return false;
    }
    m_strSocket = "tcp:127.0.0.1:" + std::to_string(wBound);
    m_strSecret = strSecret;
    m_gate.SetSecret(strSecret);
    m_loop.AddTimer([this] { return m_gate.NextDeadline(); },
                    [this] {
                        for (int fd : m_gate.Expired(std::chrono::steady_clock::now()))
                            Refuse(fd, m_clients[fd], HandshakeRefusalSlow());
                    });
    if (!m_secretFile.Write(VirtualDriveSecretDefaultPath(wBound), strSecret, true, pstrError)) return false;
    return Listening(pstrError);
}

bool CSimVirtualDrive::Listening(std::string* pstrError)
{
    m_loop.Watch(m_fdListen, POLLIN, [this](short) { OnAccept(); });
    return Advertise(pstrError);
}

void CSimVirtualDrive::OnAccept()
{
    for (;;) {
        const int fd = SimAccept(m_fdListen);
        if (fd < 0) return;
        Client c;
        c.bAdmitted = m_strSecret.empty();
        int fdDrop = -1;
        if (!c.bAdmitted && !m_gate.Add(fd, &fdDrop)) {
            SimCloseSocket(fd);
            continue;
        }
        if (fdDrop >= 0) Refuse(fdDrop, m_clients[fdDrop], HandshakeRefusalSlow());
        m_clients[fd] = c;
        m_loop.Watch(fd, POLLIN, [this, fd](short nRevents) { OnClient(fd, nRevents); });
    }
}

void CSimVirtualDrive::Refuse(int fd, Client& c, const std::string& strLine)
{
    std::fprintf(stderr, "quorvane-sim: refused a client of the USB drive on %s: %s", m_strSocket.c_str(),
                 strLine.c_str() + 6);
    c.out.assign(strLine.begin(), strLine.end());
    c.nOutDone = 0;
    Flush(fd, c);
    CloseClient(fd);
}

bool CSimVirtualDrive::Admit(int fd, Client& c, bool bEnd)
{
    c.strHandshake.append(c.in.begin(), c.in.end());
    c.in.clear();
    std::string strOut;
    const CHandshakeServer::Step step = m_gate.Feed(fd, c.strHandshake, bEnd, &strOut);
    if (step == CHandshakeServer::Step::Refused) {
        Refuse(fd, c, strOut);
        return false;
    }
    if (step == CHandshakeServer::Step::Proven) {
        // One host at a time: the drive holds one answer, and two hosts would
        // each take the other's.
        // A host that reconnects has closed its old connection; that is
        // seen here before it counts as another host's.
        if (m_fdHost >= 0 && m_fdHost != fd) OnClient(m_fdHost, POLLIN);
        if (m_fdHost >= 0 && m_fdHost != fd && m_clients.count(m_fdHost)) {
            Refuse(fd, c, "error busy: the drive on " + m_strSocket + " serves another host now\n");
            return false;
        }
        m_fdHost = fd;
        strOut += m_gate.OkLine(fd);
        c.bAdmitted = true;
        c.in.assign(c.strHandshake.begin(), c.strHandshake.end());
        c.strHandshake.clear();
    }
    // After what may still wait to go out, never over it.
    c.out.insert(c.out.end(), strOut.begin(), strOut.end());
    if (!Flush(fd, c)) {
        CloseClient(fd);
        return false;
    }
    return true;
}

void CSimVirtualDrive::CloseClient(int fd)
{
    m_gate.Remove(fd);
    if (fd == m_fdHost) m_fdHost = -1;
    m_loop.Unwatch(fd);
    SimCloseSocket(fd);
    m_clients.erase(fd);
}

bool CSimVirtualDrive::Flush(int fd, Client& c)
{
    while (c.nOutDone < c.out.size()) {
        const long n = SimSend(fd, c.out.data() + c.nOutDone, c.out.size() - c.nOutDone);
        if (n == SIM_IO_AGAIN) return true;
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
        const long n = SimRecv(fd, ab, sizeof ab);
        if (n == SIM_IO_ERROR) return CloseClient(fd);
        if (n == 0) {
            // Told why before it goes, when it tried to get in and failed.
            if (!c.bAdmitted && (!c.in.empty() || !c.strHandshake.empty())) {
                if (Admit(fd, c, true)) CloseClient(fd);
            } else {
                CloseClient(fd);
            }
            return;
        }
        if (n > 0) c.in.insert(c.in.end(), ab, ab + n);
        // A host waits for each reply; one that does not is not ours.
        if (c.in.size() > 2 * (VDRIVE_REQUEST_HEADER + VDRIVE_MAX_DATA)) return CloseClient(fd);
    }
    if (!c.bAdmitted) {
        if (!Admit(fd, c, false)) return;
        if (!c.bAdmitted) return m_loop.SetEvents(fd, c.out.empty() ? POLLIN : POLLIN | POLLOUT);
    }

    // One request at a time: a host waits for each reply before the next.
    while (c.out.empty()) {
        const Taken taken = TakeRequest(c.in, &c.out);
        if (taken == Taken::Bad) return CloseClient(fd);
        if (taken == Taken::None) break;
        if (!Flush(fd, c)) return CloseClient(fd);
    }
    m_loop.SetEvents(fd, c.out.empty() ? POLLIN : POLLIN | POLLOUT);
}

CSimVirtualDrive::Taken CSimVirtualDrive::TakeRequest(std::vector<uint8_t>& in, std::vector<uint8_t>* pOut)
{
    if (in.size() < static_cast<size_t>(VDRIVE_REQUEST_HEADER)) return Taken::None;
    VirtualDriveRequest req;
    if (!DecodeRequestHeader(in.data(), &req)) return Taken::Bad;
    const size_t nData = req.byDirection == VDRIVE_DIR_WRITE ? req.dwLength : 0;
    if (in.size() < VDRIVE_REQUEST_HEADER + nData) return Taken::None;
    std::vector<uint8_t> data;
    const uint8_t byStatus = Serve(req, in.data() + VDRIVE_REQUEST_HEADER, &data);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(VDRIVE_REQUEST_HEADER + nData));

    const bool bData = byStatus == VDRIVE_STATUS_GOOD && req.byDirection == VDRIVE_DIR_READ;
    VirtualDriveReply rep;
    rep.byStatus = byStatus;
    rep.dwLength = byStatus != VDRIVE_STATUS_GOOD ? 0 : bData ? static_cast<uint32_t>(data.size()) : req.dwLength;
    const size_t nAt = pOut->size();
    pOut->resize(nAt + VDRIVE_REPLY_HEADER);
    EncodeReplyHeader(rep, pOut->data() + nAt);
    if (bData) pOut->insert(pOut->end(), data.begin(), data.end());
    return Taken::Reply;
}

std::vector<uint8_t> CSimVirtualDrive::ServeStream(std::vector<uint8_t> in, bool* pbBad)
{
    std::vector<uint8_t> out;
    Taken taken;
    while ((taken = TakeRequest(in, &out)) == Taken::Reply) {
    }
    *pbBad = taken == Taken::Bad;
    return out;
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
