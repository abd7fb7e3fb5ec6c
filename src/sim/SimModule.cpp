/*
 * Acts as the fingerprint module itself: takes host packets, keeps the template slots, RAM
 * buffers, image, settings and sensor state, and builds the answers. OnPacket checks and unwraps a
 * packet, passes it to HandleCommand or HandleData, wraps the replies and applies armed output
 * faults last. Commands that announce data open a transfer in xfer, which later data packets or
 * the raw block methods fill. Nothing runs in the background: finger presses and lifts are stored
 * as times and take effect when the next command looks. Control changes the same state from text
 * lines, without locks.
 */
#include "SimModule.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "SimCalendar.h"
#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

namespace {

constexpr uint32_t kMaxFirmware = 16u * 1024 * 1024;
constexpr int kMaxImageSide = 1024;
// A second limit beside the side length: 1024 x 512 is 524288 pixels and just fits, 1024 x 1024
// does not.
constexpr int64_t kMaxImagePixels = 512 * 1024;
// The module's own template transfer plan, written out rather than taken from
// the host's constants, so a host that gets it wrong meets a module that
// does not go along.
constexpr size_t kTemplateOnePacketLimit = 1024;  // smaller ones travel in one data packet
// Larger templates are cut into pieces of this size with a shorter last one: 1400 bytes travel as
// 496 + 496 + 408.
constexpr size_t kTemplateChunk = 496;
// A FingerDetect long after the last lift is someone asking for a finger, not
// a check that the last one has gone.
constexpr auto kReleaseCheckWindow = std::chrono::seconds(1);

// Which kind of data the module is waiting for; None means a data packet has nothing to continue
// and is refused.
enum class Phase { None, ModuleSN, HostKey, Firmware, Image, TemplateOne, TemplateChunked };

// The one transfer that can be open. data.size() is the progress so far and nExpected the goal;
// assigning a fresh Transfer drops the partial data and closes it.
struct Transfer {
    Phase phase = Phase::None;
    // Data packets must carry the code of the command that opened the transfer.
    uint16_t wCode = 0;
    // The payload comes through PutImageBlock or PutFirmwareBlock; data packets for it are
    // refused.
    bool bRaw = false;
    size_t nExpected = 0;
    int nNextChunk = 0;
    // The buffer named by the first template chunk; later chunks have to repeat it.
    int nRamBuf = -1;
    int nWidth = 0, nHeight = 0;
    int nError = 0;  // a chunked template already refused
    std::vector<uint8_t> data;
};

// Takes the whole string or nothing: trailing text, overflow and values outside lo..hi fail and
// leave *pn alone. Base 0 accepts hex for command codes, and also reads a leading zero as octal,
// so "0x10" is 16 and "010" is 8.
bool ParseInt(const std::string& s, long lo, long hi, long* pn)
{
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || !end || *end || v < lo || v > hi) return false;
    *pn = v;
    return true;
}

