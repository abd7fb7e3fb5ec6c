#include <cstdlib>

#include "module/ModulePlatform.h"
#include "scsi/Scsi.h"

namespace quorvane {

// Wine and older Windows have no unix sockets: the simulator listens on TCP.
bool IsVirtualDriveName(const std::string& strName) { return strName.rfind("tcp:", 0) == 0; }

void UseVirtualDrive(const std::string& strName) { _putenv_s(VIRTUAL_USB_ENV, strName.c_str()); }

}  // namespace quorvane
