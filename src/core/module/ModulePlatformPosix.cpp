#include <sys/stat.h>

#include <cstdlib>

#include "module/ModulePlatform.h"
#include "scsi/Scsi.h"

namespace quorvane {

bool IsVirtualDriveName(const std::string& strName)
{
    struct stat st {};
    return strName.rfind("tcp:", 0) == 0 || (::stat(strName.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
}

void UseVirtualDrive(const std::string& strName) { ::setenv(VIRTUAL_USB_ENV, strName.c_str(), 1); }

}  // namespace quorvane