// Cuts at runs of white space, so a blank line gives an empty list and arguments cannot contain
// spaces.
std::vector<std::string> Split(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// 32-bit FNV-1a, a quick fingerprint for the status line. Empty data gives the start value
// 0x811c9dc5, which is what status shows before firmware has been loaded.
uint32_t Fnv1a(const std::vector<uint8_t>& data)
{
    uint32_t h = 0x811C9DC5u;
    for (uint8_t b : data) h = (h ^ b) * 0x01000193u;
    return h;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; callers check it first.
int DaysIn(int y, int m)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// A steady clock, so finger delays and the module's own clock do not jump when the machine's time
// is changed.
SimTime CSystemClock::Now() const { return std::chrono::steady_clock::now(); }
int64_t CSystemClock::WallSeconds() const { return static_cast<int64_t>(std::time(nullptr)); }

// The whole state of the module and the command handlers that work on it. Commands, data packets
// and control lines all change it directly, so calls must not overlap.
struct CSimModule::Impl {
    // A nonzero seed makes presses and noise repeatable; 0 mixes a random value with the wall
    // clock. The seed expression reads clock, so clock has to stay declared before rng, because
    // members are initialized in declaration order.
    explicit Impl(const SimOptions& o, std::shared_ptr<ISimClock> c)
        : opt(o), clock(std::move(c)), codec(o.nTemplateSize),
          rng(o.nSeed ? o.nSeed : std::random_device{}() ^ static_cast<uint64_t>(clock->WallSeconds()))
    {
    }

    SimOptions opt;
    std::shared_ptr<ISimClock> clock;
    CFingerGenerator fingers;
    CTemplateCodec codec;
    std::mt19937_64 rng;
    CSimEnvelope envelope;

    int nDeviceId = 1;
    // 1 to 10; ScoreThreshold turns it into the score a match must reach.
    int nSecurity = 5;
    int nDupCheck = 1;
    // 1 to 8, one more than the index into BAUD_RATE_TABLE.
    int nBaudParam = 5;
    int nAutoLearn = 1;
    uint8_t abSerial[16] = {};
    // The module's clock is not ticked: its time is llRtcBase plus the steady time passed since
    // tRtcSet, so the two must be set together.
    int64_t llRtcBase = 0;
    SimTime tRtcSet;
    uint16_t wLed = 0;
    bool bStandby = false;
    int nCalibrations = 0;

    // Indexed by slot id, so there is one element more than the capacity and element 0 stays
    // unused.
    std::vector<std::optional<Template>> slots;
    // Runs parallel to slots, 1 for a damaged template. Whatever fills or empties a slot has to
    // clear its mark, or a new template would inherit it.
    std::vector<uint8_t> broken;
    std::vector<std::optional<Template>> ram;

    // The last capture or downloaded image; CMD_GENERATE makes its template from this, whether or
    // not a finger is still on.
    GreyImage image;
    // Kept from the last CMD_UP_IMAGE so that ImageBlock returns the size that command announced.
    uint8_t byUpType = 0;

    // The number of the finger on the sensor, 0 for none.
    int nOn = 0;
    // Set for presses made by auto mode. Those are lifted automatically after a capture; one
    // placed by a control line stays until it is lifted.
    bool bAutoPlaced = false;
    bool bCaptured = false;
    // Pending press and lift. They take effect in UpdateFinger, not at the moment itself, so code
    // that reads nOn calls that first.
    std::optional<SimTime> tPlaceAt, tLiftAt;
    SimTime tLifted;
    int nAutoFinger = 1;
    bool bAuto = true;
    // How many more CMD_GENERATE calls will fail with bad quality.
    int nBadQuality = 0;

    Transfer xfer;
    std::vector<uint8_t> firmware;
    int nFirmwareLoads = 0;

    SimFaults faults;
    uint64_t nPacketsIn = 0, nAnswersOut = 0, nEnveloped = 0;
    // The sender of the last accepted packet, put into the answers as their addressee.
    uint8_t byHostId = 0;

    // Packets
    Packet Response(uint16_t wCode, int nResult, const uint8_t* pbyValues = nullptr, size_t n = 0) const;
    Packet ResponseData(uint16_t wCode, int nResult, const uint8_t* pbyData, size_t n) const;

    void HandleCommand(const Packet& pkt, bool bRaw, SimReply* pReply);
    void HandleData(const Packet& pkt, SimReply* pReply);

    // Finger on the sensor
    void UpdateFinger(SimTime now);
    void Lift(SimTime now);
    void Place(int nFinger, bool bAutomatic);
    int CaptureCommand();

    // Template store
    bool SlotInRange(int id) const { return id >= 1 && id <= opt.nCapacity; }
    int RangeCheck(int nFirst, int nLast) const;
    int Threshold() const { return ScoreThreshold(nSecurity); }
    int StoreCommand(int id, int buf, uint8_t* pbyValues);
    int SearchCommand(int buf, int nFirst, int nLast, uint8_t* pbyValues);
    int VerifyCommand(int id, int buf, uint8_t* pbyValues);
    int MatchCommand(int a, int b, uint8_t* pbyValues);
    int MergeCommand(int buf, int nCount);
    int DeleteCommand(int nFirst, int nLast);
    uint8_t Learn(int id, const Template& live, int nScore);

    bool FinishImage();
    bool FinishFirmware();

    void ApplyOutputFaults(SimReply* pReply);
    // A slot fault armed for this command and slot: true when it answered
    // (or withheld) the reply itself.
    bool SlotFaultFires(uint16_t wCode, int nSlot, SimReply* pReply);
    std::string Status() const;
};

// Only two capacities exist: 500 stays 500, and another value becomes 3000. The options are copied
// into Impl, so the corrected capacity is s.opt.nCapacity and not the caller's opt.nCapacity.
CSimModule::CSimModule(const SimOptions& opt, std::shared_ptr<ISimClock> clock)
    : m(std::make_unique<Impl>(opt, clock ? std::move(clock) : std::make_shared<CSystemClock>()))
{
    Impl& s = *m;
    // 0 is kept out because a packet addressed to 0 reaches every module.
    s.nDeviceId = std::clamp(opt.nDeviceId, 1, 255);
    s.opt.nCapacity = opt.nCapacity == 500 ? 500 : 3000;
    s.slots.resize(static_cast<size_t>(s.opt.nCapacity) + 1);
    s.broken.assign(static_cast<size_t>(s.opt.nCapacity) + 1, 0);
    s.ram.resize(SIM_RAM_BUFFERS);
    std::memset(s.abSerial, 0, sizeof s.abSerial);
    // A serial longer than 16 bytes is cut; a shorter one keeps the zero padding set above.
    std::memcpy(s.abSerial, opt.strSerial.data(), std::min<size_t>(16, opt.strSerial.size()));
    s.nAutoFinger = std::max(1, opt.nFinger);
    s.bAuto = opt.bAuto;
    s.nBadQuality = opt.nBadQuality;
    s.faults = opt.faults;

    // The module's clock starts at the machine's local time.
    const time_t tNow = static_cast<time_t>(s.clock->WallSeconds());
    tm local{};
    SimLocalTime(tNow, &local);
    // Local time is stored as if it were UTC, so CMD_GET_RTC can decode it without a time zone:
    // 14:30 local becomes 14:30 UTC and reads back as 14:30.
    s.llRtcBase = static_cast<int64_t>(SimUtcSeconds(&local));
    s.tRtcSet = s.clock->Now();
    // An hour ago is well past kReleaseCheckWindow, so the very first finger detect can already
    // schedule a press.
    s.tLifted = s.clock->Now() - std::chrono::hours(1);

    // A bare sensor: light glass and a little noise; nothing to make a template from.
    s.image.nWidth = SENSOR_WIDTH;
    s.image.nHeight = SENSOR_HEIGHT;
    s.image.pixels.resize(static_cast<size_t>(SENSOR_WIDTH) * SENSOR_HEIGHT);
    // Values from 228 to 235.
    for (auto& px : s.image.pixels) px = static_cast<uint8_t>(228 + s.rng() % 8);
    // Build the default finger now rather than while the host waits.
    s.fingers.Press(s.nAutoFinger, 0);
}

CSimModule::~CSimModule() = default;

int CSimModule::DeviceId() const { return m->nDeviceId; }
// Parameter 1 reads the first table entry and 8 the last; the clamp keeps the index within 0 to 7.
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

// Gives an empty reply to anything that is not a sound packet for this module, as a real line
// would stay quiet, and an error answer to a sound one it cannot serve. Checks run from cheap to
// deep: size, prefix, checksum, address, envelope, then exact length, so the handlers can read the
// fields without testing the packet's size again.
SimReply CSimModule::OnPacket(const uint8_t* pby, size_t n, bool bRawBlocks)
{
    Impl& s = *m;
    SimReply reply;
    // Taken before the command runs, so the answer to a baud change is still marked with the old
    // rate.
    reply.dwLineBaud = LineBaud();
    ++s.nPacketsIn;
    if (s.faults.bSilent) return reply;
    // Ten bytes are the 8-byte header and the 2-byte checksum, so the fixed offsets below are in
    // bounds.
    if (!pby || n < 10 || n > static_cast<size_t>(SIM_MAX_DATA_LEN) + 10) return reply;

    // A copy, because opening an envelope replaces the packet in place.
    Packet pkt(pby, pby + n);
    const uint16_t wPrefix = GetU16(&pkt[0]);
    if (wPrefix != PREFIX_COMMAND && wPrefix != PREFIX_COMMAND_DATA) return reply;
    if (PacketChecksum(pkt.data(), static_cast<int>(n - 2)) != GetU16(&pkt[n - 2])) return reply;
    // Another module's packet on a shared line; 0 reaches every module.
    if (pkt[3] != s.nDeviceId && pkt[3] != 0) return reply;
    s.byHostId = pkt[2];
    // An accepted packet wakes the module, even one whose command is then refused.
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
        // The unwrapped packet is new content with its own checksum; the size is tested first,
        // since reading the last two bytes of a shorter one would go out of bounds.
        if (pkt.size() < 10 || PacketChecksum(pkt.data(), static_cast<int>(pkt.size() - 2)) != GetU16(&pkt[pkt.size() - 2]))
            return reply;
        bEnveloped = true;
        ++s.nEnveloped;
    }
    const bool bCommand = GetU16(&pkt[0]) == PREFIX_COMMAND;
    // Command packets have one fixed size whatever their length field says. Data packets are the
    // field plus 10, so 128 bytes of data make a packet of 138.
    const size_t nExpected = bCommand ? COMMAND_PACKET_SIZE : GetU16(&pkt[6]) + 10u;
    if (pkt.size() != nExpected) return reply;

    if (bCommand) s.HandleCommand(pkt, bRawBlocks, &reply);
    else s.HandleData(pkt, &reply);

    // Tested after the command ran: the answer to an enveloped packet is wrapped as soon as a host
    // key is known, and goes out plain while there is none.
    if (bEnveloped && s.envelope.HasHostKey())
        for (auto& p : reply.packets) s.envelope.Wrap(&p);
    // Last, so a flipped or dropped byte hits what goes on the line, after checksums and wrapping.
    s.ApplyOutputFaults(&reply);
    return reply;
}

// Counts down the armed faults as answers pass. The counters live in faults, so a countdown
// carries on across replies.
void CSimModule::Impl::ApplyOutputFaults(SimReply* pReply)
{
    if (faults.nDelayMs > 0 && !pReply->packets.empty()) {
        pReply->nDelayMs += faults.nDelayMs;
        // Counts replies, not packets: with COUNT 2, two answered commands are late and the third
        // is on time. A count of 0 skips the countdown and the delay stays until it is changed or
        // cleared.
        if (faults.nDelayCount > 0 && --faults.nDelayCount == 0) faults.nDelayMs = 0;
    }
    for (auto& p : pReply->packets) {
        ++nAnswersOut;
        // With 3 armed, two packets pass while the counter goes 3, 2, 1; the third brings it to 0
        // and is hit, and at 0 the fault is off.
        if (faults.nCorruptAt > 0 && --faults.nCorruptAt == 0 && !p.empty()) {
            // A negative offset means the middle of the packet. One past the end is pulled back to
            // the last byte below.
            size_t i = faults.nCorruptOffset >= 0 ? static_cast<size_t>(faults.nCorruptOffset) : p.size() / 2;
            p[std::min(i, p.size() - 1)] ^= 0xFF;
        }
        // Comes after the corruption, so when both hit one packet the flip's offset counts from
        // the complete packet.
        if (faults.nDropAt > 0 && --faults.nDropAt == 0 && !p.empty()) {
            size_t i = faults.nDropOffset >= 0 ? static_cast<size_t>(faults.nDropOffset) : p.size() / 2;
            p.erase(p.begin() + static_cast<std::ptrdiff_t>(std::min(i, p.size() - 1)));
        }
    }
}

// Each armed fault works once. The first entry that fits both command and slot is taken off the
// list, so several armed for one slot fire in the order they were added.
bool CSimModule::Impl::SlotFaultFires(uint16_t wCode, int nSlot, SimReply* pReply)
{
    auto it = std::find_if(faults.slotFaults.begin(), faults.slotFaults.end(),
                           [&](const SimFaults::SlotFault& f) { return f.wCode == wCode && f.nSlot == nSlot; });
    if (it == faults.slotFaults.end()) return false;
    // A copy, as the erase below invalidates the iterator.
    const SimFaults::SlotFault f = *it;
    faults.slotFaults.erase(it);
    switch (f.kind) {
    case SimFaults::SlotFault::Kind::Result:
        pReply->packets.push_back(Response(wCode, f.wResult));
        return true;
    case SimFaults::SlotFault::Kind::Corrupt:
        // The usual answer, one byte of it flipped on the way out.
        faults.nCorruptAt = 1;
        // The middle of the next packet sent, which is the answer to this very command. This takes
        // the place of a corruption armed earlier with its own count.
        faults.nCorruptOffset = -1;
        return false;
    case SimFaults::SlotFault::Kind::Cut:
        // Unplugged: the front ends close as on SIGTERM, this answer unsent.
        std::raise(SIGTERM);
        // Packets that still come in before the front ends have closed get no answer either.
        faults.bSilent = true;
        return true;
    case SimFaults::SlotFault::Kind::Silent:
        // Stays on after this command, until fault silent off or fault clear.
        faults.bSilent = true;
        return true;
    }
    return false;
}

// Brings the finger state up to now. The lift goes first, so when both times have passed the old
// finger leaves before the next one is placed.
void CSimModule::Impl::UpdateFinger(SimTime now)
{
    if (tLiftAt && now >= *tLiftAt) {
        nOn = 0;
        // The planned moment and not now: a host that asks late would otherwise seem to ask right
        // after the lift, and kReleaseCheckWindow would hold back the next press.
        tLifted = *tLiftAt;
        tLiftAt.reset();
    }
    if (tPlaceAt && now >= *tPlaceAt) {
        // A finger already there stays, and the planned press is dropped.
        if (!nOn) Place(nAutoFinger, true);
        tPlaceAt.reset();
    }
}

// Also cancels what was planned, so an old press time cannot put the finger back; a caller that
// wants a new press sets tPlaceAt afterwards.
void CSimModule::Impl::Lift(SimTime now)
{
    nOn = 0;
    bCaptured = false;
    tLifted = now;
    tLiftAt.reset();
    tPlaceAt.reset();
}

// Starts a new press: nothing captured yet and nothing planned, so a lift time left from an
// earlier finger cannot end this one.
void CSimModule::Impl::Place(int nFinger, bool bAutomatic)
{
    nOn = nFinger;
    bAutoPlaced = bAutomatic;
    bCaptured = false;
    tLiftAt.reset();
    tPlaceAt.reset();
}

namespace {

// Centres the press in a frame of another size, filling the border with light grey 232 and
// cropping what does not fit. A press 200 wide in a frame of 256 gets dx = 28 and fills columns 28
// to 227; in a frame of 100, dx = -50 and the frame shows press columns 50 to 149.
GreyImage Reframe(const GreyImage& press, int nWidth, int nHeight)
{
    GreyImage out;
    out.nWidth = nWidth;
    out.nHeight = nHeight;
    out.pixels.assign(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight), 232);
    const int dx = (nWidth - press.nWidth) / 2, dy = (nHeight - press.nHeight) / 2;
    for (int y = std::max(0, dy); y < std::min(nHeight, dy + press.nHeight); ++y)
        for (int x = std::max(0, dx); x < std::min(nWidth, dx + press.nWidth); ++x)
            out.pixels[static_cast<size_t>(y) * nWidth + x] =
                press.pixels[static_cast<size_t>(y - dy) * press.nWidth + (x - dx)];
    return out;
}

}  // namespace

