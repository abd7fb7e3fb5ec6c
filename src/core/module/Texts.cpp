/*
 * Turns counts, slots, result codes and reasons into the strings shown to the user. Formatted text
 * goes through Format, which hands its arguments to VFormat, where the string is measured and then
 * written. Result codes go through FlowResultText, which handles the host's own code and leaves
 * the rest to ResultText. Several pieces begin with a line break, so that a caller can append them
 * to the text before. The functions keep no state and can be called in any order.
 */
#include "module/Texts.h"

#include <cstdarg>
#include <cstdio>

#include "protocol/ResultText.h"

#include "protocol/Envelope.h"
#include "protocol/Protocol.h"

namespace texts {

// Runs vsnprintf twice, once without a buffer to learn the length and once into a string of that
// size. "%d" with 1234 measures n = 4, makes four characters and then writes them. An empty result
// and a formatting error (n below zero) both give an empty string.
std::string VFormat(const char* pszFormat, va_list args)
{
    va_list copy;
    // The measuring pass uses up the list it reads, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminating zero, which lands on the one std::string keeps behind
    // its last character. Without it the last character would be cut.
    if (n > 0) std::vsnprintf(&s[0], s.size() + 1, pszFormat, args);
    return s;
}

std::string Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::string s = VFormat(pszFormat, args);
    va_end(args);
    return s;
}

std::string UserIdRangeText(int nMax) { return Format("Please input correct user id(%d~%d)", 1, nMax); }

std::string FlowResultText(int nResult)
{
    // Result words read from a packet are unsigned 16-bit values, so this negative host code
    // cannot collide with one.
    if (nResult == FLOW_IMAGE_TOO_LARGE) return "Result : Fail\r\nImage is too large";
    return ResultText(nResult);
}


std::string KeyExchangeFailedText(const std::string& strReason, const char* pszSep)
{
    std::string strText = KEY_EXCHANGE_FAILED_TEXT;
    if (!strReason.empty()) strText += pszSep + strReason;
    return strText;
}

// The order of the tests matters. A code other than RES_COMM_FAIL means the module answered,
// whatever the link. After that, no baud rate means USB, and on a serial port the byte count
// decides: 37 bytes at 115200 baud give WrongBaud, 0 bytes give NoAnswer. Success would come out
// as Refused too, so call this for a failed test only.
TestFailure TestFailureOf(int nResult, unsigned nBaud, unsigned long long nBytes)
{
    if (nResult != RES_COMM_FAIL) return TestFailure::Refused;
    if (!nBaud) return TestFailure::UsbSilent;
    return nBytes ? TestFailure::WrongBaud : TestFailure::NoAnswer;
}

std::string TestFailedHintText(int nResult, const std::string& strPort, unsigned nBaud, unsigned long long nBytes)
{
    switch (TestFailureOf(nResult, nBaud, nBytes)) {
    case TestFailure::Refused: return Format(TEST_REFUSED_HINT, nResult);
    case TestFailure::UsbSilent: return TEST_USB_HINT;
    // The port is passed twice because the hint ends in a command line that names it. Order and
    // types must match the placeholders in the hint.
    case TestFailure::WrongBaud: return Format(TEST_WRONG_BAUD_HINT, strPort.c_str(), nBytes, nBaud, strPort.c_str());
    case TestFailure::NoAnswer: break;
    }
    return Format(TEST_NO_ANSWER_HINT, strPort.c_str(), nBaud);
}

std::string CountText(int nCount) { return Format("Result : Success\r\nEnroll Count = %d", nCount); }

std::string EmptyIdText(int nId) { return Format("Result : Success\r\nEmpty ID = %d", nId); }

std::string StatusText(bool bOccupied)
{
    return bOccupied ? "Result : Success\r\nStatus : Not Empty" : "Result : Success\r\nStatus : Empty";
}

std::string BrokenText(int nCount, int nFirst)
{
    return Format("Result : Success\r\nBroken FP Count : %d\r\nFirst Broken FP No : %d", nCount, nFirst);
}

std::string EnrolledListText(const std::vector<int>& ids)
{
    // The size is cast because %d reads an int. An empty list still gives the count 0 and the bare
    // ID line.
    std::string s = Format("Result : Success\r\nEnroll Count = %d\r\nID = \r\n", static_cast<int>(ids.size()));
    for (int nId : ids) s += Format("%d\r\n", nId);
    return s;
}

