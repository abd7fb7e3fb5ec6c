// The texts this tool adds to the dialog's own, in both of its languages.
#pragma once

#include <string>

#include "flows/DualText.h"
#include "module/Texts.h"

namespace flows {

// Under "Fail in communicating with the device !": which cause it looks like.
std::string TestFailedHint(int nLanguage, int nResult, const std::string& strPort, unsigned nBaud,
                           unsigned long long nBytes);

// The line after the result box's text once the link is given up.
enum class LinkLoss { PortGone, Silent };
std::string LinkLostText(int nLanguage, LinkLoss loss, const std::string& strWhere);
// What a Connect reached. strPort empty over USB.
std::string ConnectedText(int nLanguage, const std::string& strPort, unsigned nBaud, int nDeviceId, bool bSecure);

extern const DualText DELETE_ALL_QUESTION;  // %d: the templates on the module
extern const DualText DELETE_ALL_CAPTION;
extern const DualText TEMPLATE_SIZE_MISMATCH;  // %d: the file's bytes, the module's
extern const DualText USB_DRIVE_NAME;
extern const DualText CLOCK_INVALID;
extern const DualText SECURE_COMM_CAPTION;

// The key exchange failed: its line, then the reason (in the exchange's words).
std::string KeyExchangeFailed(int nLanguage, const std::string& strReason);
// FlowResultText, with the host's own refusals in the dialog's language.
std::string ResultIn(int nLanguage, int nResult);
// A template file's refusal as the Module API words it, with the refusals
// this tool adds in the dialog's language; the original's own as they are.
std::string TemplateFileErrorIn(int nLanguage, const std::string& strText);
// A port's or a drive's refusal as the link words it: its first line is the
// original's and stays; the hint lines after it that this tool adds come in
// the dialog's language. The system's own reasons stay as the system gives them.
std::string LinkRefusalIn(int nLanguage, const std::string& strText);
// The same for a firmware file of nSize bytes.
std::string FirmwareFileErrorIn(int nLanguage, const std::string& strText, unsigned long long nSize);
// "Save Fail!!!" with why, when known.
std::string ImageSaveFailed(int nLanguage, const std::string& strWhy);

}  // namespace flows
