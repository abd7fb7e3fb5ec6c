// SPDX-License-Identifier: Apache-2.0
//
// The words Quorvane's own tools show for an outcome: a result code's text and
// the result lines the dialog and quorvane-cli both print, so a front end of
// yours reads as they do. Lines end in "\r\n", as in the dialog's result box.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "quorvane/Module.h"

namespace quorvane {

// The module's result codes (Error::code(), the module's refusals) and the
// host's own.
namespace result {
constexpr int Success = 0x00;
constexpr int CommFail = 2;  // the link: no answer, a bad packet, a port that would not open
constexpr int UsbOpenFail = 3;
constexpr int VerifyNg = 0x10;
constexpr int IdentifyNg = 0x11;
constexpr int TemplateEmpty = 0x12;
constexpr int TemplateExists = 0x13;
constexpr int AllEmpty = 0x14;
constexpr int NoEmptyId = 0x15;
constexpr int NoBrokenId = 0x16;
constexpr int InvalidTemplateData = 0x17;
constexpr int DuplicatedId = 0x18;
constexpr int BadQuality = 0x19;
constexpr int MergeFailed = 0x1A;
constexpr int NotAuthorized = 0x1B;
constexpr int MemoryError = 0x1C;
constexpr int InvalidTemplateNo = 0x1D;
constexpr int InvalidParameter = 0x22;
constexpr int InvalidGenCount = 0x25;
constexpr int InvalidBufferId = 0x26;
constexpr int InvalidMode = 0x27;
constexpr int FingerNotDetected = 0x28;
constexpr int FingerRolled = 0x30;
constexpr int PressOtherSide = 0x31;
constexpr int TemplateInfoLeak = 0x32;
// Refused by the host: the image does not fit the image buffers.
constexpr int ImageTooLarge = -1;
}  // namespace result

// Fixed lines, by what they say.
enum class Text {
    Success,               // "Result : Success"
    TestFailed,            // the connection test failed
    SlotUsed,              // an enrollment's slot holds a template
    SlotEmpty,             // a verification's slot holds none
    Canceled,              // an enrollment stopped
    EnrollWaitFailed,      // an enrollment's finger wait failed
    WaitCanceled,          // a finger wait stopped
    TemplateWaitCanceled,  // a PC-side template's finger wait stopped
    TemplateVerified,      // a live finger matched a PC-side template
    ImageUploaded,
    ImageSaved,
    TemplateSaved,
    ParamValueBad,         // a parameter value that is no number
    SnRead,                // ends in a line break: the serial number follows
    RtcSet,
    RtcGet,
    Adjusting,             // shown while the sensor adjusts
    Adjusted,
    FileEndedEarly,        // a file shorter than its size said
    LoadImageCaption,      // the caption of a raw image file's refusal
};
QUORVANE_API const char* text(Text which);

// A result code as the tools show it ("Result : Fail\r\n..."); 0 is success.
QUORVANE_API std::string resultText(int code);

// Outcomes, as the result box and quorvane-cli print them.
QUORVANE_API std::string countText(int count);
QUORVANE_API std::string emptyIdText(int slot);
QUORVANE_API std::string statusText(bool occupied);
QUORVANE_API std::string brokenText(const BrokenSlots& broken);
QUORVANE_API std::string enrolledListText(const std::vector<int>& slots);
QUORVANE_API std::string enrolledText(int slot);
// A store refused because the finger is already in duplicateSlot (Error::slot()).
QUORVANE_API std::string duplicateText(int duplicateSlot);
QUORVANE_API std::string matchText(int slot, int learn, std::chrono::milliseconds time);
// A comparison that ran and failed with code.
QUORVANE_API std::string noMatchText(int code, std::chrono::milliseconds time);
QUORVANE_API std::string fingerText(bool present);
QUORVANE_API std::string clockText(const ClockTime& time);  // YYYY-MM-DD HH:MM:SS
// The closing lines that name what a bulk run passed over, under head
// ("Not Saved", "Not Restored", "Not Verified"); "" when nothing was.
QUORVANE_API std::string skippedText(const std::string& head, const std::vector<Skipped>& skipped);
// A backup's or restore's result: the figures, where a run stopped early
// (slot, code), then where the templates went or came from.
QUORVANE_API std::string backupCountText(int saved, std::chrono::milliseconds time);
QUORVANE_API std::string totalTimeText(std::chrono::milliseconds time);
QUORVANE_API std::string stoppedAtText(int slot, int code);
QUORVANE_API std::string savedToText(int saved, const std::string& folder);
QUORVANE_API std::string restoredFromText(int stored, const std::string& folder);
// The key exchange failed: the fixed line, then separator and the reason when there is one.
QUORVANE_API std::string keyExchangeFailedText(const std::string& reason, const std::string& separator = "\n");
QUORVANE_API std::string serialNumberTooLongText();
// A slot number outside 1 .. capacity.
QUORVANE_API std::string userIdRangeText(int capacity);

// The serial number as the module will hold it, up to its first NUL. Throws
// Error (BadInput, serialNumberTooLongText()) for more than the module's 16
// bytes (limits().serialNumberBytes), however few characters they make.
QUORVANE_API std::string serialNumberBytes(const std::string& sn);
// Those bytes as text, a stray byte shown as U+FFFD.
QUORVANE_API std::string serialNumberText(const std::string& bytes);

// The host's local time now, as setClock takes it.
QUORVANE_API ClockTime localClock();

// The small text rules the tools' output is made with, for a front end that
// must read and write exactly as they do.
// printf into a string, whole however long.
#if defined(__GNUC__)
QUORVANE_API std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#else
QUORVANE_API std::string format(const char* fmt, ...);
#endif
QUORVANE_API std::string vformat(const char* fmt, va_list args);
// A JSON string (quotes included) of the text's bytes; bytes of 0x80 and
// above go out as they are, control characters as escapes.
QUORVANE_API std::string jsonQuote(const std::string& text);
// All of text is decimal digits (at most 12, no sign or space) of a value
// within [min, max]; true with *value set.
QUORVANE_API bool parseDecimal(const std::string& text, long long min, long long max, long long* value);
// What the dialog's value boxes take: 1 to 10 characters, all digits,
// at most 4294967295.
QUORVANE_API bool isDecimalText(const std::string& text);

}  // namespace quorvane