// Takes an image if a finger is on; otherwise, in auto mode, plans a press and reports no finger.
// With a place delay of 300 ms and a lift delay of 500: asked at 0, no finger and a press planned
// for 300; asked at 350, a capture and a lift planned for 850; asked again at 400, the finger is
// lifted at once and the next press comes at 700.
int CSimModule::Impl::CaptureCommand()
{
    const SimTime now = clock->Now();
    UpdateFinger(now);
    const auto placeDelay = std::chrono::milliseconds(opt.nPlaceDelayMs);
    if (bAuto && nOn && bAutoPlaced && bCaptured) {
        // Asked again without waiting for the finger to go: the operator lifts
        // it and presses anew, as a person at the sensor would.
        Lift(now);
        tPlaceAt = now + placeDelay;
        return RES_FINGER_NOT_DETECTED;
    }
    if (!nOn) {
        // Planned once. Moving the time on at each poll would let a host that asks often push the
        // press ahead of itself forever.
        if (bAuto && !tPlaceAt) tPlaceAt = now + placeDelay;
        return RES_FINGER_NOT_DETECTED;
    }
    // The random number varies the press, so two captures of one finger need not be identical.
    image = fingers.Press(nOn, rng());
    if (faults.nImageWidth > 0) image = Reframe(image, faults.nImageWidth, faults.nImageHeight);
    bCaptured = true;
    if (bAuto && bAutoPlaced && !tLiftAt) tLiftAt = now + std::chrono::milliseconds(opt.nLiftDelayMs);
    return RES_SUCCESS;
}

// Checks an inclusive slot range. First 5 and last 3 are both valid ids, so that gives
// RES_INVALID_PARAMETER, while 0 to 3 gives RES_INVALID_TEMPLATE_NO. Callers use the result as a
// condition, which works because RES_SUCCESS is zero.
int CSimModule::Impl::RangeCheck(int nFirst, int nLast) const
{
    if (!SlotInRange(nFirst) || !SlotInRange(nLast)) return RES_INVALID_TEMPLATE_NO;
    if (nFirst > nLast) return RES_INVALID_PARAMETER;
    return RES_SUCCESS;
}

