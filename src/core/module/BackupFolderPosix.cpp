/*
 * Reads one file of a backup folder into memory and lists the template names there, on POSIX
 * systems. A read opens the folder first and looks the name up from that descriptor without
 * following a link; only when this ends in ELOOP is the link turned into a path below the folder
 * and walked component by component. Type and size are then judged on the open descriptor, before
 * a byte is read. Failures come back as text, an empty string meaning success. Listing goes by
 * name alone, so a listed entry may still be refused when it is read.
 */
#include "module/BackupFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "module/Limits.h"

namespace ops {

namespace {

constexpr const char* OUTSIDE = "a link that leads outside the folder";
constexpr const char* THROUGH_LINK = "a link that leads through another link";

// Owns one descriptor and closes it on every way out; -1 is none. Copying is off because two
// owners would close the same number twice, the second time perhaps a descriptor opened since.
struct Fd {
    int n = -1;
    explicit Fd(int nFd = -1) : n(nFd) {}
    ~Fd()
    {
        if (n >= 0) ::close(n);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset(int nFd)
    {
        if (n >= 0) ::close(n);
        n = nFd;
    }
};

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the S_ISREG test refuses it
// afterwards.
constexpr int OPEN_FILE = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A link component: ELOOP, or ENOTDIR where O_DIRECTORY met the link first.
bool IsLinkAt(int nDir, const std::string& strName)
{
    struct stat st {};
    return ::fstatat(nDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Where the link strName in the folder leads, as a path relative to the
// folder; "" with the reason when that is not inside it.
std::string LinkInside(int nDir, const std::string& strRoot, const std::string& strName, std::string& strWhy)
{
    char sz[PATH_MAX];
    // readlinkat adds no terminating zero, so the target is built from the count n.
    const ssize_t n = ::readlinkat(nDir, strName.c_str(), sz, sizeof sz - 1);
    if (n <= 0) {
        strWhy = std::strerror(n < 0 ? errno : ENOENT);
        return {};
    }
    const std::string strTarget(sz, static_cast<size_t>(n));
    // The folder's real path with its separator: "lib/" is no prefix of "lib-other/".
    const std::string strPrefix = strRoot == "/" ? strRoot : strRoot + "/";
    auto inside = [&](const std::string& strPath) {
        return strPath.size() > strPrefix.size() && strPath.compare(0, strPrefix.size(), strPrefix) == 0;
    };
    // Normalized by text, without asking the disk. With root /b, the target ../b/x.fpt becomes
    // /b/x.fpt and is inside, while ../c/x.fpt becomes /c/x.fpt and is not.
    std::string strPath =
        std::filesystem::path(strTarget[0] == '/' ? strTarget : strRoot + "/" + strTarget).lexically_normal().string();
    if (!inside(strPath)) {
        // Written through a link to the folder: judged by where its folder really is.
        const std::string strParent = std::filesystem::path(strPath).parent_path().string();
        char szReal[PATH_MAX];
        // Only the parent is resolved. The last name is kept as written, so if it is a link itself
        // OpenBelow still meets and refuses it.
        if (::realpath(strParent.c_str(), szReal))
            strPath = std::string(szReal) + "/" + std::filesystem::path(strPath).filename().string();
    }
    if (!inside(strPath)) {
        struct stat st {};
        // A target that cannot be reached gives its own reason, such as a missing file, rather
        // than being called outside.
        strWhy = ::stat(strPath.c_str(), &st) != 0 ? std::strerror(errno) : OUTSIDE;
        return {};
    }
    return strPath.substr(strPrefix.size());
}

// Opens strRel below the folder one component at a time, none a link.
int OpenBelow(int nDir, const std::string& strRel, std::string& strWhy)
{
    // A duplicate, because cur closes what it holds at each step down and the caller still needs
    // nDir.
    Fd cur(::dup(nDir));
    size_t nStart = 0;
    for (;;) {
        const size_t nEnd = strRel.find('/', nStart);
        const std::string strPart = strRel.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        // For sub/x.fpt the parts are sub, opened as a directory, then x.fpt, opened with
        // OPEN_FILE. A trailing slash leaves an empty last part and is refused here.
        if (strPart.empty() || strPart == "." || strPart == "..") {
            strWhy = OUTSIDE;
            return -1;
        }
        const bool bLast = nEnd == std::string::npos;
        const int nFd = ::openat(cur.n, strPart.c_str(), bLast ? OPEN_FILE : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (nFd < 0) {
            // Saved first: the fstatat in IsLinkAt may overwrite errno.
            const int nError = errno;
            strWhy = nError == ELOOP || IsLinkAt(cur.n, strPart) ? THROUGH_LINK : std::strerror(nError);
            return -1;
        }
        if (bLast) return nFd;
        cur.Reset(nFd);
        nStart = nEnd + 1;
    }
}

}  // namespace

std::string ReadTemplateFile(const std::string& strFolder, const std::string& strName, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    Fd dir(::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.n < 0) return std::strerror(errno);
    if (strName.empty() || strName.find('/') != std::string::npos || strName == "." || strName == "..")
        return OUTSIDE;
    Fd file(::openat(dir.n, strName.c_str(), OPEN_FILE));
    if (file.n < 0) {
        const int nError = errno;
        if (nError != ELOOP) return std::strerror(nError);
        char szRoot[PATH_MAX];
        if (!::realpath(strFolder.c_str(), szRoot)) return std::strerror(errno);
        std::string strWhy;
        const std::string strRel = LinkInside(dir.n, szRoot, strName, strWhy);
        if (strRel.empty()) return strWhy;
        file.Reset(OpenBelow(dir.n, strRel, strWhy));
        if (file.n < 0) return strWhy;
    }
    struct stat st {};
    if (::fstat(file.n, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // Tested before the buffer is sized: 2048 bytes pass, 2049 do not.
    if (st.st_size > TEMPLATE_BUFFER_SIZE)
        return "too large (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes, at most " +
               std::to_string(TEMPLATE_BUFFER_SIZE) + ")";
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t nDone = 0;
    // A short read goes on from nDone. An end of file before the size fstat gave means the file
    // shrank, and nothing partial is handed back. An empty file skips the loop and succeeds with
    // no bytes.
    while (nDone < bytes.size()) {
        const ssize_t n = ::read(file.n, bytes.data() + nDone, bytes.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bytes.clear();
            return "cannot be read whole";
        }
        nDone += static_cast<size_t>(n);
    }
    return {};
}

std::vector<std::string> ListTemplateFiles(const std::string& strFolder)
{
    std::vector<std::string> names;
    DIR* pDir = ::opendir(strFolder.c_str());
    // A folder that cannot be opened gives the same empty list as one without templates.
    if (!pDir) return names;
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (!IsTemplateFileName(strName)) continue;
        names.push_back(strName);
    }
    ::closedir(pDir);
    // The order Windows' file search gives on its own disks: by name, case aside.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // 0001.fpt and 0001.FPT can both exist here; the byte order settles such ties, so the
        // order, which decides the slots of a restore without a manifest, does not vary between
        // runs.
        const int n = strcasecmp(a.c_str(), b.c_str());
        return n ? n < 0 : a < b;
    });
    for (auto& s : names) s = strFolder + "/" + s;
    return names;
}

void KillThisProcess()
{
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

}  // namespace ops
