// The API's data and process-wide hooks, read from the tables the operations use.
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/ParamRange.h"
#include "module/Texts.h"
#include "module/TransferProgress.h"
#include "protocol/Protocol.h"
#include "util/BaudRates.h"
#include "quorvane/Module.h"
#include "util/LinkStop.h"
#include "util/Messages.h"

namespace quorvane {

// The list is copied from the table on the first call and kept for the life of the program, so the
// returned reference stays valid. params() and limits() keep their data the same way.
const std::vector<uint32_t>& baudRates()
{
    static const std::vector<uint32_t> rates(std::begin(BAUD_RATE_TABLE), std::end(BAUD_RATE_TABLE));
    return rates;
}

// One above what BaudRateIndex returns: an index of 0 gives 1.
int baudRateValue(uint32_t baud) { return BaudRateIndex(baud) + 1; }

const std::vector<ParamInfo>& params()
{
    static const std::vector<ParamInfo> all = [] {
        std::vector<ParamInfo> v;
        for (int i = 0; i < PARAM_TYPE_COUNT; ++i) {
            const ParamRange& r = PARAM_RANGES[i];
            // The row number in PARAM_RANGES becomes the Param value, so the table's rows must
            // stay in the enum's order.
            v.push_back({static_cast<Param>(i), r.pszKey, static_cast<uint32_t>(r.nMin), static_cast<uint32_t>(r.nMax),
                         r.Message()});
        }
        return v;
    }();
    return all;
}

// The name must match exactly, case included. The pointer leads into the static list of params(),
// so the caller never frees it; an unknown name gives nullptr.
const ParamInfo* findParam(const std::string& name)
{
    for (const ParamInfo& p : params())
        if (p.name == name) return &p;
    return nullptr;
}

const Limits& limits()
{
    // Values meet the fields of Limits by position alone: a field moved or added there needs the
    // same change here.
    static const Limits l{TEMPLATE_BUFFER_SIZE, IMAGE_BUFFER_SIZE, MODULE_SN_CHARS,   texts::FIRMWARE_MAX_BYTES,
                          ENROLL_IMAGE_SLOTS,   ENROLL_IMAGE_SLOT_SIZE, RAW_DISPLAY_WIDTH, RAW_DISPLAY_HEIGHT};
    return l;
}

bool clockFits(const ClockTime& t)
{
    return ops::ClockFits({t.year, t.month, t.day, t.hour, t.minute, t.second});
}

ProgressFigures progressFigures(const Progress& p, long long doneAtFirst, double seconds)
{
    FlowProgress f;
    f.strWhat = p.what;
    f.nDone = p.done;
    f.nWireDone = p.wireDone;
    f.nWireLeft = p.wireLeft;
    f.nBaud = p.baud;
    // The leading :: picks the global ProgressFigures; inside this namespace the plain name means
    // the API's own type, which the return line fills from it.
    const ::ProgressFigures e = EstimateProgress(f, doneAtFirst, seconds);
    return {e.nPercent, e.dRate, e.dSecondsLeft};
}

std::string formatRate(double bytesPerSecond) { return FormatRate(bytesPerSecond); }
std::string formatDuration(double seconds) { return FormatDuration(seconds); }

void requestStop() noexcept { RequestLinkStop(); }
bool stopRequested() noexcept { return LinkStopRequested(); }
void clearStopRequest() noexcept { ClearLinkStop(); }

void setMessageHandler(MessageCallback handler) { SetProtocolMessageBox(std::move(handler)); }

}  // namespace quorvane