// Copies a RAM buffer into an empty slot; an occupied slot is refused, not overwritten. On
// RES_DUPLICATED_ID the first two bytes of pbyValues name the slot that already holds the finger.
int CSimModule::Impl::StoreCommand(int id, int buf, uint8_t* pbyValues)
{
    if (!SlotInRange(id)) return RES_INVALID_TEMPLATE_NO;
    // Buffer numbers come from unsigned 16-bit fields, so they cannot be negative and the upper
    // bound is enough.
    if (buf >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    if (!ram[static_cast<size_t>(buf)]) return RES_TEMPLATE_EMPTY;
    if (slots[static_cast<size_t>(id)]) return RES_TEMPLATE_EXISTS;
    const Template& t = *ram[static_cast<size_t>(buf)];
    if (nDupCheck) {
        for (int i = 1; i <= opt.nCapacity; ++i) {
            const auto& slot = slots[static_cast<size_t>(i)];
            // Damaged templates are left out, so a finger whose stored template is broken can be
            // enrolled again in another slot.
            if (slot && !broken[static_cast<size_t>(i)] && codec.Score(*slot, t) >= Threshold()) {
                PutU16(pbyValues, static_cast<uint16_t>(i));
                return RES_DUPLICATED_ID;
            }
        }
    }
    slots[static_cast<size_t>(id)] = t;
    broken[static_cast<size_t>(id)] = 0;
    return RES_SUCCESS;
}

// Auto learn: a better single-press image of the finger replaces a stored
// single-press template. Merged templates are already the better ones.
uint8_t CSimModule::Impl::Learn(int id, const Template& live, int nScore)
{
    auto& slot = slots[static_cast<size_t>(id)];
    if (!nAutoLearn || !slot || nScore < Threshold()) return 0;
    // Byte 7 is 1 for a single-press template and byte 8 is compared as the quality: 81 replaces
    // 80, a second 80 changes nothing.
    if ((*slot)[7] != 1 || live[8] <= (*slot)[8]) return 0;
    slot = live;
    return 1;
}

// Scores the buffer against each filled, undamaged slot in the range and answers with the best
// one. Slot id goes into bytes 0 and 1 of pbyValues, and byte 2 tells whether auto learn replaced
// the template.
int CSimModule::Impl::SearchCommand(int buf, int nFirst, int nLast, uint8_t* pbyValues)
{
    if (buf >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    if (int r = RangeCheck(nFirst, nLast)) return r;
    if (!ram[static_cast<size_t>(buf)]) return RES_TEMPLATE_EMPTY;
    const Template& live = *ram[static_cast<size_t>(buf)];
    int nBest = -1, nBestScore = -1;
    bool bAny = false;
    for (int i = nFirst; i <= nLast; ++i) {
        const auto& slot = slots[static_cast<size_t>(i)];
        if (!slot || broken[static_cast<size_t>(i)]) continue;
        // Set after the skip, so a range that holds nothing but damaged templates is reported like
        // an empty one, with RES_ALL_EMPTY.
        bAny = true;
        const int nScore = codec.Score(*slot, live);
        // Strictly greater, so of equal scores the lowest slot id wins.
        if (nScore > nBestScore) {
            nBestScore = nScore;
            nBest = i;
        }
    }
    if (!bAny) return RES_ALL_EMPTY;
    if (nBestScore < Threshold()) return RES_IDENTIFY_NG;
    PutU16(pbyValues, static_cast<uint16_t>(nBest));
    pbyValues[2] = Learn(nBest, live, nBestScore);
    return RES_SUCCESS;
}

// Compares one slot with one buffer. Unlike a search, it reports a damaged template with its own
// result code instead of passing over it.
int CSimModule::Impl::VerifyCommand(int id, int buf, uint8_t* pbyValues)
{
    if (!SlotInRange(id)) return RES_INVALID_TEMPLATE_NO;
    if (buf >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    const auto& slot = slots[static_cast<size_t>(id)];
    if (!slot) return RES_TEMPLATE_EMPTY;
    if (broken[static_cast<size_t>(id)]) return RES_INVALID_TEMPLATE_DATA;
    if (!ram[static_cast<size_t>(buf)]) return RES_TEMPLATE_EMPTY;
    const Template& live = *ram[static_cast<size_t>(buf)];
    const int nScore = codec.Score(*slot, live);
    // Written before the score is judged, so the id is in the answer to a failed match as well.
    PutU16(pbyValues, static_cast<uint16_t>(id));
    if (nScore < Threshold()) return RES_VERIFY_NG;
    pbyValues[2] = Learn(id, live, nScore);
    return RES_SUCCESS;
}

// Compares two RAM buffers without touching the slots; the score is returned for a mismatch too.
int CSimModule::Impl::MatchCommand(int a, int b, uint8_t* pbyValues)
{
    if (a >= SIM_RAM_BUFFERS || b >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    if (!ram[static_cast<size_t>(a)] || !ram[static_cast<size_t>(b)]) return RES_TEMPLATE_EMPTY;
    const int nScore = codec.Score(*ram[static_cast<size_t>(a)], *ram[static_cast<size_t>(b)]);
    pbyValues[0] = static_cast<uint8_t>(nScore);
    return nScore >= Threshold() ? RES_SUCCESS : RES_VERIFY_NG;
}

// Merges nCount neighbouring buffers into the first: buffer 0 with count 3 uses 0, 1 and 2 and
// overwrites 0. Buffers after the first keep their contents, and on failure so does the first.
int CSimModule::Impl::MergeCommand(int buf, int nCount)
{
    if (nCount < 1 || nCount > 10) return RES_INVALID_GEN_COUNT;
    if (buf + nCount > SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    std::vector<const Template*> parts;
    for (int i = buf; i < buf + nCount; ++i) {
        if (!ram[static_cast<size_t>(i)]) return RES_MERGE_FAILED;
        parts.push_back(&*ram[static_cast<size_t>(i)]);
    }
    // Built apart from the buffers, because parts points into them while Merge reads.
    Template merged;
    if (!codec.Merge(parts, Threshold(), &merged)) return RES_MERGE_FAILED;
    ram[static_cast<size_t>(buf)] = std::move(merged);
    return RES_SUCCESS;
}

// Empties an inclusive range and succeeds if at least one slot was filled. When nothing was there,
// a single slot and a longer range get different result codes.
int CSimModule::Impl::DeleteCommand(int nFirst, int nLast)
{
    if (int r = RangeCheck(nFirst, nLast)) return r;
    int nFound = 0;
    for (int i = nFirst; i <= nLast; ++i) {
        if (slots[static_cast<size_t>(i)]) ++nFound;
        slots[static_cast<size_t>(i)].reset();
        broken[static_cast<size_t>(i)] = 0;
    }
    if (!nFound) return nFirst == nLast ? RES_TEMPLATE_EMPTY : RES_ALL_EMPTY;
    return RES_SUCCESS;
}

// Puts a completed download in place of the sensor image. The old image stays until this point, so
// a transfer that breaks off leaves it whole.
bool CSimModule::Impl::FinishImage()
{
    image.nWidth = xfer.nWidth;
    image.nHeight = xfer.nHeight;
    image.pixels = std::move(xfer.data);
    xfer = Transfer();
    return true;
}

// Keeps the bytes and counts the load; the status line shows their number and hash. The reset
// comes last because the data is moved out of xfer.
bool CSimModule::Impl::FinishFirmware()
{
    firmware = std::move(xfer.data);
    ++nFirmwareLoads;
    xfer = Transfer();
    return true;
}

// Runs one command and adds its answer, or answer and data packets, to pReply. Parameters are
// checked before state changes, and commands that need data just open a transfer here and leave
// the rest to HandleData or the raw block methods.
void CSimModule::Impl::HandleCommand(const Packet& pkt, bool bRaw, SimReply* pReply)
{
    const uint16_t wCode = GetU16(&pkt[4]);
    const int nLen = GetU16(&pkt[6]);
    const uint8_t* P = &pkt[8];
    auto reply = [&](int nResult, const uint8_t* pbyValues = nullptr, size_t n = 0) {
        pReply->packets.push_back(Response(wCode, nResult, pbyValues, n));
    };
    // A new command ends whatever transfer the host gave up on.
    xfer = Transfer();

    // A forced result comes before the parameter checks and the command itself, so nothing is
    // carried out. For one code the earliest entry applies; COUNT 2 answers two commands and then
    // removes it, while 0 keeps it.
    for (auto it = faults.overrides.begin(); it != faults.overrides.end(); ++it) {
        if (it->wCode != wCode) continue;
        // Saved first, since the erase below destroys the entry.
        const uint16_t wResult = it->wResult;
        if (it->nCount > 0 && --it->nCount == 0) faults.overrides.erase(it);
        reply(wResult);
        return;
    }
    // The packet's size does not vary with its parameters, so the length field has to be tested to
    // know how many were given; 16 is the most a command holds.
    auto need = [&](int n) { return nLen >= n && nLen <= 16; };
    // Zeroed, so answer bytes a command does not fill go out as 0.
    uint8_t v[14] = {};

    switch (wCode) {
    case CMD_TEST_CONNECTION:
        reply(RES_SUCCESS);
        return;

    case CMD_SET_PARAM: {
        if (!need(5)) return reply(RES_INVALID_PARAMETER);
        const uint32_t dw = GetU32(P + 1);
        // Lowest and highest value for each parameter number. The number is tested first in the
        // condition below, so the table is not read past its end; security 11, for example, is
        // above 10 and refused.
        static const uint32_t kLimits[5][2] = {{1, 255}, {1, 10}, {0, 1}, {1, 8}, {0, 1}};
        if (P[0] > 4 || dw < kLimits[P[0]][0] || dw > kLimits[P[0]][1]) return reply(RES_INVALID_PARAMETER);
        const int nValue = static_cast<int>(dw);
        switch (P[0]) {
        case 0:
            reply(RES_SUCCESS);  // still from the old id
            nDeviceId = nValue;
            return;
        case 1: nSecurity = nValue; break;
        case 2: nDupCheck = nValue; break;
        case 3: nBaudParam = nValue; break;  // the reply still goes out at the old rate
        case 4: nAutoLearn = nValue; break;
        }
        return reply(RES_SUCCESS);
    }
    case CMD_GET_PARAM: {
        if (!need(1) || P[0] > 4) return reply(RES_INVALID_PARAMETER);
        // In the order of the parameter numbers used by CMD_SET_PARAM.
        const int anValues[5] = {nDeviceId, nSecurity, nDupCheck, nBaudParam, nAutoLearn};
        PutU32(v, static_cast<uint32_t>(anValues[P[0]]));
        return reply(RES_SUCCESS, v, 4);
    }
    case CMD_SET_MODULE_SN:
        // Two steps: this announces 16 bytes, and the serial itself comes in a data packet.
        if (!need(2) || GetU16(P) != 16) return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::ModuleSN;
        xfer.wCode = wCode;
        return reply(RES_SUCCESS);
    case CMD_GET_MODULE_SN:
        reply(RES_SUCCESS);
        pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, abSerial, sizeof abSerial));
        return;
    case CMD_ENTER_STANDBY:
        reply(RES_SUCCESS);
        bStandby = true;
        wLed = 0;
        return;
    case CMD_DOWN_FIRMWARE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const uint32_t dwSize = GetU32(P);
        // Checked here because the transfer later collects up to this many bytes in memory.
        if (dwSize == 0 || dwSize > kMaxFirmware) return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::Firmware;
        xfer.wCode = wCode;
        xfer.bRaw = bRaw;
        xfer.nExpected = dwSize;
        return reply(RES_SUCCESS);
    }
    case CMD_GET_IMAGE:
        return reply(CaptureCommand());
    case CMD_FINGER_DETECT: {
        const SimTime now = clock->Now();
        // Applies a planned press or lift first, so a finger whose time has come is already seen
        // by this poll.
        UpdateFinger(now);
        // Plans the press but does not make it, so this answer still says no finger and a later
        // poll finds it.
        if (bAuto && !nOn && !tPlaceAt && now - tLifted > kReleaseCheckWindow)
            tPlaceAt = now + std::chrono::milliseconds(opt.nPlaceDelayMs);
        v[0] = nOn ? 1 : 0;
        return reply(RES_SUCCESS, v, 1);
    }
    case CMD_UP_IMAGE: {
        if (!need(1) || P[0] > 1) return reply(RES_INVALID_PARAMETER);
        // Remembered for ImageBlock, which in raw mode delivers the pixels announced here.
        byUpType = P[0];
        const GreyImage img = byUpType ? CFingerGenerator::Quarter(image) : image;
        PutU16(v, static_cast<uint16_t>(img.nWidth));
        PutU16(v + 2, static_cast<uint16_t>(img.nHeight));
        reply(RES_SUCCESS, v, 4);
        if (bRaw) return;  // the drive reads the pixels as one raw block
        const size_t nSize = img.pixels.size();
        uint8_t chunk[2 + IMAGE_CHUNK];
        // Each data packet starts with a 2-byte running number, then up to IMAGE_CHUNK pixels; the
        // last one may be shorter.
        for (size_t off = 0, k = 0; off < nSize; off += IMAGE_CHUNK, ++k) {
            const size_t n = std::min<size_t>(IMAGE_CHUNK, nSize - off);
            PutU16(chunk, static_cast<uint16_t>(k));
            std::memcpy(chunk + 2, &img.pixels[off], n);
            pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, chunk, n + 2));
        }
        return;
    }
    case CMD_DOWN_IMAGE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int w = GetU16(P), h = GetU16(P + 2);
        // Both the sides and the area are limited: 1024 x 600 has valid sides but 614400 pixels,
        // over the 524288 allowed.
        if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide ||
            static_cast<int64_t>(w) * h > kMaxImagePixels)
            return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::Image;
        xfer.wCode = wCode;
        xfer.bRaw = bRaw;
        xfer.nWidth = w;
        xfer.nHeight = h;
        xfer.nExpected = static_cast<size_t>(w) * h;
        return reply(RES_SUCCESS);
    }
    case CMD_LED_CONTROL:
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        wLed = GetU16(P);
        return reply(RES_SUCCESS);
    case CMD_ADJUST_SENSOR:
        ++nCalibrations;
        // Added to the reply's delay instead of sleeping, which would hold up the loop for the
        // other connections.
        pReply->nDelayMs += opt.nCalibrationMs;
        return reply(RES_SUCCESS);

    case CMD_STORE_TEMPLATE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        // Before the store, so a fault that answers or stays silent leaves the slot as it was.
        if (SlotFaultFires(wCode, GetU16(P), pReply)) return;
        const int nResult = StoreCommand(GetU16(P), GetU16(P + 2), v);
        // The two value bytes go out with every result; they are 0 unless a duplicate was found.
        return reply(nResult, v, 2);
    }
    case CMD_LOAD_TEMPLATE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int id = GetU16(P), buf = GetU16(P + 2);
        if (SlotFaultFires(wCode, id, pReply)) return;
        if (!SlotInRange(id)) return reply(RES_INVALID_TEMPLATE_NO);
        if (buf >= SIM_RAM_BUFFERS) return reply(RES_INVALID_BUFFER_ID);
        if (!slots[static_cast<size_t>(id)]) return reply(RES_TEMPLATE_EMPTY);
        if (broken[static_cast<size_t>(id)]) return reply(RES_INVALID_TEMPLATE_DATA);
        // A copy; the slot keeps its template whatever happens to the buffer.
        ram[static_cast<size_t>(buf)] = slots[static_cast<size_t>(id)];
        if (std::find(faults.altered.begin(), faults.altered.end(), id) != faults.altered.end()) {
            Template& t = *ram[static_cast<size_t>(buf)];
            // One bit in the middle of the RAM copy. The stored template is not changed, so after
            // fault clear the slot loads correctly again.
            t[t.size() / 2] ^= 0x01;
        }
        return reply(RES_SUCCESS);
    }
    case CMD_UP_TEMPLATE: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int buf = GetU16(P);
        if (buf >= SIM_RAM_BUFFERS) return reply(RES_INVALID_BUFFER_ID);
        if (!ram[static_cast<size_t>(buf)]) return reply(RES_TEMPLATE_EMPTY);
        const Template& t = *ram[static_cast<size_t>(buf)];
        PutU16(v, static_cast<uint16_t>(t.size()));
        reply(RES_SUCCESS, v, 2);
        // The limit itself is already chunked: 1023 bytes go in one packet, 1024 as 496 + 496 +
        // 32. These chunks carry no running number, so the host relies on their order.
        if (t.size() < kTemplateOnePacketLimit) {
            pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, t.data(), t.size()));
            return;
        }
        for (size_t off = 0; off < t.size(); off += kTemplateChunk)
            pReply->packets.push_back(
                ResponseData(wCode, RES_SUCCESS, &t[off], std::min<size_t>(kTemplateChunk, t.size() - off)));
        return;
    }
    case CMD_DOWN_TEMPLATE: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int nParam = GetU16(P);
        Phase phase;
        int nSize;
        // The parameter is the template size plus the header that goes with it: 2 bytes for one
        // packet, 4 for chunks. So 1025 means 1023 bytes in one packet and 1028 means 1024 bytes
        // in chunks; 1026 and 1027 fit neither form and are refused.
        if (nParam >= 3 && nParam - 2 < static_cast<int>(kTemplateOnePacketLimit)) {
            phase = Phase::TemplateOne;
            nSize = nParam - 2;
        } else if (nParam - 4 >= static_cast<int>(kTemplateOnePacketLimit)) {
            phase = Phase::TemplateChunked;
            nSize = nParam - 4;
        } else {
            return reply(RES_INVALID_PARAMETER);
        }
        // Templates of this module all have one size; no data can make another one valid.
        if (nSize != codec.Size()) return reply(RES_INVALID_TEMPLATE_DATA);
        xfer.phase = phase;
        xfer.wCode = wCode;
        xfer.nExpected = static_cast<size_t>(nSize);
        return reply(RES_SUCCESS);
    }
    case CMD_DELETE_TEMPLATE:
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        return reply(DeleteCommand(GetU16(P), GetU16(P + 2)));
    case CMD_GET_EMPTY_ID: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nFirst = GetU16(P), nLast = GetU16(P + 2);
        if (int r = RangeCheck(nFirst, nLast)) return reply(r);
        // The lowest empty slot of the range wins.
        for (int i = nFirst; i <= nLast; ++i) {
            if (!slots[static_cast<size_t>(i)]) {
                PutU16(v, static_cast<uint16_t>(i));
                return reply(RES_SUCCESS, v, 2);
            }
        }
        return reply(RES_NO_EMPTY_ID);
    }
    case CMD_GET_STATUS: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int id = GetU16(P);
        if (!SlotInRange(id)) return reply(RES_INVALID_TEMPLATE_NO);
        // Tells whether the slot is filled; a damaged template counts as well.
        v[0] = slots[static_cast<size_t>(id)] ? 1 : 0;
        return reply(RES_SUCCESS, v, 1);
    }
    case CMD_GET_BROKEN_ID: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nFirst = GetU16(P), nLast = GetU16(P + 2);
        if (int r = RangeCheck(nFirst, nLast)) return reply(r);
        int nCount = 0, nFirstBroken = 0;
        for (int i = nFirst; i <= nLast; ++i) {
            if (slots[static_cast<size_t>(i)] && broken[static_cast<size_t>(i)]) {
                // The answer holds the number of damaged templates and the lowest id among them.
                if (!nCount) nFirstBroken = i;
                ++nCount;
            }
        }
        if (!nCount) return reply(RES_NO_BROKEN_ID);
        PutU16(v, static_cast<uint16_t>(nCount));
        PutU16(v + 2, static_cast<uint16_t>(nFirstBroken));
        return reply(RES_SUCCESS, v, 4);
    }
    case CMD_GET_ENROLL_COUNT: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nFirst = GetU16(P), nLast = GetU16(P + 2);
        if (int r = RangeCheck(nFirst, nLast)) return reply(r);
        int nCount = 0;
        for (int i = nFirst; i <= nLast; ++i) nCount += slots[static_cast<size_t>(i)] ? 1 : 0;
        PutU16(v, static_cast<uint16_t>(nCount));
        return reply(RES_SUCCESS, v, 2);
    }
    case CMD_GET_ENROLLED_ID_LIST: {
        // One bit per slot id, with bit 0 of byte 0 unused: id 10 is bit 2 of byte 1. For 500
        // slots the size is 508 / 8 = 63 bytes, for 3000 it is 3008 / 8 = 376.
        std::vector<uint8_t> bitmap(static_cast<size_t>(opt.nCapacity + 1 + 7) / 8, 0);
        for (int i = 1; i <= opt.nCapacity; ++i)
            if (slots[static_cast<size_t>(i)]) bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
        PutU16(v, static_cast<uint16_t>(bitmap.size()));
        reply(RES_SUCCESS, v, 2);
        pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, bitmap.data(), bitmap.size()));
        return;
    }
    case CMD_GENERATE: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int buf = GetU16(P);
        if (buf >= SIM_RAM_BUFFERS) return reply(RES_INVALID_BUFFER_ID);
        // After the buffer check, so a command with a wrong buffer number does not use up one of
        // the planned failures.
        if (nBadQuality > 0) {
            --nBadQuality;
            return reply(RES_BAD_QUALITY);
        }
        // Extracted into a local, so a poor image leaves the buffer's earlier template in place.
        Template t;
        if (!codec.Extract(image, &t)) return reply(RES_BAD_QUALITY);
        ram[static_cast<size_t>(buf)] = std::move(t);
        return reply(RES_SUCCESS);
    }
    case CMD_MERGE:
        if (!need(3)) return reply(RES_INVALID_PARAMETER);
        return reply(MergeCommand(GetU16(P), P[2]));
    case CMD_MATCH: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nResult = MatchCommand(GetU16(P), GetU16(P + 2), v);
        return reply(nResult, v, 1);
    }
    case CMD_SEARCH: {
        if (!need(6)) return reply(RES_INVALID_PARAMETER);
        const int nResult = SearchCommand(GetU16(P), GetU16(P + 2), GetU16(P + 4), v);
        return reply(nResult, v, 3);
    }
    case CMD_VERIFY: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nResult = VerifyCommand(GetU16(P), GetU16(P + 2), v);
        return reply(nResult, v, 3);
    }
    case CMD_SET_RTC: {
        if (!need(8)) return reply(RES_INVALID_PARAMETER);
        const int y = GetU16(P), mo = P[2], d = P[3], h = P[4], mi = P[5], se = P[6];
        // The month is tested before the day, because DaysIn reads its table with it. 29 February
        // passes for 2024 and fails for 2023.
        if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 ||
            se > 59)
            return reply(RES_INVALID_PARAMETER);
        tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = se;
        // Base and start time change together; with an old tRtcSet the time elapsed before would
        // be added to the new setting.
        llRtcBase = static_cast<int64_t>(SimUtcSeconds(&t));
        tRtcSet = clock->Now();
        return reply(RES_SUCCESS);
    }
    case CMD_GET_RTC: {
        // Whole seconds, rounded down: set to 12:00:00 and read 90.7 s later, the clock shows
        // 12:01:30.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - tRtcSet).count();
        const time_t tNow = static_cast<time_t>(llRtcBase + elapsed);
        tm t{};
        SimUtcTime(tNow, &t);
        PutU16(v, static_cast<uint16_t>(t.tm_year + 1900));
        v[2] = static_cast<uint8_t>(t.tm_mon + 1);
        v[3] = static_cast<uint8_t>(t.tm_mday);
        v[4] = static_cast<uint8_t>(t.tm_hour);
        v[5] = static_cast<uint8_t>(t.tm_min);
        v[6] = static_cast<uint8_t>(t.tm_sec);
        // Eight bytes, of which seven are filled; the last stays 0.
        return reply(RES_SUCCESS, v, 8);
    }
    case CMD_GET_MODULE_KEY: {
        if (!envelope.Available()) return reply(RES_INVALID_PARAMETER);
        uint8_t key[128];
        // The key goes out as two halves of 64 bytes, the layout HandleData expects for the host's
        // key as well.
        envelope.ModuleKey(key, key + 64);
        PutU16(v, 128);
        reply(RES_SUCCESS, v, 2);
        pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, key, sizeof key));
        return;
    }
    case CMD_SET_HOST_KEY:
        // The command has to announce 130, while the data packet that follows is accepted with 128
        // bytes.
        if (!envelope.Available() || !need(2) || GetU16(P) != 130) return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::HostKey;
        xfer.wCode = wCode;
        return reply(RES_SUCCESS);
    // An unknown code is answered with an error, so the host need not wait for a timeout.
    default:
        return reply(RES_INVALID_PARAMETER);
    }
}