std::string DuplicateText(int nDupId)
{
    return Format("Result : Fail\r\nDuplication ID = %u", static_cast<unsigned>(nDupId));
}

std::string EnrolledText(int nSlot) { return Format("Result : Success\r\nTemplate No : %d", nSlot); }

std::string MatchText(int nSlot, int nLearn, int nMs)
{
    return Format("Result : Success\r\nTemplate No : %d, Learn Result : %d\r\nMatch Time : %dms", nSlot, nLearn, nMs);
}

std::string NoMatchText(int nResult, int nMs) { return FlowResultText(nResult) + Format("\r\nMatch Time : %dms", nMs); }


std::string FingerText(bool bPresent)
{
    return bPresent ? "Result : Success\r\nFinger is detected" : "Result : Success\r\nFinger is not detected";
}

std::string ImageSaveFailedText(const std::string& strWhy)
{
    return strWhy.empty() ? std::string("Save Fail!!!") : "Save Fail!!!\n" + strWhy;
}


std::string TemplateOpenFailedText(const std::string& strWhy) { return "Error opening template file!\n" + strWhy; }
std::string TemplateTooLargeText()
{
    return Format("Template file is too large! (at most %d bytes)", TEMPLATE_BUFFER_SIZE);
}
std::string TemplateCreateFailedText(const std::string& strWhy) { return "Error creating template file!\n" + strWhy; }
std::string TemplateWriteFailedText(const std::string& strWhy) { return "Error writing template file!\n" + strWhy; }

std::string RtcText(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond)
{
    // Zero padding keeps the width fixed: 2024, 3, 7, 9, 5, 0 gives 2024-03-07 09:05:00. The
    // values are printed unchecked.
    return Format("%04d-%02d-%02d %02d:%02d:%02d", nYear, nMonth, nDay, nHour, nMinute, nSecond);
}

std::string SnTooLongText() { return Format("Please input SN less than %d letters!", MODULE_SN_CHARS); }

std::string FirmwareOpenFailedText(const std::string& strWhy) { return "Error opening firmware file!\n" + strWhy; }

std::string FirmwareTooLargeText(unsigned long long nSize)
{
    // The limit is a ready text, so FIRMWARE_MAX_TEXT has to be changed together with
    // FIRMWARE_MAX_BYTES.
    return Format("Firmware file is too large! (%llu bytes; a firmware file holds at most %s)", nSize,
                  FIRMWARE_MAX_TEXT);
}

std::string SkippedText(const char* pszHead, const std::vector<FlowSkip>& skipped)
{
    // Nothing skipped gives an empty string, so a caller can append the result without testing the
    // list.
    if (skipped.empty()) return {};
    std::string s = Format("\r\n%s : %d", pszHead, static_cast<int>(skipped.size()));
    for (const FlowSkip& k : skipped) {
        // An entry without a file name is known by its slot alone. With a name, the slot is added
        // only when it is not 0, as 0 stands for no slot.
        if (k.strFile.empty()) s += Format("\r\n  %d : %s", k.nSlot, k.strReason.c_str());
        else if (k.nSlot) s += Format("\r\n  %s (slot %d) : %s", k.strFile.c_str(), k.nSlot, k.strReason.c_str());
        else s += Format("\r\n  %s : %s", k.strFile.c_str(), k.strReason.c_str());
    }
    return s;
}

std::string BackupCountText(int nSaved, int nMs)
{
    return Format("Uploaded Template Count : %d\r\nTotal Time : %dms", nSaved, nMs);
}

std::string TotalTimeText(int nMs) { return Format("Total Time : %dms", nMs); }

std::string StoppedAtText(int nSlot, int nResult)
{
    return Format("\r\nStopped at template %d\r\n", nSlot) + FlowResultText(nResult);
}

std::string SavedToText(int nSaved, const std::string& strFolder)
{
    return Format("\r\nSaved %d templates to ", nSaved) + strFolder;
}

std::string RestoredFromText(int nStored, const std::string& strFolder)
{
    return Format("\r\nRestored %d templates from ", nStored) + strFolder;
}

}  // namespace texts
