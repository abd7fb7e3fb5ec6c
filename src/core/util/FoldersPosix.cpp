// Backup folders on POSIX.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/Folders.h"

namespace files {

bool IsPathSeparator(char c) { return c == '/'; }

int MakePrivateFolder(const std::string& strPath) { return ::mkdir(strPath.c_str(), 0700) == 0 ? 0 : errno; }

std::string MakeStagingFolder(const std::string& strParent, const std::string& strPrefix)
{
    std::string strTemplate = strParent + "/" + strPrefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    // mkdtemp makes it 0700 whatever the umask.
    if (!::mkdtemp(buf.data())) return {};
    return buf.data();
}

int MoveFileOver(const std::string& strFrom, const std::string& strTo)
{
    return ::rename(strFrom.c_str(), strTo.c_str()) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& strPath) { return ::unlink(strPath.c_str()) == 0 ? 0 : errno; }

void RemoveFolderAndFiles(const std::string& strPath)
{
    if (DIR* d = ::opendir(strPath.c_str())) {
        std::vector<std::string> names;
        // Names are gathered first because deleting entries during a readdir scan may disturb it.
        // Just one level is emptied: with a subfolder inside, the last rmdir fails and the folder
        // stays, without a report.
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        ::closedir(d);
        for (const std::string& n : names) ::unlink((strPath + "/" + n).c_str());
    }
    ::rmdir(strPath.c_str());
}

std::string ResolveInsideFolder(const std::string& strFolder, const std::string& strPath, std::string& strWhy)
{
    char szFolder[PATH_MAX], szPath[PATH_MAX];
    // realpath needs both paths to exist, so a missing one ends here with its errno text.
    if (!::realpath(strFolder.c_str(), szFolder) || !::realpath(strPath.c_str(), szPath)) {
        strWhy = std::strerror(errno);
        return {};
    }
    // The closing slash keeps "/srv/ab/x" from passing as inside "/srv/a". The root already ends
    // in one.
    const std::string strRoot = std::string(szFolder) == "/" ? "/" : std::string(szFolder) + "/";
    const std::string strReal = szPath;
    // The size test also refuses the folder itself: "/srv/a" is shorter than the prefix "/srv/a/".
    if (strReal.size() <= strRoot.size() || strReal.compare(0, strRoot.size(), strRoot) != 0) {
        strWhy = "a link that leads outside the folder";
        return {};
    }
    return strReal;
}

}  // namespace files
