/*
 * Finds ports by reading directories and symbolic links, and builds the messages shown when one
 * will not open. ListSerialPorts first maps by-id links to device names, uses that map to describe
 * what it finds in /dev, then adds the links left over and the running simulators. The short
 * PortOpenFailureText collects facts about the failure, and the longer one and PortAccessText turn
 * such facts into text. Nothing is cached between calls.
 */
#include "serial/PortList.h"
#include "serial/Serial.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <linux/serial.h>
#include <map>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A directory that cannot be opened gives the same empty list as an empty one, so callers need no
// check for a missing /dev/serial/by-id. Names come in readdir's order, which is why callers sort
// them.
std::vector<std::string> DirEntries(const std::string& strDir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(strDir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// compare cuts the count to the length of s, so a name shorter than the prefix is unequal rather
// than out of range.
bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return s.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// ttyS2 before ttyS10: digit runs compare by value.
bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const unsigned long long va = std::strtoull(a.substr(i, ie - i).c_str(), nullptr, 10);
            const unsigned long long vb = std::strtoull(b.substr(j, je - j).c_str(), nullptr, 10);
            // Runs of equal value are skipped whole, whatever their leading zeros: "a01" and "a1"
            // both reach their end here, and neither sorts before the other.
            if (va != vb) return va < vb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out, so the one with less left goes first: "ttyS" (0 left) before "ttyS1"
    // (1 left).
    return a.size() - i < b.size() - j;
}

// Takes the last part of the link's own text without resolving it: "../../ttyUSB0" gives
// "ttyUSB0". A path that is no link, or cannot be read, gives "".
std::string LinkBase(const std::string& strLink)
{
    char sz[4096];
    // readlink does not terminate what it writes, so one byte is held back for the zero.
    const ssize_t n = ::readlink(strLink.c_str(), sz, sizeof sz - 1);
    if (n <= 0) return "";
    sz[n] = 0;
    const char* p = std::strrchr(sz, '/');
    return p ? p + 1 : sz;
}

// stat follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& strPath)
{
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0;
}

// Legacy 8250 ports are registered whether or not a UART answers there; only
// the kernel's probe, through TIOCGSERIAL, tells.
bool IsRealTtyS(const std::string& strName)
{
    const std::string strSys = "/sys/class/tty/" + strName + "/device";
    if (!Exists(strSys)) return false;
    // The subsystem link ends in the bus name. A port on another bus than "platform" is taken as
    // real without being opened.
    if (LinkBase(strSys + "/subsystem") != "platform") return true;
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming our controlling terminal.
    const int fd = ::open(("/dev/" + strName).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct ss{};
    const bool bReal = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
    ::close(fd);
    return bReal;
}


}  // namespace

std::vector<PortEntry> ListSerialPorts()
{
    std::vector<PortEntry> out;

    // A by-id link is the same port as its /dev/ttyUSBn: the link's name, which
    // says whose adapter it is, describes the port, listed once.
    std::map<std::string, std::string> byIdOf;
    auto byId = DirEntries("/dev/serial/by-id");
    std::sort(byId.begin(), byId.end(), NaturalLess);
    for (const auto& name : byId) {
        const std::string strTarget = LinkBase("/dev/serial/by-id/" + name);
        // When several links lead to one device, the first in natural order describes it.
        if (!strTarget.empty() && !byIdOf.count(strTarget)) byIdOf[strTarget] = name;
    }

    auto dev = DirEntries("/dev");
    std::sort(dev.begin(), dev.end(), NaturalLess);
    for (const char* pszPrefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        for (const auto& name : dev) {
            // all_of below is true for an empty string, so a bare "ttyS" must be dropped by its
            // length here.
            if (!StartsWith(name, pszPrefix) || name.size() == std::strlen(pszPrefix)) continue;
            const std::string strDigits = name.substr(std::strlen(pszPrefix));
            if (!std::all_of(strDigits.begin(), strDigits.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                continue;
            if (std::strcmp(pszPrefix, "ttyS") == 0 && !IsRealTtyS(name)) continue;
            const auto it = byIdOf.find(name);
            const std::string strDescription = it != byIdOf.end() ? it->second : std::string();
            out.push_back({"/dev/" + name, strDescription.empty() ? "/dev/" + name : strDescription, strDescription});
            // A link used as a description leaves the map, so the next loop sees only links whose
            // device was not listed.
            if (it != byIdOf.end()) byIdOf.erase(it);
        }
    }
    // Links to devices of other names still get their own line.
    for (const auto& name : byId) {
        const std::string strTarget = LinkBase("/dev/serial/by-id/" + name);
        const auto it = byIdOf.find(strTarget);
        // Skips links already used above, links that lost to an earlier one for the same device,
        // and links that could not be read, which never entered the map.
        if (it == byIdOf.end() || it->second != name) continue;
        out.push_back({"/dev/serial/by-id/" + name, name, name, true, true});
    }

    for (const auto& sim : ListSimulators()) {
        if (!Exists(sim.strPty)) continue;
        const std::string strDescription = "quorvane-sim (pid " + std::to_string(sim.nPid) + ")";
        out.push_back({sim.strPty, strDescription, strDescription, true, false, sim.nPid});
    }
    return out;
}

// Works only from its arguments. It has no mode to go by, so it passes 0, and any group but root
// gets the advice to join.
std::string PortOpenFailureText(const std::string& strPort, long lError, const std::string& strGroup,
                                const std::vector<std::string>& present)
{
    std::string strText = "Failed to open " + strPort + " port!";
    if (lError == ERROR_ACCESS_DENIED_) {
        strText += "\n" + PortAccessText(strPort, strGroup, 0);
    } else if (lError == ERROR_FILE_NOT_FOUND_) {
        strText += "\n" + PortMissingText(strPort, present);
    } else {
        const std::string strWhy = SerialErrorText(lError);
        if (!strWhy.empty()) strText += "\n" + strWhy;
    }
    return strText;
}

std::string PortAccessText(const std::string& strPort, const std::string& strGroup, unsigned nMode)
{
    const std::string strOwner = strGroup.empty() ? "dialout" : strGroup;
    // Joining root would hand the operator the whole machine; a group that
    // the mode shuts out gains nothing from a new member.
    if (strOwner != "root" && (nMode == 0 || (nMode & 0060) == 0060))
        return "Permission denied: " + strPort + " belongs to the group " + strOwner +
               ", and you are not a member.\nTo join it: sudo usermod -aG " + strOwner +
               " $USER, then log out and log in again.";
    // udev's KERNEL key matches the device name without its directory: "/dev/ttyUSB0" becomes
    // "ttyUSB0".
    const size_t nSlash = strPort.find_last_of('/');
    const std::string strKernel = nSlash == std::string::npos ? strPort : strPort.substr(nSlash + 1);
    std::string strMode;
    if (nMode) {
        char szMode[16];
        std::snprintf(szMode, sizeof szMode, "%04o", nMode & 07777);
        strMode = std::string(" (mode ") + szMode + ", group " + strOwner + ")";
    }
    return "Permission denied: you may not open " + strPort + strMode +
           ".\nGive the port a group with a udev rule, e.g. the line\n  KERNEL==\"" + strKernel +
           "\", GROUP=\"dialout\", MODE=\"0660\"\nin /etc/udev/rules.d/60-quorvane.rules, then "
           "sudo udevadm control --reload && sudo udevadm trigger (or plug the module in again); "
           "join dialout if you are not in it: sudo usermod -aG dialout $USER.";
}

std::string PortOpenFailureText(const std::string& strPort, long lError)
{
    std::string strGroup;
    unsigned nMode = 0;
    struct stat st;
    // If stat fails, the group stays empty and the mode 0, which PortAccessText reads as "dialout"
    // and unknown.
    if (lError == ERROR_ACCESS_DENIED_ && ::stat(strPort.c_str(), &st) == 0) {
        std::vector<char> buf(16384);
        group gr;
        group* pGr = nullptr;
        // gr_name points into buf, so the name is copied while buf is still alive.
        if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &pGr) == 0 && pGr) strGroup = pGr->gr_name;
        nMode = static_cast<unsigned>(st.st_mode & 07777);
    }
    std::vector<std::string> present;
    // Listing opens some ttyS devices to probe them, so it is done only when the message needs the
    // names.
    if (lError == ERROR_FILE_NOT_FOUND_) {
        for (const PortEntry& entry : ListSerialPorts()) present.push_back(entry.strPath);
    }
    // Answered here because the longer overload takes no mode and would lose the one just read.
    if (lError == ERROR_ACCESS_DENIED_)
        return "Failed to open " + strPort + " port!\n" + PortAccessText(strPort, strGroup, nMode);
    return PortOpenFailureText(strPort, lError, strGroup, present);
}
