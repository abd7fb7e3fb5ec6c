// The state of the virtual module, shared by the files that each handle one
// concern of it: the packets in and out (SimModule.cpp), the module commands
// (SimCommands.cpp), the finger on the sensor (SimSensor.cpp), the template
// store (SimStore.cpp), the data phases (SimDataPhase.cpp), the clock
// (SimRtc.cpp), fault injection (SimFaults.cpp) and the control language
// (SimControlLanguage.cpp).
#pragma once

#include <ctime>

#include "SimModule.h"
#include "util/ParseInt.h"

constexpr uint32_t kMaxFirmware = 16u * 1024 * 1024;
constexpr int kMaxImageSide = 1024;
constexpr int64_t kMaxImagePixels = 512 * 1024;
// The module's own template transfer plan, written out rather than taken from
// the host's constants, so a host that gets it wrong meets a module that
// does not go along.
constexpr size_t kTemplateOnePacketLimit = 1024;  // smaller ones travel in one data packet
constexpr size_t kTemplateChunk = 496;
// A FingerDetect long after the last lift is someone asking for a finger, not
// a check that the last one has gone.
constexpr auto kReleaseCheckWindow = std::chrono::seconds(1);

enum class Phase { None, ModuleSN, HostKey, Firmware, Image, TemplateOne, TemplateChunked };

struct Transfer {
    Phase phase = Phase::None;
    uint16_t wCode = 0;
    bool bRaw = false;
    size_t nExpected = 0;
    int nNextChunk = 0;
    int nRamBuf = -1;
    int nWidth = 0, nHeight = 0;
    int nError = 0;  // a chunked template already refused
    std::vector<uint8_t> data;
};

// The control language takes numbers as C writes them: 0x1F for a code.
inline bool ParseArg(const std::string& s, long long nMin, long long nMax, long long* pn)
{
    return ParseInt(s, nMin, nMax, pn, IntSyntax::CLiteral);
}

struct CSimModule::Impl {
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
    int nSecurity = 5;
    int nDupCheck = 1;
    int nBaudParam = 5;
    int nAutoLearn = 1;
    uint8_t abSerial[16] = {};
    int64_t llRtcBase = 0;
    SimTime tRtcSet;
    uint16_t wLed = 0;
    bool bStandby = false;
    int nCalibrations = 0;

    std::vector<std::optional<Template>> slots;
    std::vector<uint8_t> broken;
    std::vector<std::optional<Template>> ram;

    GreyImage image;
    uint8_t byUpType = 0;

    int nOn = 0;
    bool bAutoPlaced = false;
    bool bCaptured = false;
    std::optional<SimTime> tPlaceAt, tLiftAt;
    SimTime tLifted;
    int nAutoFinger = 1;
    bool bAuto = true;
    int nBadQuality = 0;

    Transfer xfer;
    std::vector<uint8_t> firmware;
    int nFirmwareLoads = 0;

    SimFaults faults;
    uint64_t nPacketsIn = 0, nAnswersOut = 0, nEnveloped = 0;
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

    // The module's clock (SimRtc.cpp)
    void StartRtc();
    // false: not a date and time the module keeps
    bool SetRtc(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond);
    void RtcNow(std::tm* pTm) const;

    // Data phases (SimDataPhase.cpp)
    bool FinishImage();
    bool FinishFirmware();

    // Faults (SimFaults.cpp)
    // A result override armed for this command: true when it answered.
    bool OverrideFires(uint16_t wCode, SimReply* pReply);
    void ApplyOutputFaults(SimReply* pReply);
    // A slot fault armed for this command and slot: true when it answered
    // (or withheld) the reply itself.
    bool SlotFaultFires(uint16_t wCode, int nSlot, SimReply* pReply);
    // The control language (SimControlLanguage.cpp)
    std::string Status() const;
};
