#include "util/SimAdverts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> DirEntries(const std::string& strDir)
{
    std::vector<std::string> names;
    if (DIR* pDir = ::opendir(strDir.c_str())) {
        while (const dirent* pEntry = ::readdir(pDir)) names.emplace_back(pEntry->d_name);
        ::closedir(pDir);
    }
    return names;
}

}  // namespace

AdvertOwner AdvertOwnerOf(int nPid)
{
    if (nPid <= 0) return AdvertOwner::Foreign;
    if (::kill(nPid, 0) == 0) return AdvertOwner::Running;
    return errno == ESRCH ? AdvertOwner::Gone : AdvertOwner::Foreign;
}

void RemoveStaleAdvertFile(const std::string& strPath)
{
    struct stat st;
    if (::lstat(strPath.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) &&
        st.st_uid == ::getuid())
        ::unlink(strPath.c_str());
}

std::string SimulatorAdvertDir()
{
    const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
    std::string strBase = pszRuntime && *pszRuntime ? pszRuntime : "/tmp";
    return strBase + "/quorvane-sim-" + std::to_string(::getuid());
}

std::vector<SimulatorAdvert> ListSimulators()
{
    std::vector<SimulatorAdvert> out;
    const std::string strDir = SimulatorAdvertDir();
    // Only a directory of our own: in a shared /tmp anyone could plant one.
    struct stat st;
    if (::lstat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return out;
    for (const std::string& name : DirEntries(strDir)) {
        SimulatorAdvert a;
        a.nPid = AdvertPid(name, "");
        if (a.nPid == 0) continue;
        const std::string strFile = strDir + "/" + name;
        const AdvertOwner owner = AdvertOwnerOf(a.nPid);
        if (owner == AdvertOwner::Gone)
            for (const char* pszSuffix : {"", ".sock", ".usb"}) RemoveStaleAdvertFile(strFile + pszSuffix);
        if (owner != AdvertOwner::Running) continue;
        struct stat fst;
        if (::lstat(strFile.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > 8192) continue;
        std::ifstream in(strFile);
        std::stringstream text;
        text << in.rdbuf();
        if (!ParseSimulatorAdvert(text.str(), &a)) continue;
        out.push_back(a);
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.nPid < y.nPid; });
    return out;
}
