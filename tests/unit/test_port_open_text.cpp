// What the operator reads when a serial port will not open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ScopedEnv.h"
#include "serial/PortList.h"
#include "serial/Serial.h"

namespace {

// The whole text is compared, line breaks included, so a change of wording in any part shows here.
// Each row gives the error value, the group handed in and the message that must come out.
TEST(PortOpenText, NamesThePortAndTheReason)
{
    const std::string strHead = "Failed to open /dev/ttyUSB0 port!";
    // As CSerial reports them: errno translated to the Win32 values.
    const struct {
        long lError;
        // An empty group still yields a full remedy: the text then names dialout.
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
    // The ports present are passed in, so the result does not hang on the machine running the
    // test. Only the file-not-found row prints them.
    for (const auto& c : cases)
        EXPECT_EQ(PortOpenFailureText("/dev/ttyUSB0", c.lError, c.pszGroup, {"/dev/ttyS0", "/dev/pts/4"}),
                  c.strExpected)
            << c.lError;
}

TEST(PortOpenText, PermissionRemedyFitsTheDevice)
{
    // Joining the group helps only when the group may open the port; never root's.
    const struct {
        const char* pszGroup;
        // A mode of 0 still gets the advice to join. Otherwise the group needs both read and
        // write: 0660 qualifies, while 0640 lets it read only and 0600 gives it nothing.
        unsigned nMode;
        bool bJoin;
    } cases[] = {
        {"dialout", 0660, true},
        {"uucp", 0, true},
        {"root", 0600, false},
        {"root", 0660, false},
        {"dialout", 0600, false},
        {"dialout", 0640, false},
    };
    for (const auto& c : cases) {
        const std::string strText = PortAccessText("/dev/ttyUSB0", c.pszGroup, c.nMode);
        SCOPED_TRACE(std::string(c.pszGroup) + " " + std::to_string(c.nMode) + ": " + strText);
        EXPECT_EQ(strText.find("usermod -aG root"), std::string::npos);
        EXPECT_EQ(strText.find("sudo usermod -aG " + std::string(c.pszGroup) + " $USER, then log out") !=
                      std::string::npos,
                  c.bJoin);
        // Each text carries exactly one of the two remedies. The udev rule matches the name
        // without /dev/, and it hands the port to dialout even where the device now belongs to
        // root.
        EXPECT_EQ(strText.find("KERNEL==\"ttyUSB0\", GROUP=\"dialout\", MODE=\"0660\"") != std::string::npos,
                  !c.bJoin);
    }
    EXPECT_NE(PortAccessText("/dev/ttyUSB0", "root", 0600).find("(mode 0600, group root)"), std::string::npos);
}

TEST(PortOpenText, MissingPortNamesThePortsPresent)
{
    EXPECT_EQ(PortMissingText("/dev/ttyUSB3", {}), "/dev/ttyUSB3 does not exist on this computer (present: none)");
    EXPECT_EQ(PortMissingText("COM9", {"COM3", "COM4"}), "COM9 does not exist on this computer (present: COM3, COM4)");
    // What the system lists now, not a fixed list; simulators other tests
    // start and stop meanwhile are kept out of sight.
    char szRuntime[] = "/tmp/quorvane-runtime-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the path is a writable array
    // and not a string literal.
    ASSERT_NE(::mkdtemp(szRuntime), nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", szRuntime);
    // Without the group and port arguments the function has to look up the present ports itself.
    const std::string strText = PortOpenFailureText("/dev/quorvane-none", ERROR_FILE_NOT_FOUND_);
    std::string strPresent;
    // The expected list is built in listing order with the same separator, under the same
    // XDG_RUNTIME_DIR as the call above.
    for (const PortEntry& entry : ListSerialPorts()) strPresent += (strPresent.empty() ? "" : ", ") + entry.strPath;
    EXPECT_EQ(strText, "Failed to open /dev/quorvane-none port!\n/dev/quorvane-none does not exist on this computer "
                       "(present: " + (strPresent.empty() ? std::string("none") : strPresent) + ")");
    ::rmdir(szRuntime);
}

// A temporary file plays the port. No group or mode is passed, so both must come from the file
// itself.
TEST(PortOpenText, PermissionRefusalNamesTheDevicesOwnGroup)
{
    char szPath[] = "/tmp/quorvane-port-XXXXXX";
    const int fd = ::mkstemp(szPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // mkstemp creates the file with mode 0600, which would give the udev rule; 0660 opens it to
    // the group.
    ASSERT_EQ(::chmod(szPath, 0660), 0);
    const group* pGr = ::getgrgid(::getegid());
    ASSERT_NE(pGr, nullptr);
    // The name is copied because getgrgid may return static storage that a later lookup
    // overwrites.
    const std::string strGroup = pGr->gr_name;
    const std::string strText = PortOpenFailureText(szPath, ERROR_ACCESS_DENIED_);
    // Under root's group the same 0660 file gets the udev rule, since joining root is never
    // advised.
    if (strGroup == "root") {
        EXPECT_NE(strText.find("(mode 0660, group root)"), std::string::npos) << strText;
    } else {
        EXPECT_NE(strText.find(std::string(szPath) + " belongs to the group " + strGroup + ","), std::string::npos)
            << strText;
        EXPECT_NE(strText.find("sudo usermod -aG " + strGroup + " $USER"), std::string::npos) << strText;
    }

    // An owner-only port: a udev rule, whatever the group.
    ASSERT_EQ(::chmod(szPath, 0600), 0);
    const std::string strOwnerOnly = PortOpenFailureText(szPath, ERROR_ACCESS_DENIED_);
    EXPECT_NE(strOwnerOnly.find("(mode 0600, group " + strGroup + ")"), std::string::npos) << strOwnerOnly;
    EXPECT_NE(strOwnerOnly.find("/etc/udev/rules.d/"), std::string::npos) << strOwnerOnly;
    ::unlink(szPath);
}

}  // namespace
