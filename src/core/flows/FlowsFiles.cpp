// Files of the flows: whole-file reads and writes that report every failure,
// template file names, and the template files of a folder.
#include <cstdio>
#include <strings.h>

#include "flows/Flows.h"
#include "flows/FlowsInternal.h"

namespace {

thread_local std::string t_strFileError;

}  // namespace

const std::string& flows::LastFileError() { return t_strFileError; }

void flows::SetFileError(const std::string& strWhy) { t_strFileError = strWhy; }

std::string CFlows::TemplateFileName(const std::string& strPath)
{
    if (strPath.find(".fpt") != std::string::npos) return strPath;
    return strPath + ".fpt";
}

std::string CFlows::BulkFileName(const std::string& strFolder, int nSlot)
{
    // Only the slot number comes from the module; four digits keep the name
    // a plain file name inside the folder.
    if (nSlot < 0 || nSlot > 9999) return {};
    char sz[16];
    std::snprintf(sz, sizeof sz, "/%04d.fpt", nSlot);
    return strFolder + sz;
}

bool CFlows::IsTemplateFileName(const std::string& strName)
{
    return strName.size() >= 4 && strName.find('/') == std::string::npos &&
           strcasecmp(strName.c_str() + strName.size() - 4, ".fpt") == 0;
}