// Takes the data packets of the open transfer. A plain reply leaves the transfer open for the next
// packet; refuse closes it first, and despite its name it also ends successful transfers, with
// RES_SUCCESS.
void CSimModule::Impl::HandleData(const Packet& pkt, SimReply* pReply)
{
    const uint16_t wCode = GetU16(&pkt[4]);
    const size_t n = GetU16(&pkt[6]);
    const uint8_t* D = &pkt[8];
    auto reply = [&](int nResult) { pReply->packets.push_back(Response(wCode, nResult)); };
    auto refuse = [&](int nResult) {
        xfer = Transfer();
        reply(nResult);
    };
    // Data without a transfer, or with another command's code, also closes what was open, so the
    // host has to begin again with the command.
    if (xfer.phase == Phase::None || xfer.wCode != wCode) return refuse(RES_INVALID_PARAMETER);

    switch (xfer.phase) {
    case Phase::ModuleSN:
        if (n != sizeof abSerial) return refuse(RES_INVALID_PARAMETER);
        std::memcpy(abSerial, D, sizeof abSerial);
        return refuse(RES_SUCCESS);
    case Phase::HostKey:
        if (n != 128) return refuse(RES_INVALID_PARAMETER);
        return refuse(envelope.SetHostKey(D, D + 64) ? RES_SUCCESS : RES_INVALID_PARAMETER);
    case Phase::Firmware: {
        // A full chunk, or what is left for the last one. Packets must have exactly this size, so
        // the total cannot run past nExpected.
        const size_t nWant = std::min<size_t>(FIRMWARE_CHUNK, xfer.nExpected - xfer.data.size());
        if (xfer.bRaw || n != nWant) return refuse(RES_INVALID_PARAMETER);
        xfer.data.insert(xfer.data.end(), D, D + n);
        // Finishing resets xfer, so nothing after this may use it; the reply needs just the
        // result.
        if (xfer.data.size() == xfer.nExpected) FinishFirmware();
        return reply(RES_SUCCESS);
    }
    case Phase::Image: {
        if (xfer.bRaw || n < 2) return refuse(RES_INVALID_PARAMETER);
        const size_t nWant = std::min<size_t>(IMAGE_CHUNK, xfer.nExpected - xfer.data.size());
        // The running number catches a lost or repeated packet, which the size alone would not
        // show.
        if (GetU16(D) != xfer.nNextChunk || n - 2 != nWant) return refuse(RES_INVALID_PARAMETER);
        xfer.data.insert(xfer.data.end(), D + 2, D + n);
        ++xfer.nNextChunk;
        if (xfer.data.size() == xfer.nExpected) FinishImage();
        return reply(RES_SUCCESS);
    }
    case Phase::TemplateOne: {
        // Two bytes of buffer number come before the template.
        if (n != xfer.nExpected + 2) return refuse(RES_INVALID_PARAMETER);
        const int buf = GetU16(D);
        if (buf >= SIM_RAM_BUFFERS) return refuse(RES_INVALID_BUFFER_ID);
        // Checked before the buffer is written, so bad data leaves the old template there.
        if (!codec.IsValid(D + 2, xfer.nExpected)) return refuse(RES_INVALID_TEMPLATE_DATA);
        ram[static_cast<size_t>(buf)] = Template(D + 2, D + n);
        return refuse(RES_SUCCESS);
    }
    case Phase::TemplateChunked: {
        // After a refused chunk the rest still arrives; each gets the reason,
        // the last one above all, since that is the one the host reads.
        if (xfer.nError) {
            // The refused bytes are counted but not kept: growing data by the payload, without its
            // 4-byte header, is how the end of the transfer is recognised.
            xfer.data.resize(xfer.data.size() + (n > 4 ? n - 4 : 0));
            if (xfer.data.size() >= xfer.nExpected) return refuse(xfer.nError);
            return reply(xfer.nError);
        }
        // Records the first error and keeps the transfer open until the announced size has gone
        // by. If the second chunk of a 1400-byte template is bad, the count still goes to 992, and
        // the last 408 bytes bring it to 1400, where the transfer closes with that error.
        auto fail = [&](int nResult) {
            xfer.nError = nResult;
            xfer.data.resize(xfer.data.size() + (n > 4 ? n - 4 : 0));
            if (xfer.data.size() >= xfer.nExpected) return refuse(nResult);
            reply(nResult);
        };
        if (n < 4) return fail(RES_INVALID_PARAMETER);
        const int buf = GetU16(D), k = GetU16(D + 2);
        const size_t nWant = std::min<size_t>(kTemplateChunk, xfer.nExpected - xfer.data.size());
        // The buffer number is compared from the second chunk on, as the first is the one that
        // sets it.
        if (k != xfer.nNextChunk || n - 4 != nWant || (k > 0 && buf != xfer.nRamBuf))
            return fail(RES_INVALID_PARAMETER);
        if (buf >= SIM_RAM_BUFFERS) return fail(RES_INVALID_BUFFER_ID);
        xfer.nRamBuf = buf;
        xfer.data.insert(xfer.data.end(), D + 4, D + n);
        ++xfer.nNextChunk;
        if (xfer.data.size() < xfer.nExpected) return reply(RES_SUCCESS);
        // The template can be judged only when it is complete; up to here the target buffer has
        // not been touched.
        if (!codec.IsValid(xfer.data.data(), xfer.data.size())) return refuse(RES_INVALID_TEMPLATE_DATA);
        ram[static_cast<size_t>(buf)] = std::move(xfer.data);
        return refuse(RES_SUCCESS);
    }
    case Phase::None:
        break;
    }
    refuse(RES_INVALID_PARAMETER);
}

