// The files of a backup folder: NNNN.fpt by slot, found case aside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ops {

// strPath with ".fpt" added unless it names one already.
std::string TemplateFileName(const std::string& strPath);
// strFolder/NNNN.fpt; "" for a slot that cannot be a four-digit name.
std::string BulkFileName(const std::string& strFolder, int nSlot);
// A plain name (no folder) ending in .fpt, case aside.
bool IsTemplateFileName(const std::string& strName);
// The template files directly in strFolder, by name case aside, as paths.
std::vector<std::string> ListTemplateFiles(const std::string& strFolder);
// One template file of a restore folder, read whole into bytes; "" or why it
// cannot be a template. A link is followed only to a file inside the folder,
// and the file read is the one the link was judged by.
std::string ReadTemplateFile(const std::string& strFolder, const std::string& strPath, std::vector<uint8_t>& bytes);

}  // namespace ops
