// The simulator's readers: the bytes a host sends on its serial line, cut
// into packets by the framer and answered by the module, and the lines of
// its control language, in any interleaving. Time comes from a clock the
// input moves on, so nothing waits.
//
// Input: records of [kind][length][bytes]. Kind bit 0..1: 0 line bytes,
// 1 a control line, 2 the framer's quiet gap passes, 3 a raw block (USB
// front end) for the image or firmware download under way. Kind bit 2: the
// module runs as the USB drive's (raw blocks for images and firmware). Kind
// bit 3 on line bytes: they are one packet whose checksum is put right
// first, so its fields reach the module past the framer's checksum test; on
// a raw block: the block is firmware.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "SimFramer.h"
#include "SimModule.h"
#include "protocol/Packet.h"
#include "protocol/Protocol.h"

namespace {

[[noreturn]] void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

class CFuzzClock : public ISimClock {
public:
    SimTime Now() const override { return t; }
    int64_t WallSeconds() const override { return 1798977600; }  // 2027-01-04
    SimTime t{};
};

// Every packet the module sends must be one the host can read whole.
void CheckAnswer(const Packet& p)
{
    if (p.size() < 10 || p.size() > static_cast<size_t>(PACKET_BUFFER_SIZE)) Finding("an answer of no packet's size");
    const uint16_t wPrefix = GetU16(p.data());
    const int nLen = static_cast<int>(p.size());
    if (wPrefix == PREFIX_RESPONSE) {
        if (nLen != RESPONSE_PACKET_SIZE || GetU16(p.data() + 6) != 16) Finding("a response not of 26 bytes saying 16");
    } else if (wPrefix == PREFIX_RESPONSE_DATA) {
        if (GetU16(p.data() + 6) + 10 != nLen) Finding("a data packet whose length field is not its length");
    } else {
        Finding("an answer with a prefix the host does not read");
    }
    if (PacketChecksum(p.data(), nLen - 2) != GetU16(p.data() + nLen - 2)) Finding("an answer with a wrong checksum");
}

// Armed by the control language on purpose: answers with a byte dropped or
// flipped are the fault, not a finding.
bool g_bBrokenOnPurpose = false;
// Likewise a result given in place of the command's own: a success so
// answered comes without the command's work (an image announced 0 x 0).
bool g_bResultOverridden = false;

// The module answers only a whole command of the host's that is meant for
// it, and answers that one: its code (or an envelope), to the host that sent it.
void CheckReply(const Packet& in, int nDeviceId, const SimReply& reply)
{
    if (!g_bBrokenOnPurpose)
        for (const Packet& p : reply.packets) CheckAnswer(p);
    if (reply.nDelayMs < 0) Finding("an answer due before it was asked for");
    if (reply.packets.empty()) return;
    const size_t n = in.size();
    const uint16_t wPrefix = n >= 10 ? GetU16(in.data()) : 0;
    if (wPrefix != PREFIX_COMMAND && wPrefix != PREFIX_COMMAND_DATA) Finding("an answer to what is no command");
    if (PacketChecksum(in.data(), static_cast<int>(n - 2)) != GetU16(in.data() + n - 2))
        Finding("an answer to a packet with a wrong checksum");
    if (in[3] != nDeviceId && in[3] != 0) Finding("an answer to a packet for another module");
    const uint16_t wCode = GetU16(in.data() + 4);
    for (const Packet& p : reply.packets) {
        if (p.size() < 10 || g_bBrokenOnPurpose) continue;
        if (p[3] != in[2]) Finding("an answer addressed to another host");
        const uint16_t wAnswer = GetU16(p.data() + 4);
        // An envelope's answers may go plain (the key exchange's do).
        if (wCode != CMD_ENVELOPE && wAnswer != wCode && wAnswer != CMD_ENVELOPE)
            Finding("an answer with another command's code");
    }
}

// Over the USB drive the pixels follow as one raw block: as many as the
// answer announced, or the host's bulk read comes up short or overruns.
void CheckImageBlock(const CSimModule& module, const SimReply& reply)
{
    if (g_bBrokenOnPurpose || g_bResultOverridden || reply.packets.size() != 1) return;
    const Packet& p = reply.packets[0];
    if (p.size() != RESPONSE_PACKET_SIZE || GetU16(p.data()) != PREFIX_RESPONSE || GetU16(p.data() + 4) != CMD_UP_IMAGE ||
        GetU16(p.data() + 8) != RES_SUCCESS)
        return;
    const size_t nAnnounced = static_cast<size_t>(GetU16(p.data() + 10)) * GetU16(p.data() + 12);
    if (module.ImageBlock().size() != nAnnounced) Finding("an image block of another size than announced");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    auto clock = std::make_shared<CFuzzClock>();
    SimOptions opt;
    opt.nSeed = 1;
    opt.nCapacity = 500;
    opt.bAuto = false;
    CSimModule module(opt, clock);
    g_bBrokenOnPurpose = false;
    g_bResultOverridden = false;
    CSimFramer framer;
    size_t nPos = 0;
    int nRecords = 0;
    while (nPos + 2 <= nSize && nRecords++ < 64) {
        const uint8_t byKind = pbyData[nPos];
        size_t n = pbyData[nPos + 1];
        nPos += 2;
        if (n > nSize - nPos) n = nSize - nPos;
        const uint8_t* pby = pbyData + nPos;
        nPos += n;
        const bool bRaw = (byKind & 4) != 0;
        clock->t += std::chrono::milliseconds(1);
        switch (byKind & 3) {
        case 0: {
            std::vector<uint8_t> bytes(pby, pby + n);
            if ((byKind & 8) && n >= 10) {
                const uint16_t wPrefix = GetU16(bytes.data());
                const size_t nLen = wPrefix == PREFIX_COMMAND ? COMMAND_PACKET_SIZE : GetU16(bytes.data() + 6) + 10u;
                if (nLen <= n) PutU16(&bytes[nLen - 2], PacketChecksum(bytes.data(), static_cast<int>(nLen - 2)));
            }
            for (const auto& packet : framer.Feed(bytes.data(), bytes.size(), clock->t)) {
                const int nId = module.DeviceId();
                const SimReply reply = module.OnPacket(packet.data(), packet.size(), bRaw);
                CheckReply(packet, nId, reply);
                if (bRaw) CheckImageBlock(module, reply);
            }
            break;
        }
        case 1: {
            std::string strLine(reinterpret_cast<const char*>(pby), n);
            if (strLine == "quit" || strLine.find("cut") != std::string::npos) break;  // ends the process
            const std::string strAnswer = module.Control(strLine);
            if (strAnswer.compare(0, 2, "ok") != 0 && strAnswer.compare(0, 5, "error") != 0)
                Finding("a control answer that is neither ok nor error");
            if (strAnswer.compare(0, 2, "ok") == 0 &&
                (strLine.find("drop") != std::string::npos || strLine.find("corrupt") != std::string::npos))
                g_bBrokenOnPurpose = true;
            if (strAnswer.compare(0, 2, "ok") == 0 && strLine.find("result") != std::string::npos) g_bResultOverridden = true;
            break;
        }
        case 2:
            clock->t += CSimFramer::kStaleGap;
            for (const auto& packet : framer.Expire(clock->t)) {
                const int nId = module.DeviceId();
                CheckReply(packet, nId, module.OnPacket(packet.data(), packet.size(), bRaw));
            }
            break;
        case 3:
            if (byKind & 8) module.PutFirmwareBlock(pby, n);
            else module.PutImageBlock(pby, n);
            break;
        }
    }
    return 0;
}