// The pixels for a raw CMD_UP_IMAGE, in the type that command asked for. It reads the current
// image, so it belongs right after that command, before another capture replaces it.
std::vector<uint8_t> CSimModule::ImageBlock() const
{
    return m->byUpType ? CFingerGenerator::Quarter(m->image).pixels : m->image.pixels;
}

// Adds a raw piece to an image transfer opened with bRaw; the image may come in several. A piece
// with no such transfer, or longer than what is missing, drops the whole transfer.
bool CSimModule::PutImageBlock(const uint8_t* pby, size_t n)
{
    Impl& s = *m;
    // The subtraction cannot wrap, as data is kept from growing beyond nExpected.
    if (s.xfer.phase != Phase::Image || !s.xfer.bRaw || !pby || n > s.xfer.nExpected - s.xfer.data.size()) {
        s.xfer = Transfer();
        return false;
    }
    s.xfer.data.insert(s.xfer.data.end(), pby, pby + n);
    if (s.xfer.data.size() == s.xfer.nExpected) s.FinishImage();
    return true;
}

// The same for firmware: pieces add up until the announced size is reached, and a wrong one ends
// the transfer with nothing loaded.
bool CSimModule::PutFirmwareBlock(const uint8_t* pby, size_t n)
{
    Impl& s = *m;
    if (s.xfer.phase != Phase::Firmware || !s.xfer.bRaw || !pby || n > s.xfer.nExpected - s.xfer.data.size()) {
        s.xfer = Transfer();
        return false;
    }
    s.xfer.data.insert(s.xfer.data.end(), pby, pby + n);
    if (s.xfer.data.size() == s.xfer.nExpected) s.FinishFirmware();
    return true;
}

