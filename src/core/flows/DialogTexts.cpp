#include "flows/DialogTexts.h"

#include <regex>

#include "protocol/Envelope.h"

using texts::Format;

namespace flows {

namespace {

const DualText kRefused{texts::TEST_REFUSED_HINT, "模块有应答，但拒绝了通讯测试（结果码 %d）：请将模块断电再上电，然后点击“打开设备”。"};
const DualText kUsbSilent{texts::TEST_USB_HINT, "已找到 USB 盘，但没有模块通过它应答：请重新插拔，然后点击“打开设备”。"};
const DualText kWrongBaud{texts::TEST_WRONG_BAUD_HINT,
                          "%s 返回了 %llu 个字节，但在 %u 波特率下不是应答：模块似乎设置为其他波特率（9600、19200、"
                          "38400、57600、115200、230400、460800 或 921600）。请逐一尝试，或用以下命令查找：quorvane-cli "
                          "scan --port %s"};
const DualText kNoAnswer{texts::TEST_NO_ANSWER_HINT,
                         "%s 在 %u 波特率下没有任何返回：那里似乎没有模块，或模块已关闭、不应答。请检查端口、连接线和"
                         "电源；设置为其他波特率的模块同样不会应答：quorvane-cli scan 可找出模块应答的端口和波特率。"};

const DualText kPortGone{"The port of the module on %s is gone: plug the module in again, then Connect.",
                         "%s 上模块的端口已消失：请重新接上模块，然后点击“打开设备”。"};
const DualText kSilent{"The module on %s stopped answering: check the cable and power, then Connect.",
                       "%s 上的模块已停止应答：请检查连接线和电源，然后点击“打开设备”。"};

const DualText kConnectedSerial{"Connected to %s at %u baud, device id %d, %s",
                                "已连接 %s，波特率 %u，设备号 %d，%s"};
const DualText kConnectedUsb{"Connected to the USB drive, device id %d, %s", "已连接 USB 盘，设备号 %d，%s"};
const DualText kSecureOn{"secure communication on", "加密通讯已开启"};
const DualText kSecureOff{"secure communication off", "加密通讯未开启"};

}  // namespace

const DualText DELETE_ALL_QUESTION{"Delete all %d templates on the module? This cannot be undone.",
                                   "确定删除模块上的全部 %d 个模板吗？此操作无法撤销。"};
const DualText TEMPLATE_SIZE_MISMATCH{"Template file has %d bytes, but the module's templates have %d bytes!",
                                      "模板文件有 %d 个字节，但本模块的模板为 %d 个字节！"};
const DualText DELETE_ALL_CAPTION{"Delete All", "全部删除"};
const DualText USB_DRIVE_NAME{"the USB drive", "USB 盘"};
const DualText CLOCK_INVALID{texts::CLOCK_INVALID_TEXT, "日期或时间无效"};
const DualText SECURE_COMM_CAPTION{"Secure Comm", "安全通讯"};

namespace {
const DualText kKeyExchangeFailed{KEY_EXCHANGE_FAILED_TEXT, "安全通讯未启用"};
const DualText kImageTooLarge{"Result : Fail\r\nImage is too large", "Result : Fail\r\n图像过大"};
const DualText kSaveFailed{"Save Fail!!!", "保存失败！"};
}  // namespace

std::string KeyExchangeFailed(int nLanguage, const std::string& strReason)
{
    std::string strText = InLanguage(kKeyExchangeFailed, nLanguage);
    if (!strReason.empty()) strText += "\n" + strReason;
    return strText;
}

std::string ResultIn(int nLanguage, int nResult)
{
    if (nResult == texts::FLOW_IMAGE_TOO_LARGE) return InLanguage(kImageTooLarge, nLanguage);
    return texts::FlowResultText(nResult);
}

std::string TemplateFileErrorIn(int nLanguage, const std::string& strText)
{
    static const DualText kEmpty{texts::TEMPLATE_FILE_EMPTY_TEXT, "模板文件为空！"};
    static const DualText kTooLarge{"Template file is too large! (at most %d bytes)", "模板文件过大！（最多 %d 个字节）"};
    if (strText == texts::TEMPLATE_FILE_EMPTY_TEXT) return InLanguage(kEmpty, nLanguage);
    if (strText == texts::TemplateTooLargeText()) return Format(InLanguage(kTooLarge, nLanguage), TEMPLATE_BUFFER_SIZE);
    return strText;
}

std::string FirmwareFileErrorIn(int nLanguage, const std::string& strText, unsigned long long nSize)
{
    static const DualText kTooLarge{"", "固件文件过大！（%llu 个字节；固件文件最多 %s）"};
    static const DualText kEndedEarly{texts::FILE_ENDED_EARLY_TEXT, "文件在达到其大小之前就结束了"};
    if (strText == texts::FirmwareTooLargeText(nSize)) {
        if (nLanguage == 1) return strText;
        return Format(InLanguage(kTooLarge, nLanguage), nSize, texts::FIRMWARE_MAX_TEXT);
    }
    if (strText == texts::FirmwareOpenFailedText(texts::FILE_ENDED_EARLY_TEXT))
        return texts::FirmwareOpenFailedText(InLanguage(kEndedEarly, nLanguage));
    return strText;
}

namespace {

// The link's hint lines: the English as a pattern of the whole line, the
// Chinese with the pattern's parts in it.
const DualText kLinkHints[] = {
    {"Permission denied: (.+) belongs to the group (.+), and you are not a member\\.",
     "权限不足：$1 属于用户组 $2，而您不是该组成员。"},
    {"To join it: (sudo usermod -aG .+ \\$USER), then log out and log in again\\.",
     "加入该组：$1，然后注销并重新登录。"},
    {"Permission denied: you may not open (\\S+) \\(mode (\\d+), group (.+)\\)\\.",
     "权限不足：您无权打开 $1（权限 $2，用户组 $3）。"},
    {"Permission denied: you may not open (\\S+)(.*)\\.", "权限不足：您无权打开 $1$2。"},
    {"Give the port a group with a udev rule, e\\.g\\. the line", "请用 udev 规则给端口指定用户组，例如把这一行"},
    {"in (\\S+), then (sudo udevadm control --reload && sudo udevadm trigger) \\(or plug the module in again\\); "
     "join dialout if you are not in it: (sudo usermod -aG dialout \\$USER)\\.",
     "写入 $1，然后执行 $2（或重新插上模块）；若您不在 dialout 组中，请加入：$3。"},
    {"(.+) does not exist on this computer \\(present: (.*)\\)", "本机没有 $1（现有：$2）"},
    {"(.+) is in use by another program: close that program and try again\\.",
     "$1 正被其他程序占用：请关闭该程序后重试。"},
    {"There is no virtual drive at (.+) \\(is the simulator running\\?\\)", "$1 处没有虚拟盘（模拟器在运行吗？）"},
    {"The virtual drive at (.+) refused the connection \\(is the simulator running\\?\\)",
     "$1 处的虚拟盘拒绝了连接（模拟器在运行吗？）"},
    {"(\\S+) must look like tcp:127\\.0\\.0\\.1:PORT or a socket path, not \"(.*)\"\\.",
     "$1 的格式应为 tcp:127.0.0.1:PORT 或套接字路径，而不是“$2”。"},
    {"A virtual drive's address must look like tcp:127\\.0\\.0\\.1:PORT or a socket path, not \"(.*)\"\\.",
     "虚拟盘地址的格式应为 tcp:127.0.0.1:PORT 或套接字路径，而不是“$1”。"},
    {"(\\S+) must look like tcp:127\\.0\\.0\\.1:PORT, not \"(.*)\"\\.",
     "$1 的格式应为 tcp:127.0.0.1:PORT，而不是“$2”。"},
    {"A virtual drive's address must look like tcp:127\\.0\\.0\\.1:PORT, not \"(.*)\"\\.",
     "虚拟盘地址的格式应为 tcp:127.0.0.1:PORT，而不是“$1”。"},
    {"Cannot reach the virtual drive: (.*)", "无法连接虚拟盘：$1"},
    {"The virtual drive at (.+) was not trusted; see the message before this one\\.",
     "$1 处的虚拟盘不可信；请看上一条消息。"},
    {"The virtual drive at (.+) is already open on another connection of this program; close that one first\\.",
     "$1 处的虚拟盘已在本程序的另一个连接上打开；请先关闭那个连接。"},
    {"The virtual drive at (.+) did not answer the module's inquiry \\(is the device id the module's own\\?\\)",
     "$1 处的虚拟盘没有应答模块查询（设备号是模块自己的吗？）"},
    {"The virtual drive at (.+) was not tried\\.", "$1 处的虚拟盘未曾尝试。"},
    {"No removable drive answered the module's inquiry \\(is the module plugged in, or the simulator running\\?\\)",
     "没有可移动盘应答模块查询（模块插好了吗？模拟器在运行吗？）"},
};

}  // namespace

std::string LinkRefusalIn(int nLanguage, const std::string& strText)
{
    if (nLanguage == 1) return strText;
    std::string strOut;
    size_t nStart = 0;
    for (bool bFirst = true; nStart <= strText.size(); bFirst = false) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strText.size();
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        if (!bFirst) {
            for (const DualText& hint : kLinkHints) {
                const std::regex pattern(hint.pszEnglish);
                if (std::regex_match(strLine, pattern)) {
                    strLine = std::regex_replace(strLine, pattern, hint.pszChinese);
                    break;
                }
            }
        }
        strOut += (bFirst ? "" : "\n") + strLine;
        nStart = nEnd + 1;
    }
    return strOut;
}

