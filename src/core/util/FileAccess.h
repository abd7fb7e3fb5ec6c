// Reading and writing the operator's files: templates, images, firmware,
// backups, keys. Every layer above uses these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace files {

enum class FileStatus { Ok, OpenFailed, TooLarge, ReadFailed, WriteFailed };

// Who may read a file the tools write. Templates, images and manifests are
// biometric data: owner only (0600; on Windows owner, SYSTEM and
// Administrators, as the host key).
enum class FileAccess { Shared, Private };

// Why the last file call of this thread failed, in the system's words
// ("No space left on device"), or "not a regular file (a FIFO)". errno is
// set too (0 for a file that opened but is no regular file).
const std::string& LastFileError();
void SetFileError(const std::string& strWhy);

// A file of the operator's, open for reading. Opening never waits (a FIFO
// with no writer would hang the flow) and refuses anything but a regular file.
class CReadFile {
public:
    CReadFile() = default;
    ~CReadFile() { Close(); }
    CReadFile(const CReadFile&) = delete;
    CReadFile& operator=(const CReadFile&) = delete;

    // false with the reason in LastFileError(). bNoFollow refuses a symbolic link.
    bool Open(const std::string& strPath, bool bNoFollow = false);
    void Close();
    uint64_t Size() const { return m_nSize; }
    // Bytes read at nOffset: fewer than nLen only at the end of the file or on
    // an error.
    size_t ReadAt(uint64_t nOffset, void* pDest, size_t nLen);

private:
    intptr_t m_nHandle = -1;
    uint64_t m_nSize = 0;
};

// Reads a whole file of at most nCapacity bytes. bRegularOnly refuses
// symbolic links and anything that is not a plain file.
FileStatus ReadWholeFile(const std::string& strPath, uint8_t* pbyDest, size_t nCapacity,
                         size_t* pnRead, bool bRegularOnly);
// Writes a file whole or not at all: the bytes go to a side file in the same
// folder, are flushed to the disk and then renamed over the name, so a failed
// write leaves the old file as it was. bInFolder replaces whatever sits at the
// name (a link is replaced, never followed); otherwise only a regular file of
// the user's is replaced, and a link, a FIFO, a device or another user's file
// at the name is refused (OpenFailed, errno EPERM) and left as it was. On
// failure the reason is in LastFileError() and errno.
// FileFlush::Later leaves the flush to one FlushFolder call once a whole
// batch is written (a flush per file would double a bulk backup's time).
enum class FileFlush { Now, Later };
FileStatus WriteWholeFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen,
                          bool bInFolder, FileAccess access = FileAccess::Shared,
                          FileFlush flush = FileFlush::Now);
// A secret (a key, a shared secret) in a private file, written whole and
// flushed, never through a link at the name. FileReplace::Always replaces
// only a regular file of the user's, refused otherwise as above;
// FileReplace::Never leaves whatever is at the name alone: OpenFailed with
// errno EEXIST. On a failure the side file is overwritten with zeros before
// it goes.
enum class FileReplace { Always, Never };
FileStatus WriteSecretFile(const std::string& strPath, const uint8_t* pbyData, size_t nLen, FileReplace replace);
// Whether WriteWholeFile (bInFolder false) could write strPath now, found
// out as it writes: the name is judged the same way, and a side file is made
// in the folder and removed again; nothing appears at the name. false with
// the reason in LastFileError().
bool CanWriteFile(const std::string& strPath);
// Brings every file written into a folder, and the folder's names, to the
// disk; false with the reason in LastFileError().
bool FlushFolder(const std::string& strFolder);
// A plain file (or, with bFolder, a folder) of this user's at strPath, the
// path itself and not what a link there leads to.
bool IsOwnPlainEntry(const std::string& strPath, bool bFolder);

}  // namespace files
