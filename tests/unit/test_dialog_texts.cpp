// The link's hint lines as the Chinese dialog shows them.
#include <gtest/gtest.h>

#include <string>

#include "flows/DialogTexts.h"
#include "serial/PortList.h"

namespace {

// Language 0 is Chinese, and language 1 must return its input unchanged. The English comes from
// PortAccessText and PortMissingText themselves, so rewording a hint there without its translation
// makes this test fail.
TEST(DialogTexts, LinkHintsInChinese)
{
    // The first line, up to the line break, stays in English in both languages; the hint begins
    // after it.
    const std::string strHead = "Failed to open /dev/ttyUSB0 port!\n";
    // Mode 0660 with a named group leads to the advice to join that group, while 0600 leads to the
    // udev rule, since joining a group wouldn't open that port.
    const struct {
        std::string strEnglish;
        std::string strChinese;
    } cases[] = {
        {PortAccessText("/dev/ttyUSB0", "uucp", 0660),
         "权限不足：/dev/ttyUSB0 属于用户组 uucp，而您不是该组成员。\n"
         "加入该组：sudo usermod -aG uucp $USER，然后注销并重新登录。"},
        {PortAccessText("/dev/ttyUSB0", "root", 0600),
         "权限不足：您无权打开 /dev/ttyUSB0（权限 0600，用户组 root）。\n"
         "请用 udev 规则给端口指定用户组，例如把这一行\n"
         "  KERNEL==\"ttyUSB0\", GROUP=\"dialout\", MODE=\"0660\"\n"
         "写入 /etc/udev/rules.d/60-quorvane.rules，然后执行 sudo udevadm control --reload && sudo udevadm "
         "trigger（或重新插上模块）；若您不在 dialout 组中，请加入：sudo usermod -aG dialout $USER。"},
        {PortMissingText("/dev/ttyUSB0", {"/dev/ttyS0"}), "本机没有 /dev/ttyUSB0（现有：/dev/ttyS0）"},
        // The system's own words stay.
        {"Device or resource busy", "Device or resource busy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flows::LinkRefusalIn(0, strHead + c.strEnglish), strHead + c.strChinese) << c.strEnglish;
        EXPECT_EQ(flows::LinkRefusalIn(1, strHead + c.strEnglish), strHead + c.strEnglish);
    }
    // The first line is the original's, whatever it says.
    EXPECT_EQ(flows::LinkRefusalIn(0, "There is no virtual drive at x (is the simulator running?)"),
              "There is no virtual drive at x (is the simulator running?)");
    // The sentence that stayed English as a first line just above is translated here, because now
    // it is the second line. The address is carried over as it stands.
    EXPECT_EQ(flows::LinkRefusalIn(0, "Failed to open USB port!\nThere is no virtual drive at tcp:127.0.0.1:9 "
                                      "(is the simulator running?)"),
              "Failed to open USB port!\ntcp:127.0.0.1:9 处没有虚拟盘（模拟器在运行吗？）");
}

// Every way the virtual drive's open can end, as the USB failure's second line.
TEST(DialogTexts, VirtualDriveHintsInChinese)
{
    const std::string strHead = "Failed to open USB port!\n";
    // Typed out here instead of built by the link code, so each wording must match to the letter.
    // Addresses and quoted values are carried over, and the cause behind "Cannot reach the virtual
    // drive:" stays English. The last row is the opening line of the 0600 port text without its
    // udev advice, so that line has to be recognised on its own.
    const struct {
        std::string strEnglish;
        std::string strChinese;
    } cases[] = {
        {"QUORVANE_VIRTUAL_USB must look like tcp:127.0.0.1:PORT or a socket path, not \"x y\".",
         "QUORVANE_VIRTUAL_USB 的格式应为 tcp:127.0.0.1:PORT 或套接字路径，而不是“x y”。"},
        {"A virtual drive's address must look like tcp:127.0.0.1:PORT, not \"COM3\".",
         "虚拟盘地址的格式应为 tcp:127.0.0.1:PORT，而不是“COM3”。"},
        {"Cannot reach the virtual drive: cannot reach /run/s: Permission denied",
         "无法连接虚拟盘：cannot reach /run/s: Permission denied"},
        {"The virtual drive at tcp:127.0.0.1:9 was not trusted; see the message before this one.",
         "tcp:127.0.0.1:9 处的虚拟盘不可信；请看上一条消息。"},
        {"The virtual drive at /run/s is already open on another connection of this program; close that one first.",
         "/run/s 处的虚拟盘已在本程序的另一个连接上打开；请先关闭那个连接。"},
        {"The virtual drive at /run/s did not answer the module's inquiry (is the device id the module's own?)",
         "/run/s 处的虚拟盘没有应答模块查询（设备号是模块自己的吗？）"},
        {"The virtual drive at /run/s was not tried.", "/run/s 处的虚拟盘未曾尝试。"},
        // The port's mode and group, as the refusal of a port only its owner may open gives them.
        {"Permission denied: you may not open /dev/ttyUSB0 (mode 0600, group root).",
         "权限不足：您无权打开 /dev/ttyUSB0（权限 0600，用户组 root）。"},
    };
    for (const auto& c : cases) EXPECT_EQ(flows::LinkRefusalIn(0, strHead + c.strEnglish), strHead + c.strChinese);
}

}  // namespace