// One line of key=value pairs separated by spaces, so values must not contain spaces themselves.
std::string CSimModule::Impl::Status() const
{
    int nEnrolled = 0, nBroken = 0;
    for (int i = 1; i <= opt.nCapacity; ++i) {
        if (!slots[static_cast<size_t>(i)]) continue;
        ++nEnrolled;
        nBroken += broken[static_cast<size_t>(i)];
    }
    std::string strSerial;
    for (uint8_t c : abSerial) {
        if (!c) break;
        // Spaces and unprintable bytes become underscores to keep the line easy to split; the
        // serial ends at its first zero byte.
        strSerial += (c > ' ' && c < 0x7F) ? static_cast<char>(c) : '_';
    }
    char szFnv[16];
    std::snprintf(szFnv, sizeof szFnv, "0x%08x", Fnv1a(firmware));
    std::ostringstream o;
    o << "ok device_id=" << nDeviceId << " capacity=" << opt.nCapacity << " template_size=" << codec.Size()
      << " finger=" << nOn << " auto=" << (bAuto ? "on" : "off") << " auto_finger=" << nAutoFinger
      << " led=" << wLed << " standby=" << (bStandby ? 1 : 0) << " enrolled=" << nEnrolled
      << " broken=" << nBroken << " security=" << nSecurity << " dup_check=" << nDupCheck
      << " baud=" << nBaudParam << " auto_learn=" << nAutoLearn << " calibrations=" << nCalibrations
      << " firmware_loads=" << nFirmwareLoads << " firmware_bytes=" << firmware.size()
      << " firmware_fnv=" << szFnv << " image=" << image.nWidth << "x" << image.nHeight
      << " bad_quality=" << nBadQuality << " silent=" << (faults.bSilent ? 1 : 0)
      << " envelope=" << (envelope.Available() ? 1 : 0) << " host_key=" << (envelope.HasHostKey() ? 1 : 0)
      << " enveloped=" << nEnveloped
      << " serial=" << (strSerial.empty() ? "-" : strSerial) << " packets=" << nPacketsIn
      << " answers=" << nAnswersOut;
    return o.str();
}

// Control and ApplyFault do their own parsing, so a changed command has to be changed here too.
const char* CSimModule::ControlHelp()
{
    return "press [FINGER]           put a finger on the sensor (default: the auto finger)\n"
           "lift                     take it away\n"
           "finger N                 the finger that auto mode presses\n"
           "auto on|off              press and lift automatically while the host asks\n"
           "quality bad [N]|good     the next N templates (default 1) fail with bad quality\n"
           "store ID [FINGER]        enrol a press of FINGER straight into slot ID\n"
           "break ID | repair ID     mark a stored template damaged, or sound again\n"
           "fault drop N [OFFSET]    drop one byte of the Nth answer packet from now\n"
           "fault corrupt N [OFFSET] flip one byte of the Nth answer packet from now\n"
           "fault delay MS [COUNT]   answer MS late (COUNT commands; 0 or none: until cleared)\n"
           "fault silent [on|off]    stop answering\n"
           "fault result CODE RESULT [COUNT]  answer command CODE with RESULT\n"
           "fault image W H          captures give W x H images (another sensor)\n"
           "fault oversize ID [BYTES] grow slot ID's template past the host's buffer (default 2049)\n"
           "fault load|store ID WHAT the first load from (store into) slot ID: WHAT is a RESULT\n"
           "                         code to answer, corrupt (one byte of the answer flipped),\n"
           "                         silent (no answer, nor any after it) or cut (the link\n"
           "                         closes and the simulator ends, as if unplugged)\n"
           "fault alter ID           loads from slot ID come back with one byte changed\n"
           "fault clear              no more faults\n"
           "status                   one line of key=value pairs\n"
           "quit                     end the simulator, as Ctrl-C does\n";
}

