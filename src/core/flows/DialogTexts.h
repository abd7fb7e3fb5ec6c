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
extern const DualText TEMPLATE_SIZE_MISMATCH;  // %d: the file's bytes, the module's
extern const DualText USB_DRIVE_NAME;

}  // namespace flows
