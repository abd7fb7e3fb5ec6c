// The link's hint lines as the Chinese dialog shows them.
#include <gtest/gtest.h>

#include <string>

#include "flows/DialogTexts.h"
#include "serial/PortList.h"

namespace {

TEST(DialogTexts, LinkHintsInChinese)
{
    const std::string strHead = "Failed to open /dev/ttyUSB0 port!\n";
    const struct {
        std::string strEnglish;
        std::string strChinese;
    } cases[] = {
        {PortAccessText("/dev/ttyUSB0", "uucp", 0660),
         "权限不足：/dev/ttyUSB0 属于用户组 uucp，而您不是该组成员。\n"
         "加入该组：sudo usermod -aG uucp $USER，然后注销并重新登录。"},
        {PortAccessText("/dev/ttyUSB0", "root", 0600),
         "权限不足：您无权打开 /dev/ttyUSB0 (mode 0600, group root)。\n"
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
    EXPECT_EQ(flows::LinkRefusalIn(0, "Failed to open USB port!\nThere is no virtual drive at tcp:127.0.0.1:9 "
                                      "(is the simulator running?)"),
              "Failed to open USB port!\ntcp:127.0.0.1:9 处没有虚拟盘（模拟器在运行吗？）");
}

}  // namespace
