// Result box and message texts that the dialog's flows and quorvane-cli both
// show, and the Module's errors carry: written here once, so they never drift apart.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>


#include "module/Limits.h"

// A slot or file a bulk flow passed over, and why.
struct FlowSkip {
    int nSlot = 0;        // backup: the slot not saved
    std::string strFile;  // restore: the file not restored (its name in the folder)
    std::string strReason;
};

namespace texts {

// printf into a string, whole: a path or a reason in it is never cut.
std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* pszFormat, va_list args);

// Host-side refusal of an image that does not fit the image buffers.
constexpr int FLOW_IMAGE_TOO_LARGE = -1;
// ResultText, plus the texts of the host's own refusals.
std::string FlowResultText(int nResult);

constexpr const char* SUCCESS_TEXT = "Result : Success";

// A user id outside 1 .. the module's capacity.
std::string UserIdRangeText(int nMax);

// Connecting.
constexpr const char* TEST_FAILED_TEXT = "Fail in communicating with the device !";
// What a failed connection test looks like and what to try: nBytes is what
// came back to it, nBaud the rate tried (0 over USB).
enum class TestFailure { Refused, UsbSilent, WrongBaud, NoAnswer };
TestFailure TestFailureOf(int nResult, unsigned nBaud, unsigned long long nBytes);
// The hints' forms; their arguments: Refused the result code; WrongBaud the
// port, the bytes, the rate and the port; NoAnswer the port and the rate.
constexpr const char* TEST_REFUSED_HINT = "The module answered but refused the test (result code %d): switch it off and on, then Connect.";
constexpr const char* TEST_USB_HINT = "The USB drive was found, but no module answered through it: plug it in again, then Connect.";
constexpr const char* TEST_WRONG_BAUD_HINT =
    "%s sent back %llu bytes that are no answer at %u baud: the module looks set to another baud rate (9600, "
    "19200, 38400, 57600, 115200, 230400, 460800 or 921600). Try the others, or find it with: quorvane-cli scan "
    "--port %s";
constexpr const char* TEST_NO_ANSWER_HINT =
    "Nothing came back on %s at %u baud: no module seems to be there, or it is off or silent. Check the port, the "
    "cable and the power; a module set to another baud rate stays silent too: quorvane-cli scan finds the port and "
    "rate it answers on.";
std::string TestFailedHintText(int nResult, const std::string& strPort, unsigned nBaud, unsigned long long nBytes);
// The key exchange failed: KEY_EXCHANGE_FAILED_TEXT, then pszSep and the
// reason when there is one.
std::string KeyExchangeFailedText(const std::string& strReason, const char* pszSep);

// Template store queries.
std::string CountText(int nCount);
std::string EmptyIdText(int nId);
std::string StatusText(bool bOccupied);
std::string BrokenText(int nCount, int nFirst);
std::string EnrolledListText(const std::vector<int>& ids);
// A store the module refused because the finger is already in nDupId.
std::string DuplicateText(int nDupId);
// The slot is not as an enrollment (used) or a verification (empty) needs it.
constexpr const char* SLOT_USED_TEXT = "Template is already exist";
constexpr const char* SLOT_EMPTY_TEXT = "Template is empty";

// The closing lines that name what a bulk run passed over, under pszHead.
std::string SkippedText(const char* pszHead, const std::vector<FlowSkip>& skipped);
// A bulk run's result box: the figures first, a line on where it stopped,
// the skipped, then where the templates went or came from.
std::string BackupCountText(int nSaved, int nMs);
std::string TotalTimeText(int nMs);
std::string StoppedAtText(int nSlot, int nResult);
std::string SavedToText(int nSaved, const std::string& strFolder);
std::string RestoredFromText(int nStored, const std::string& strFolder);

// Fingers and images.
std::string EnrolledText(int nSlot);
std::string MatchText(int nSlot, int nLearn, int nMs);
// A comparison that ran and failed.
std::string NoMatchText(int nResult, int nMs);
constexpr const char* CANCELED_TEXT = "Operation canceled";
// An enrollment's finger wait failed.
constexpr const char* ENROLL_WAIT_FAILED_TEXT = "Error Connection";
// A finger wait that Stop ended.
constexpr const char* WAIT_CANCELED_TEXT = "Operation Canceled";
std::string FingerText(bool bPresent);
// A PC-side template against a live finger.
constexpr const char* TEMPLATE_WAIT_CANCELED_TEXT = "Operation canceled!";
constexpr const char* TEMPLATE_VERIFIED_TEXT = "Result : Verify Success";
constexpr const char* IMAGE_UPLOADED_TEXT = "Uploading finger image is success.";
constexpr const char* IMAGE_SAVED_TEXT = "Save Success";
// strWhy may be empty.
std::string ImageSaveFailedText(const std::string& strWhy);
// Opening an image file: a BMP, then a raw file (whose message boxes carry the caption).
constexpr const char* IMAGE_LOAD_FAILED_TEXT = "Load Fail!!!";
constexpr const char* LOAD_IMAGE_CAPTION = "Load Image";
constexpr const char* RAW_OPEN_FAILED_TEXT = "Can't open image file. Please reopen it.";
constexpr const char* RAW_SIZE_BAD_TEXT = "Image size is not correct. Reset the image size.";

// Template files.
constexpr const char* TEMPLATE_SAVED_TEXT = "Success!";
std::string TemplateOpenFailedText(const std::string& strWhy);
std::string TemplateTooLargeText();
constexpr const char* TEMPLATE_FILE_EMPTY_TEXT = "Template file is empty!";
std::string TemplateCreateFailedText(const std::string& strWhy);
std::string TemplateWriteFailedText(const std::string& strWhy);

// Settings and maintenance.
constexpr const char* PARAM_VALUE_BAD_TEXT = "Please input correct value!";
std::string SnTooLongText();
constexpr const char* SN_READ_TEXT = "Result : Success\r\n";
constexpr const char* RTC_SET_TEXT = "Set RTC Success";
constexpr const char* RTC_GET_TEXT = "Get RTC Success";
// A date or time the module's clock cannot hold.
constexpr const char* CLOCK_INVALID_TEXT = "Invalid date or time";
// The clock as the report and the CLI give it.
std::string RtcText(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond);
constexpr const char* ADJUSTING_TEXT = "Please screen off sensor.\r\nAdjusting sensor...";
constexpr const char* ADJUSTED_TEXT = "Adjust OK!";
// No module holds a firmware anywhere near this; a larger file is the wrong
// file, and refusing it keeps it out of memory.
constexpr long long FIRMWARE_MAX_BYTES = 16LL * 1024 * 1024;
constexpr const char* FIRMWARE_MAX_TEXT = "16 MiB";
std::string FirmwareOpenFailedText(const std::string& strWhy);
std::string FirmwareTooLargeText(unsigned long long nSize);
constexpr const char* FILE_ENDED_EARLY_TEXT = "the file ended before its size";

}  // namespace texts