std::string ImageSaveFailed(int nLanguage, const std::string& strWhy)
{
    const std::string strHead = InLanguage(kSaveFailed, nLanguage);
    return strWhy.empty() ? strHead : strHead + "\n" + strWhy;
}

std::string TestFailedHint(int nLanguage, int nResult, const std::string& strPort, unsigned nBaud,
                           unsigned long long nBytes)
{
    switch (texts::TestFailureOf(nResult, nBaud, nBytes)) {
    case texts::TestFailure::Refused: return Format(InLanguage(kRefused, nLanguage), nResult);
    case texts::TestFailure::UsbSilent: return InLanguage(kUsbSilent, nLanguage);
    case texts::TestFailure::WrongBaud:
        return Format(InLanguage(kWrongBaud, nLanguage), strPort.c_str(), nBytes, nBaud, strPort.c_str());
    case texts::TestFailure::NoAnswer: break;
    }
    return Format(InLanguage(kNoAnswer, nLanguage), strPort.c_str(), nBaud);
}

std::string LinkLostText(int nLanguage, LinkLoss loss, const std::string& strWhere)
{
    return Format(InLanguage(loss == LinkLoss::PortGone ? kPortGone : kSilent, nLanguage), strWhere.c_str());
}

std::string ConnectedText(int nLanguage, const std::string& strPort, unsigned nBaud, int nDeviceId, bool bSecure)
{
    const char* pszSecure = InLanguage(bSecure ? kSecureOn : kSecureOff, nLanguage);
    if (strPort.empty()) return Format(InLanguage(kConnectedUsb, nLanguage), nDeviceId, pszSecure);
    return Format(InLanguage(kConnectedSerial, nLanguage), strPort.c_str(), nBaud, nDeviceId, pszSecure);
}

}  // namespace flows
