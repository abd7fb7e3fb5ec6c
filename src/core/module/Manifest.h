// manifest.json of a backup folder: what was backed up, from which module,
// and a SHA-256 of every file, so a restore can prove what it stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* MANIFEST_NAME = "manifest.json";

struct ManifestEntry {
    int nSlot = 0;
    std::string strFile;  // a name inside the folder
    long long nSize = 0;
    std::string strSha256;
};

struct Manifest {
    std::string strTool;
    std::string strDate;  // local time, YYYY-MM-DDTHH:MM:SS
    std::string strSerial;
    int nCapacity = 0;
    int nTemplateSize = 0;  // 0 when nothing was saved
    std::vector<ManifestEntry> entries;
};

// A manifest larger than this is refused unread; a full store's is far smaller.
constexpr size_t MANIFEST_MAX_BYTES = 2u << 20;

// The SHA-256 of some bytes as lower-case hex.
std::string Sha256Hex(const uint8_t* pby, size_t n);
// The SHA-256 and size of a file; false with the reason when it cannot be read.
bool HashFile(const std::string& strPath, std::string& strSha256, long long& nSize, std::string& strError);

// Writes DIR/manifest.json whole (a side file renamed over it), owner only.
bool WriteManifest(const std::string& strFolder, const Manifest& m, std::string& strError);

// Reads DIR/manifest.json. False with a reason for a manifest that is there
// but unusable; true with *pbFound false when there is none.
bool ReadManifest(const std::string& strFolder, Manifest& m, bool* pbFound, std::string& strError);
