// Module: backups of the template store in a folder with a checked manifest.
#include "module/ModuleImpl.h"

namespace quorvane {

BulkResult Module::backup(const std::string&, const ProgressCallback&)
{
    Throw(ErrorKind::File, 0, "backup is not available yet");
}

BulkResult Module::restore(const std::string&, const RestoreOptions&, const ProgressCallback&)
{
    Throw(ErrorKind::File, 0, "restore is not available yet");
}

std::vector<DiffEntry> Module::diff(const std::string&)
{
    Throw(ErrorKind::File, 0, "diff is not available yet");
}

}  // namespace quorvane
