/*
 * Plays the SCSI layer in memory: a request is matched to its drive by handle, recorded, and
 * answered by that drive's handler. CScriptedModule can serve as such a handler. A packet written
 * to it fills a queue of answers, which later reads empty one packet at a time, header first and
 * then body. Bulk and firmware data bypass that queue and go through plain byte buffers.
 */
#include "FakeScsi.h"

#include <algorithm>
#include <cstring>

#include "protocol/Usb.h"

// A drive's place in the list determines its handle, so drives are only ever appended.
void CFakeScsi::AddDrive(const std::string& strPath, Handler handler, bool bOpens)
{
    m_drives.push_back({strPath, std::move(handler), bOpens});
}

std::vector<ScsiCandidate> CFakeScsi::ListCandidates()
{
    std::vector<ScsiCandidate> out;
    for (const Drive& d : m_drives) out.push_back({d.strPath, ScsiDriveKind::Removable});
    return out;
}

int CFakeScsi::Open(const std::string& strPath)
{
    for (size_t i = 0; i < m_drives.size(); ++i) {
        if (m_drives[i].strPath != strPath) continue;
        // A drive that will not open leaves no entry in opened.
        if (!m_drives[i].bOpens) return -1;
        // The third drive added gets handle 102, and gets it again if it is reopened.
        const int h = 100 + static_cast<int>(i);
        m_open[h] = i;
        opened.push_back(strPath);
        return h;
    }
    return -1;
}

bool CFakeScsi::Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf,
                        int nLen, int nTimeoutSec, int* pnTransferred)
{
    auto it = m_open.find(hDevice);
    // An unknown or closed handle fails before the call is recorded, so calls holds requests on
    // open drives only.
    if (it == m_open.end()) return false;
    const Drive& drive = m_drives[it->second];
    ScsiCall call;
    call.strPath = drive.strPath;
    call.hDevice = hDevice;
    std::memcpy(call.abCdb, pbyCdb, 6);
    call.direction = direction;
    call.nLen = nLen;
    call.nTimeoutSec = nTimeoutSec;
    if (direction == ScsiDirection::Write && nLen > 0) call.written.assign(pbyBuf, pbyBuf + nLen);
    // Recorded before the handler runs, so requests that it fails are kept too.
    calls.push_back(call);
    ScsiAnswer answer = drive.handler ? drive.handler(call) : ScsiAnswer{};
    if (!answer.bOk) return false;
    int nMoved = nLen;
    // A read moves no more than both sides allow: 26 bytes asked for and 8 answered gives 8. A
    // write counts as moved in full.
    if (direction == ScsiDirection::Read) {
        nMoved = std::min(nLen, static_cast<int>(answer.data.size()));
        if (nMoved > 0) std::memcpy(pbyBuf, answer.data.data(), static_cast<size_t>(nMoved));
    }
    if (pnTransferred) *pnTransferred = nMoved;
    return true;
}

void CFakeScsi::Close(int hDevice)
{
    closed.push_back(hDevice);
    m_open.erase(hDevice);
}

// Works out the handle from the list alone, whether or not the drive is open.
int CFakeScsi::HandleOf(const std::string& strPath) const
{
    for (size_t i = 0; i < m_drives.size(); ++i)
        if (m_drives[i].strPath == strPath) return 100 + static_cast<int>(i);
    return -1;
}

ScsiAnswer CScriptedModule::operator()(const ScsiCall& call)
{
    switch (call.Op()) {
    case USB_OP_SEND_COMMAND:
    case USB_OP_SEND_DATA: {
        packets.push_back(call.written);
        // A new packet discards whatever was left unread of the previous answer.
        m_pending.clear();
        m_body.clear();
        for (Bytes& p : m_responder(call.written)) m_pending.push_back(std::move(p));
        m_nNotReadyLeft = nNotReady;
        return {};
    }
    case USB_OP_READ_RESPONSE:
    case USB_OP_READ_HEADER: {
        const size_t n = call.Op() == USB_OP_READ_RESPONSE ? 26 : 8;
        // An empty queue also reads as not ready, so a host waiting for an answer that never comes
        // keeps polling.
        if (m_nNotReadyLeft > 0 || m_pending.empty()) {
            if (m_nNotReadyLeft > 0) --m_nNotReadyLeft;
            return {true, Bytes(n, USB_NOT_READY)};
        }
        Bytes packet = std::move(m_pending.front());
        m_pending.pop_front();
        m_nNotReadyLeft = nNotReady;
        // The rest waits for the body read: a 40-byte packet read by its 8-byte header leaves 32.
        if (packet.size() > n) m_body.assign(packet.begin() + static_cast<long>(n), packet.end());
        packet.resize(std::min(packet.size(), n));
        return {true, packet};
    }
    case USB_OP_READ_BODY: {
        Bytes body;
        body.swap(m_body);
        return {true, body};
    }
    case USB_OP_READ_BULK: {
        // Byte 3 of the CDB is the block number, so block 2 starts at 120000. Past the end the
        // piece is empty.
        const size_t nOffset = size_t{call.abCdb[3]} * 60000;
        Bytes piece;
        if (nOffset < bulkOut.size())
            piece.assign(bulkOut.begin() + static_cast<long>(nOffset),
                         bulkOut.begin() +
                             static_cast<long>(std::min(bulkOut.size(), nOffset + size_t(call.nLen))));
        return {true, piece};
    }
    case USB_OP_WRITE_BULK:
        bulkIn.insert(bulkIn.end(), call.written.begin(), call.written.end());
        return {};
    case USB_OP_WRITE_FIRMWARE:
        firmware.insert(firmware.end(), call.written.begin(), call.written.end());
        return {};
    default:
        return {false, {}};
    }
}
