/*
 * Sets up the module's state and takes one received packet through to its answers. OnPacket checks
 * size, prefix, checksum and address, opens an envelope if there is one, and hands the plain
 * packet to HandleCommand or HandleData, which work on the same Impl. A packet that fails one of
 * these checks gets an empty reply. Answers to an enveloped packet are wrapped once a host key is
 * there, and output faults are applied last.
 */
#include "SimModule.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "SimModuleState.h"
#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

SimTime CSystemClock::Now() const { return std::chrono::steady_clock::now(); }
int64_t CSystemClock::WallSeconds() const { return static_cast<int64_t>(std::time(nullptr)); }

CSimModule::CSimModule(const SimOptions& opt, std::shared_ptr<ISimClock> clock)
    : m(std::make_unique<Impl>(opt, clock ? std::move(clock) : std::make_shared<CSystemClock>()))
{
    Impl& s = *m;
    s.nDeviceId = std::clamp(opt.nDeviceId, 1, 255);
    s.opt.nCapacity = opt.nCapacity == 500 ? 500 : 3000;
    // Slot numbers start at 1 and index directly, so entry 0 is spare: 3000 slots take 3001
    // entries.
    s.slots.resize(static_cast<size_t>(s.opt.nCapacity) + 1);
    s.broken.assign(static_cast<size_t>(s.opt.nCapacity) + 1, 0);
    s.ram.resize(SIM_RAM_BUFFERS);
    std::memset(s.abSerial, 0, sizeof s.abSerial);
    std::memcpy(s.abSerial, opt.strSerial.data(), std::min<size_t>(16, opt.strSerial.size()));
    s.nAutoFinger = std::max(1, opt.nFinger);
    s.bAuto = opt.bAuto;
    s.nBadQuality = opt.nBadQuality;
    s.faults = opt.faults;

    s.StartRtc();
    // An hour back puts the last lift well outside kReleaseCheckWindow, so a first finger check
    // does not look like one for a finger just lifted.
    s.tLifted = s.clock->Now() - std::chrono::hours(1);

    // A bare sensor: light glass and a little noise; nothing to make a template from.
    s.image.nWidth = SENSOR_WIDTH;
    s.image.nHeight = SENSOR_HEIGHT;
    s.image.pixels.resize(static_cast<size_t>(SENSOR_WIDTH) * SENSOR_HEIGHT);
    for (auto& px : s.image.pixels) px = static_cast<uint8_t>(228 + s.rng() % 8);
    // Build the default finger now rather than while the host waits.
    CFingerGenerator::Prepare(s.nAutoFinger);
}

CSimModule::~CSimModule() = default;

int CSimModule::DeviceId() const { return m->nDeviceId; }
// Parameters 1 to 8 pick entries 0 to 7; the initial 5 picks entry 4.
uint32_t CSimModule::LineBaud() const { return BAUD_RATE_TABLE[std::clamp(m->nBaudParam, 1, 8) - 1]; }

// The host reads answers to data packets header first and trusts the length.
Packet CSimModule::Impl::Response(uint16_t wCode, int nResult, const uint8_t* pbyValues, size_t n) const
{
    return MakeResponsePacket(wCode, static_cast<uint16_t>(nResult), pbyValues, n,
                              static_cast<uint8_t>(nDeviceId), byHostId);
}

Packet CSimModule::Impl::ResponseData(uint16_t wCode, int nResult, const uint8_t* pbyData, size_t n) const
{
    return MakeResponseDataPacket(wCode, static_cast<uint16_t>(nResult), pbyData, n,
                                  static_cast<uint8_t>(nDeviceId), byHostId);
}

SimReply CSimModule::OnPacket(const uint8_t* pby, size_t n, bool bRawBlocks)
{
    Impl& s = *m;
    SimReply reply;
    // Read before the command runs: a command that changes the baud parameter does not alter the
    // rate noted here.
    reply.dwLineBaud = LineBaud();
    ++s.nPacketsIn;
    if (s.faults.bSilent) return reply;
    if (!pby || n < 10 || n > static_cast<size_t>(SIM_MAX_DATA_LEN) + 10) return reply;

    Packet pkt(pby, pby + n);
    const uint16_t wPrefix = GetU16(&pkt[0]);
    if (wPrefix != PREFIX_COMMAND && wPrefix != PREFIX_COMMAND_DATA) return reply;
    if (PacketChecksum(pkt.data(), static_cast<int>(n - 2)) != GetU16(&pkt[n - 2])) return reply;
    // Another module's packet on a shared line; 0 reaches every module.
    if (pkt[3] != s.nDeviceId && pkt[3] != 0) return reply;
    s.byHostId = pkt[2];
    s.bStandby = false;

    bool bEnveloped = false;
    if (GetU16(&pkt[4]) == CMD_ENVELOPE) {
        if (!s.envelope.Available()) {
            reply.packets.push_back(s.Response(CMD_ENVELOPE, RES_INVALID_PARAMETER));
            s.ApplyOutputFaults(&reply);
            return reply;
        }
        // Without the code inside, a malformed envelope cannot be answered.
        if (!s.envelope.Open(&pkt)) return reply;
        // Open works on the packet in place, so length and checksum are checked afresh before the
        // inner prefix is read.
        if (pkt.size() < 10 || PacketChecksum(pkt.data(), static_cast<int>(pkt.size() - 2)) != GetU16(&pkt[pkt.size() - 2]))
            return reply;
        bEnveloped = true;
        ++s.nEnveloped;
    }
    const bool bCommand = GetU16(&pkt[0]) == PREFIX_COMMAND;
    // A data packet has 10 bytes around its payload: a length field of 496 makes 506.
    const size_t nExpected = bCommand ? COMMAND_PACKET_SIZE : GetU16(&pkt[6]) + 10u;
    if (pkt.size() != nExpected) return reply;

    if (bCommand) s.HandleCommand(pkt, bRawBlocks, &reply);
    else s.HandleData(pkt, &reply);

    if (bEnveloped && s.envelope.HasHostKey())
        for (auto& p : reply.packets) s.envelope.Wrap(&p);
    // Comes after wrapping, so faults act on the answers as they will be sent, envelope included.
    s.ApplyOutputFaults(&reply);
    return reply;
}
