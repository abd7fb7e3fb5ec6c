/*
 * Takes a name for a virtual drive if it starts with "tcp:" or is an existing socket.
 */
#include <sys/stat.h>

#include "module/ModulePlatform.h"

namespace quorvane {

bool IsVirtualDriveName(const std::string& strName)
{
    struct stat st {};
    return strName.rfind("tcp:", 0) == 0 || (::stat(strName.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
}

}  // namespace quorvane