// Arms or clears one fault from the words after "fault". Returns an empty string on success and
// the error text otherwise; the arguments are checked before a fault is changed, so a refused line
// leaves the armed ones alone.
std::string ApplyFault(SimFaults* pFaults, const std::vector<std::string>& args)
{
    SimFaults& f = *pFaults;
    if (args.empty())
        return "fault: what kind? (drop, corrupt, delay, silent, result, image, load, store, alter, clear)";
    const std::string& kind = args[0];
    // An offset that is not given stays -1, which ApplyOutputFaults takes as the middle of the
    // packet; a count not given stays 0.
    long a = 0, b = -1, c = 0;
    if (kind == "clear" && args.size() == 1) {
        // Resets the whole set, including silence, the image size and altered slots.
        f = SimFaults();
        return "";
    }
    if (kind == "drop" || kind == "corrupt") {
        if (args.size() < 2 || args.size() > 3 || !ParseInt(args[1], 1, 1000000, &a) ||
            (args.size() == 3 && !ParseInt(args[2], 0, 65535, &b)))
            return "usage: fault " + kind + " N [OFFSET]";
        (kind == "drop" ? f.nDropAt : f.nCorruptAt) = static_cast<int>(a);
        (kind == "drop" ? f.nDropOffset : f.nCorruptOffset) = static_cast<int>(b);
        return "";
    }
    if (kind == "delay") {
        if (args.size() < 2 || args.size() > 3 || !ParseInt(args[1], 0, 600000, &a) ||
            (args.size() == 3 && !ParseInt(args[2], 0, 1000000, &c)))
            return "usage: fault delay MS [COUNT]";
        // A delay of 0 switches the fault off.
        f.nDelayMs = static_cast<int>(a);
        f.nDelayCount = static_cast<int>(c);
        return "";
    }
    if (kind == "silent") {
        if (args.size() > 2 || (args.size() == 2 && args[1] != "on" && args[1] != "off"))
            return "usage: fault silent [on|off]";
        // Without a word after it, silent means on.
        f.bSilent = args.size() == 1 || args[1] == "on";
        return "";
    }
    if (kind == "image") {
        if (args.size() != 3 || !ParseInt(args[1], 1, kMaxImageSide, &a) || !ParseInt(args[2], 1, kMaxImageSide, &b) ||
            a * b > kMaxImagePixels)
            return "usage: fault image W H (1.." + std::to_string(kMaxImageSide) + " each, at most " +
                   std::to_string(kMaxImagePixels) + " pixels)";
        f.nImageWidth = static_cast<int>(a);
        f.nImageHeight = static_cast<int>(b);
        return "";
    }
    if (kind == "result") {
        if (args.size() < 3 || args.size() > 4 || !ParseInt(args[1], 0, 0xFFFF, &a) ||
            !ParseInt(args[2], 0, 0xFFFF, &b) || (args.size() == 4 && !ParseInt(args[3], 0, 1000000, &c)))
            return "usage: fault result CODE RESULT [COUNT]";
        // Added behind earlier ones, so an entry for the same code that is still active goes
        // first.
        f.overrides.push_back({static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<int>(c)});
        return "";
    }
    if (kind == "load" || kind == "store") {
        using Kind = SimFaults::SlotFault::Kind;
        // Starts as a fixed result; the words below change the kind, and text that is none of them
        // must be a number.
        SimFaults::SlotFault sf{static_cast<uint16_t>(kind == "load" ? CMD_LOAD_TEMPLATE : CMD_STORE_TEMPLATE), 0,
                                Kind::Result, 0};
        if (args.size() != 3 || !ParseInt(args[1], 1, 0xFFFF, &a))
            return "usage: fault " + kind + " ID RESULT|corrupt|silent|cut";
        sf.nSlot = static_cast<int>(a);
        if (args[2] == "corrupt") sf.kind = Kind::Corrupt;
        else if (args[2] == "silent") sf.kind = Kind::Silent;
        else if (args[2] == "cut") sf.kind = Kind::Cut;
        else if (ParseInt(args[2], 0, 0xFFFF, &b)) sf.wResult = static_cast<uint16_t>(b);
        else return "usage: fault " + kind + " ID RESULT|corrupt|silent|cut";
        f.slotFaults.push_back(sf);
        return "";
    }
    if (kind == "alter") {
        if (args.size() != 2 || !ParseInt(args[1], 1, 0xFFFF, &a)) return "usage: fault alter ID";
        // Lasts for every load from the slot until fault clear, unlike the load and store faults,
        // which work once.
        f.altered.push_back(static_cast<int>(a));
        return "";
    }
    return "fault: unknown kind '" + kind + "'";
}

// Runs one control line and returns its answer, which starts with "ok" or "error". Command words
// are matched together with their argument count, so a known word with too many arguments can end
// up as an unknown command.
std::string CSimModule::Control(const std::string& strLine)
{
    Impl& s = *m;
    const auto args = Split(strLine);
    if (args.empty()) return "error empty command";
    const std::string& cmd = args[0];
    const SimTime now = s.clock->Now();
    // First, so that press, lift and status act on the finger as it is now and not as the last
    // packet left it.
    s.UpdateFinger(now);
    long a = 0, b = 0;

    if (cmd == "status" && args.size() == 1) return s.Status();
    if (cmd == "help" && args.size() == 1) {
        std::string strHelp = "ok\n";
        strHelp += ControlHelp();
        return strHelp;
    }
    if (cmd == "press" && args.size() <= 2) {
        if (args.size() == 2 && !ParseInt(args[1], 1, 1000000, &a)) return "error usage: press [FINGER]";
        // Marked as placed by hand, so auto mode will not lift it, even after a capture.
        s.Place(args.size() == 2 ? static_cast<int>(a) : s.nAutoFinger, false);
        return "ok finger=" + std::to_string(s.nOn);
    }
    if (cmd == "lift" && args.size() == 1) {
        s.Lift(now);
        return "ok";
    }
    if (cmd == "finger" && args.size() == 2) {
        if (!ParseInt(args[1], 1, 1000000, &a)) return "error usage: finger N";
        s.nAutoFinger = static_cast<int>(a);
        return "ok";
    }
    if (cmd == "auto" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        s.bAuto = args[1] == "on";
        // Planned presses and lifts belong to the old mode and are dropped; a finger already on
        // the sensor stays there.
        s.tPlaceAt.reset();
        s.tLiftAt.reset();
        return "ok";
    }
    if (cmd == "quality" && args.size() >= 2 && args.size() <= 3) {
        if (args[1] == "good" && args.size() == 2) {
            s.nBadQuality = 0;
            return "ok";
        }
        if (args[1] == "bad") {
            if (args.size() == 3 && !ParseInt(args[2], 0, 1000000, &a)) return "error usage: quality bad [N]";
            // A count of 0 is allowed and has the same effect as quality good.
            s.nBadQuality = args.size() == 3 ? static_cast<int>(a) : 1;
            return "ok";
        }
        return "error usage: quality bad [N] | quality good";
    }
    if (cmd == "store" && (args.size() == 2 || args.size() == 3)) {
        if (!ParseInt(args[1], 1, s.opt.nCapacity, &a) ||
            (args.size() == 3 && !ParseInt(args[2], 1, 1000000, &b)))
            return "error usage: store ID [FINGER] (ID 1.." + std::to_string(s.opt.nCapacity) + ")";
        const int nFinger = args.size() == 3 ? static_cast<int>(b) : s.nAutoFinger;
        Template t;
        // Works on a press of its own, so the sensor image and the RAM buffers are not disturbed.
        if (!s.codec.Extract(s.fingers.Press(nFinger, s.rng()), &t)) return "error the press gave no template";
        // Written directly: a template already in the slot is replaced and there is no duplicate
        // check, unlike in CMD_STORE_TEMPLATE.
        s.slots[static_cast<size_t>(a)] = std::move(t);
        s.broken[static_cast<size_t>(a)] = 0;
        return "ok";
    }
    if ((cmd == "break" || cmd == "repair") && args.size() == 2) {
        if (!ParseInt(args[1], 1, s.opt.nCapacity, &a)) return "error usage: " + cmd + " ID";
        if (!s.slots[static_cast<size_t>(a)]) return "error slot " + args[1] + " is empty";
        s.broken[static_cast<size_t>(a)] = cmd == "break" ? 1 : 0;
        return "ok";
    }
    // Handled here because it changes a slot and not the fault settings, so fault clear does not
    // undo it. It has to come before the general fault branch, where ApplyFault would call the
    // kind unknown.
    if (cmd == "fault" && args.size() >= 2 && args[1] == "oversize") {
        // A template no host buffer holds: only a fault can make one.
        if (args.size() < 3 || args.size() > 4 || !ParseInt(args[2], 1, s.opt.nCapacity, &a) ||
            (args.size() == 4 && !ParseInt(args[3], TEMPLATE_MAX_SIZE + 1, 0xFFFF, &b)))
            return "error usage: fault oversize ID [BYTES] (BYTES " + std::to_string(TEMPLATE_MAX_SIZE + 1) +
                   "..65535)";
        auto& slot = s.slots[static_cast<size_t>(a)];
        if (!slot) return "error slot " + args[2] + " is empty";
        // Zeros are added behind the template.
        slot->resize(args.size() == 4 ? static_cast<size_t>(b) : static_cast<size_t>(TEMPLATE_MAX_SIZE + 1), 0);
        return "ok";
    }
    if (cmd == "fault") {
        // ApplyFault gets the words without "fault" itself, so its first argument is the kind.
        const std::string strError = ApplyFault(&s.faults, std::vector<std::string>(args.begin() + 1, args.end()));
        return strError.empty() ? "ok" : "error " + strError;
    }
    return "error unknown command '" + strLine + "' (try help)";
}
