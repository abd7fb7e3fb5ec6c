// What the operator reads when a serial port will not open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <unistd.h>

#include "ScopedEnv.h"
#include "serial/PortList.h"
#include "serial/Serial.h"

namespace {

TEST(PortOpenText, NamesThePortAndTheReason)
{
    const std::string strHead = "Failed to open /dev/ttyUSB0 port!";
    // As CSerial reports them: errno translated to the Win32 values.
    const struct {
        long lError;
        const char* pszGroup;
        std::string strExpected;
    } cases[] = {
        {ERROR_ACCESS_DENIED_, "uucp",
         strHead + "\nPermission denied: /dev/ttyUSB0 belongs to the group uucp, and you are not a member."
                   "\nTo join it: sudo usermod -aG uucp $USER, then log out and log in again."},
        {ERROR_ACCESS_DENIED_, "",
         strHead + "\nPermission denied: /dev/ttyUSB0 belongs to the group dialout, and you are not a member."
                   "\nTo join it: sudo usermod -aG dialout $USER, then log out and log in again."},
        // A port that is not there: what is, instead of the system's "No such file".
        {ERROR_FILE_NOT_FOUND_, "", strHead + "\n/dev/ttyUSB0 does not exist on this computer (present: /dev/ttyS0, /dev/pts/4)"},
        {ERROR_BUSY_, "", strHead + "\nDevice or resource busy"},
        {SerialErrorFromErrno(ENOTTY), "", strHead + "\nInappropriate ioctl for device"},
        // No system reason to give: the first line alone.
        {0, "", strHead},
        {1247, "", strHead},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortOpenFailureText("/dev/ttyUSB0", c.lError, c.pszGroup, {"/dev/ttyS0", "/dev/pts/4"}),
                  c.strExpected)
            << c.lError;
}

TEST(PortOpenText, MissingPortNamesThePortsPresent)
{
    EXPECT_EQ(PortMissingText("/dev/ttyUSB3", {}), "/dev/ttyUSB3 does not exist on this computer (present: none)");
    EXPECT_EQ(PortMissingText("COM9", {"COM3", "COM4"}), "COM9 does not exist on this computer (present: COM3, COM4)");
    // What the system lists now, not a fixed list; simulators other tests
    // start and stop meanwhile are kept out of sight.
    char szRuntime[] = "/tmp/quorvane-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(szRuntime), nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", szRuntime);
    const std::string strText = PortOpenFailureText("/dev/quorvane-none", ERROR_FILE_NOT_FOUND_);
    std::string strPresent;
    for (const PortEntry& entry : ListSerialPorts()) strPresent += (strPresent.empty() ? "" : ", ") + entry.strPath;
    EXPECT_EQ(strText, "Failed to open /dev/quorvane-none port!\n/dev/quorvane-none does not exist on this computer "
                       "(present: " + (strPresent.empty() ? std::string("none") : strPresent) + ")");
    ::rmdir(szRuntime);
}

TEST(PortOpenText, PermissionRefusalNamesTheDevicesOwnGroup)
{
    char szPath[] = "/tmp/quorvane-port-XXXXXX";
    const int fd = ::mkstemp(szPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const group* pGr = ::getgrgid(::getegid());
    ASSERT_NE(pGr, nullptr);
    const std::string strGroup = pGr->gr_name;
    const std::string strText = PortOpenFailureText(szPath, ERROR_ACCESS_DENIED_);
    EXPECT_NE(strText.find(std::string(szPath) + " belongs to the group " + strGroup + ","), std::string::npos)
        << strText;
    EXPECT_NE(strText.find("sudo usermod -aG " + strGroup + " $USER"), std::string::npos) << strText;
    ::unlink(szPath);
}

}  // namespace
