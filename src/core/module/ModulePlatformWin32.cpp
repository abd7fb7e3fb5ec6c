#include "module/ModulePlatform.h"

namespace quorvane {

// Wine and older Windows have no unix sockets: the simulator listens on TCP.
bool IsVirtualDriveName(const std::string& strName) { return strName.rfind("tcp:", 0) == 0; }

}  // namespace quorvane
