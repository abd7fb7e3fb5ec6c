// The virtual fingerprint module: packets in, packets out. No I/O here, so the
// serial front end (a pseudo-terminal) and a USB drive front end can share it;
// time comes from a clock the front end may replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "SimEnvelope.h"
#include "SimFinger.h"
#include "SimTemplate.h"

using SimTime = std::chrono::steady_clock::time_point;
using Packet = std::vector<uint8_t>;

class ISimClock {
public:
    virtual ~ISimClock() = default;
    virtual SimTime Now() const = 0;
    // Seconds since 1970 of the machine's wall clock; the module's RTC starts there.
    virtual int64_t WallSeconds() const = 0;
};

class CSystemClock : public ISimClock {
public:
    SimTime Now() const override;
    int64_t WallSeconds() const override;
};

// Faults to inject, armed from the command line or the control channel.
// Counts of answers start at the next answer after arming (1 = the next one).
struct SimFaults {
    int nDropAt = 0;          // drop one byte of the Nth answer packet
    int nDropOffset = -1;     // which byte; -1: the middle one
    int nCorruptAt = 0;       // flip the bits of one byte of the Nth answer packet
    int nCorruptOffset = -1;
    int nDelayMs = 0;         // hold back answers this long
    int nDelayCount = 0;      // for this many commands; 0: until cleared
    bool bSilent = false;     // answer nothing at all
    struct Override {
        uint16_t wCode;
        uint16_t wResult;
        int nCount;  // 0: until cleared
    };
    std::vector<Override> overrides;  // answer a command with this result instead
    // Captures give images of this size (a module with another sensor): the
    // press centred on blank glass, cut where it does not fit. 0: the sensor's.
    int nImageWidth = 0;
    int nImageHeight = 0;
    // One slot misbehaving once: the first load from it (or store into it).
    struct SlotFault {
        enum class Kind { Result, Corrupt, Silent, Cut };
        uint16_t wCode;  // CMD_LOAD_TEMPLATE or CMD_STORE_TEMPLATE
        int nSlot;
        Kind kind;
        uint16_t wResult;  // Kind::Result
    };
    std::vector<SlotFault> slotFaults;
    // Slots whose loads come back with one byte changed (a store gone bad).
    std::vector<int> altered;
};

struct SimOptions {
    int nDeviceId = 1;
    int nCapacity = 3000;
    int nTemplateSize = TEMPLATE_DEFAULT_SIZE;
    int nFinger = 1;
    bool bAuto = true;
    int nPlaceDelayMs = 800;
    int nLiftDelayMs = 400;
    int nCalibrationMs = 3000;
    int nBadQuality = 0;  // the next N templates fail with RES_BAD_QUALITY
    std::string strSerial = "QVSIM-000000001";
    uint64_t nSeed = 0;  // 0: a fresh one each run
    SimFaults faults;
};

// What one received packet makes the module send.
struct SimReply {
    std::vector<Packet> packets;
    int nDelayMs = 0;          // before the first byte
    uint32_t dwLineBaud = 0;   // the line's rate while these go out
};

constexpr int SIM_RAM_BUFFERS = 11;  // 0..9 for up to ten presses, 10 for an extra one
constexpr int SIM_MAX_DATA_LEN = 4096;  // larger data packets are line noise, not ours

class CSimModule {
public:
    explicit CSimModule(const SimOptions& opt, std::shared_ptr<ISimClock> clock = nullptr);
    ~CSimModule();

    // One complete packet as received (its checksum already checked by the
    // framer, checked again here). bRawBlocks: the front end moves image and
    // firmware data as raw blocks (the USB drive) instead of data packets.
    SimReply OnPacket(const uint8_t* pby, size_t n, bool bRawBlocks = false);

    // Raw blocks of the USB drive. After CMD_UP_IMAGE answered 0: the pixels.
    std::vector<uint8_t> ImageBlock() const;
    // After CMD_DOWN_IMAGE answered 0: the next piece of the pixels; false
    // (and the transfer dropped) when it runs past the announced size.
    bool PutImageBlock(const uint8_t* pby, size_t n);
    // After CMD_DOWN_FIRMWARE answered 0: the next chunk, likewise.
    bool PutFirmwareBlock(const uint8_t* pby, size_t n);

    // One line of the control language; the answer starts with "ok" or "error".
    std::string Control(const std::string& strLine);
    static const char* ControlHelp();

    // The rate the line runs at after what has been answered so far.
    uint32_t LineBaud() const;
    int DeviceId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Parses a fault description of the command line or the control channel
// ("drop 3", "corrupt 1 8", "delay 500 2", "silent on", "result 0x20 0x28 1",
// "load 2 corrupt", "store 3 0x1c", "alter 2", "clear"); an empty string on success, else what is wrong.
std::string ApplyFault(SimFaults* pFaults, const std::vector<std::string>& args);
