// Pieces shared by the flow sources only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flows {

std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Host-side refusal of an image that does not fit the image buffers.
constexpr int FLOW_IMAGE_TOO_LARGE = -1;
// ResultText, plus the texts of the host's own refusals.
std::string FlowResultText(int nResult);

enum class FileStatus { Ok, OpenFailed, TooLarge, ReadFailed, WriteFailed };

// Who may read a file the tools write. Templates, images and manifests are
// biometric data: owner only (0600; on Windows owner, SYSTEM and
// Administrators, as the host key).
enum class FileAccess { Shared, Private };

// Reads a whole file of at most nCapacity bytes. bRegularOnly refuses
// symbolic links and anything that is not a plain file.
FileStatus ReadWholeFile(const std::string& strPath, uint8_t* pbyDest, size_t nCapacity,
                         size_t* pnRead, bool bRegularOnly);
// Creates (or truncates) a file and writes all bytes; a file that could not
// be written whole is removed. bInFolder writes beside the name and renames,
// never following a link that already sits at the name.
FileStatus WriteWholeFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen,
                          bool bInFolder, FileAccess access = FileAccess::Shared);

// A BMP file as a grey image; false when the reader refuses it.
bool ReadBmpFile(const std::string& strPath, std::vector<uint8_t>& pixels, int* pnWidth, int* pnHeight);

}  // namespace flows
