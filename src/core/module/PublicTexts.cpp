// The tools' words for the public API: every text is the one the dialog and
// quorvane-cli print, taken from where they keep it.
#include "quorvane/Texts.h"

#include <ctime>

#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "protocol/Protocol.h"
#include "util/Calendar.h"
#include "util/Json.h"
#include "util/ParseInt.h"

namespace quorvane {

static_assert(result::Success == RES_SUCCESS && result::CommFail == RES_COMM_FAIL &&
                  result::UsbOpenFail == RES_USB_OPEN_FAIL && result::VerifyNg == RES_VERIFY_NG &&
                  result::IdentifyNg == RES_IDENTIFY_NG && result::TemplateEmpty == RES_TEMPLATE_EMPTY &&
                  result::TemplateExists == RES_TEMPLATE_EXISTS && result::AllEmpty == RES_ALL_EMPTY &&
                  result::NoEmptyId == RES_NO_EMPTY_ID && result::NoBrokenId == RES_NO_BROKEN_ID &&
                  result::InvalidTemplateData == RES_INVALID_TEMPLATE_DATA &&
                  result::DuplicatedId == RES_DUPLICATED_ID && result::BadQuality == RES_BAD_QUALITY &&
                  result::MergeFailed == RES_MERGE_FAILED && result::NotAuthorized == RES_NOT_AUTHORIZED &&
                  result::MemoryError == RES_MEMORY_ERROR && result::InvalidTemplateNo == RES_INVALID_TEMPLATE_NO &&
                  result::InvalidParameter == RES_INVALID_PARAMETER &&
                  result::InvalidGenCount == RES_INVALID_GEN_COUNT &&
                  result::InvalidBufferId == RES_INVALID_BUFFER_ID && result::InvalidMode == RES_INVALID_MODE &&
                  result::FingerNotDetected == RES_FINGER_NOT_DETECTED &&
                  result::FingerRolled == RES_FINGER_ROLLED && result::PressOtherSide == RES_PRESS_OTHER_SIDE &&
                  result::TemplateInfoLeak == RES_TEMPLATE_INFO_LEAK &&
                  result::ImageTooLarge == texts::FLOW_IMAGE_TOO_LARGE,
              "the public result codes are the module's");

const char* text(Text which)
{
    switch (which) {
    case Text::Success: return texts::SUCCESS_TEXT;
    case Text::TestFailed: return texts::TEST_FAILED_TEXT;
    case Text::SlotUsed: return texts::SLOT_USED_TEXT;
    case Text::SlotEmpty: return texts::SLOT_EMPTY_TEXT;
    case Text::Canceled: return texts::CANCELED_TEXT;
    case Text::EnrollWaitFailed: return texts::ENROLL_WAIT_FAILED_TEXT;
    case Text::WaitCanceled: return texts::WAIT_CANCELED_TEXT;
    case Text::TemplateWaitCanceled: return texts::TEMPLATE_WAIT_CANCELED_TEXT;
    case Text::TemplateVerified: return texts::TEMPLATE_VERIFIED_TEXT;
    case Text::ImageUploaded: return texts::IMAGE_UPLOADED_TEXT;
    case Text::ImageSaved: return texts::IMAGE_SAVED_TEXT;
    case Text::TemplateSaved: return texts::TEMPLATE_SAVED_TEXT;
    case Text::ParamValueBad: return texts::PARAM_VALUE_BAD_TEXT;
    case Text::SnRead: return texts::SN_READ_TEXT;
    case Text::RtcSet: return texts::RTC_SET_TEXT;
    case Text::RtcGet: return texts::RTC_GET_TEXT;
    case Text::Adjusting: return texts::ADJUSTING_TEXT;
    case Text::Adjusted: return texts::ADJUSTED_TEXT;
    case Text::FileEndedEarly: return texts::FILE_ENDED_EARLY_TEXT;
    case Text::LoadImageCaption: return texts::LOAD_IMAGE_CAPTION;
    }
    return "";
}

std::string resultText(int code) { return texts::FlowResultText(code); }
std::string countText(int count) { return texts::CountText(count); }
std::string emptyIdText(int slot) { return texts::EmptyIdText(slot); }
std::string statusText(bool occupied) { return texts::StatusText(occupied); }
std::string brokenText(const BrokenSlots& broken) { return texts::BrokenText(broken.count, broken.first); }
std::string enrolledListText(const std::vector<int>& slots) { return texts::EnrolledListText(slots); }
std::string enrolledText(int slot) { return texts::EnrolledText(slot); }
std::string duplicateText(int duplicateSlot) { return texts::DuplicateText(duplicateSlot); }

std::string matchText(int slot, int learn, std::chrono::milliseconds time)
{
    return texts::MatchText(slot, learn, static_cast<int>(time.count()));
}

std::string noMatchText(int code, std::chrono::milliseconds time)
{
    return texts::NoMatchText(code, static_cast<int>(time.count()));
}

std::string fingerText(bool present) { return texts::FingerText(present); }

std::string clockText(const ClockTime& t)
{
    return texts::RtcText(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string skippedText(const std::string& head, const std::vector<Skipped>& skipped)
{
    std::vector<FlowSkip> list;
    for (const Skipped& k : skipped) list.push_back({k.slot, k.file, k.reason});
    return texts::SkippedText(head.c_str(), list);
}

std::string backupCountText(int saved, std::chrono::milliseconds time)
{
    return texts::BackupCountText(saved, static_cast<int>(time.count()));
}

std::string totalTimeText(std::chrono::milliseconds time) { return texts::TotalTimeText(static_cast<int>(time.count())); }
std::string stoppedAtText(int slot, int code) { return texts::StoppedAtText(slot, code); }
std::string savedToText(int saved, const std::string& folder) { return texts::SavedToText(saved, folder); }
std::string restoredFromText(int stored, const std::string& folder) { return texts::RestoredFromText(stored, folder); }

std::string keyExchangeFailedText(const std::string& reason, const std::string& separator)
{
    return texts::KeyExchangeFailedText(reason, separator.c_str());
}

std::string serialNumberTooLongText() { return texts::SnTooLongText(); }
std::string userIdRangeText(int capacity) { return texts::UserIdRangeText(capacity); }

std::string serialNumberBytes(const std::string& sn)
{
    if (!ops::SerialNumberFits(sn)) throw Error(ErrorKind::BadInput, 0, texts::SnTooLongText());
    uint8_t abySN[MODULE_SN_CHARS + 1];
    ops::EncodeModuleSN(sn, abySN);
    return reinterpret_cast<const char*>(abySN);
}

std::string serialNumberText(const std::string& bytes)
{
    return ops::DecodeModuleSN(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

ClockTime localClock()
{
    std::tm t;
    LocalTime(std::time(nullptr), &t);
    ClockTime c;
    c.year = t.tm_year + 1900;
    c.month = t.tm_mon + 1;
    c.day = t.tm_mday;
    c.hour = t.tm_hour;
    c.minute = t.tm_min;
    c.second = t.tm_sec;
    return c;
}

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string s = texts::VFormat(fmt, args);
    va_end(args);
    return s;
}

std::string vformat(const char* fmt, va_list args) { return texts::VFormat(fmt, args); }

std::string jsonQuote(const std::string& text) { return JsonQuote(text); }

bool parseDecimal(const std::string& text, long long min, long long max, long long* value)
{
    return ParseInt(text, min, max, value);
}

bool isDecimalText(const std::string& text)
{
    long long n = 0;
    return ParseDecimalText(text, &n);
}

}  // namespace quorvane
