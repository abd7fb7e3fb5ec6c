#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Cli.h"
#include "flows/FlowTexts.h"
#include "util/FileAccess.h"
#include "module/ParamRange.h"
#include "protocol/Protocol.h"
#include "util/Calendar.h"
#include "util/ParseInt.h"

int Cli::Param(const std::vector<std::string>& a)
{
    if (a.size() < 3 || (a[1] != "get" && a[1] != "set") || (a[1] == "get" && a.size() != 3) ||
        (a[1] == "set" && a.size() != 4))
        return Usage("param get NAME | param set NAME VALUE");
    auto it = ParamNames().find(a[2]);
    if (it == ParamNames().end())
        return Usage("unknown parameter " + a[2] +
                     " (device-id security-level duplication-check baudrate auto-learn)");
    const int nType = it->second;
    if (a[1] == "set") {
        int nValueIndex = -1;
        long long nValue = 0;
        long long n = 0;
        if (nType == 3) {
            // A rate (57600) or its place in the list (1-8).
            nValueIndex = ParseInt(a[3], 0, 1000000000, &n) ? (n >= 1 && n <= 8 ? static_cast<int>(n) - 1 : BaudIndexOf(n)) : -1;
            if (nValueIndex < 0) return Usage("baudrate takes 9600 19200 38400 57600 115200 230400 460800 921600");
            nValue = nValueIndex + 1;
        }
        if (int n2 = Connect()) return n2;
        if (nType != 3) {
            // Read as the dialog reads its value box.
            if (!CFlows::IsDecimalText(a[3])) {
                EndWithMessage("set_param", FlowStatus::BadInput, texts::PARAM_VALUE_BAD_TEXT);
                return Finish(m_rep);
            }
            nValue = std::min(static_cast<long long>(std::strtoull(a[3].c_str(), nullptr, 10)), 2147483647LL);
        }
        const ParamRange& range = PARAM_RANGES[nType];
        if (!range.Contains(nValue)) {
            EndWithMessage("set_param", FlowStatus::BadInput, range.Message());
            return Finish(m_rep);
        }
        const bool bOk = Op("set_param", [&] {
            m_rep.Set("type", nType);
            m_rep.Set("value", nValue);
            Mod().setParam(static_cast<quorvane::Param>(nType), static_cast<uint32_t>(nValue));
            return std::string(texts::SUCCESS_TEXT);
        });
        if (nType == 3 && bOk) m_json.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[nValueIndex]));
        return Finish(m_rep);
    }
    if (int n = Connect()) return n;
    long long v = 0;
    const bool bOk = Op("get_param", [&] {
        v = Mod().getParam(static_cast<quorvane::Param>(nType));
        m_rep.Set("type", nType);
        m_rep.Set("value", v);
        return std::string(texts::SUCCESS_TEXT);
    });
    if (nType == 3 && bOk && v >= 1 && v <= 8) m_json.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[v - 1]));
    int nExit = Finish(m_rep);
    if (!m_opt.bJson && bOk) {
        if (nType == 3 && v >= 1 && v <= 8) m_out.Out(Format("%s = %u", a[2].c_str(), BAUD_RATE_TABLE[v - 1]));
        else m_out.Out(Format("%s = %lld", a[2].c_str(), v));
    }
    return nExit;
}

int Cli::Rtc(const std::vector<std::string>& a)
{
    if (a.size() == 2 && a[1] == "get") {
        if (int n = Connect()) return n;
        Op("get_rtc", [&] {
            const quorvane::ClockTime t = Mod().clock();
            m_rep.SetText("rtc", texts::RtcText(t.year, t.month, t.day, t.hour, t.minute, t.second));
            return std::string(texts::RTC_GET_TEXT);
        });
        int nExit = Finish(m_rep);
        if (!m_opt.bJson && nExit == EXIT_OK) m_out.Out(m_rep.Text("rtc"));
        return nExit;
    }
    if ((a.size() == 2 || a.size() == 3) && a[1] == "set") {
        FlowDateTime dt;
        if (a.size() == 3) {
            char t = 0;
            if (std::sscanf(a[2].c_str(), "%d-%d-%d%c%d:%d:%d", &dt.nYear, &dt.nMonth, &dt.nDay, &t, &dt.nHour,
                            &dt.nMinute, &dt.nSecond) != 7 ||
                (t != 'T' && t != ' ') || dt.nYear < 2000 || dt.nYear > 2099 || dt.nMonth < 1 || dt.nMonth > 12 ||
                dt.nDay < 1 || dt.nDay > 31 || dt.nHour < 0 || dt.nHour > 23 || dt.nMinute < 0 ||
                dt.nMinute > 59 || dt.nSecond < 0 || dt.nSecond > 59)
                return Usage("rtc set takes YYYY-MM-DDTHH:MM:SS");
        } else {
            std::time_t now = std::time(nullptr);
            std::tm tmNow;
            LocalTime(now, &tmNow);
            dt.nYear = tmNow.tm_year + 1900;
            dt.nMonth = tmNow.tm_mon + 1;
            dt.nDay = tmNow.tm_mday;
            dt.nHour = tmNow.tm_hour;
            dt.nMinute = tmNow.tm_min;
            dt.nSecond = tmNow.tm_sec;
        }
        if (int n = Connect()) return n;
        Op("set_rtc", [&] {
            Mod().setClock({dt.nYear, dt.nMonth, dt.nDay, dt.nHour, dt.nMinute, dt.nSecond});
            return std::string(texts::RTC_SET_TEXT);
        });
        return Finish(m_rep);
    }
    return Usage("rtc get | rtc set [YYYY-MM-DDTHH:MM:SS]");
}

int Cli::Sn(const std::vector<std::string>& a)
{
    if (a.size() == 2 && a[1] == "get") {
        if (int n = Connect()) return n;
        Op("get_module_sn", [&] {
            m_rep.SetText("sn", Mod().serialNumber());
            return std::string(texts::SN_READ_TEXT);
        });
        int nExit = Finish(m_rep);
        if (!m_opt.bJson && nExit == EXIT_OK) m_out.Out(m_rep.Text("sn"));
        return nExit;
    }
    if (a.size() == 3 && a[1] == "set") {
        if (int n = Connect()) return n;
        // The dialog counts characters, and sends what fits the module's bytes.
        if (ops::CountChars(a[2]) > MODULE_SN_CHARS) {
            EndWithMessage("set_module_sn", FlowStatus::BadInput, texts::SnTooLongText());
            return Finish(m_rep);
        }
        uint8_t abySN[MODULE_SN_CHARS + 1];
        ops::EncodeModuleSN(a[2], abySN);
        Op("set_module_sn", [&] {
            m_rep.SetText("sn", ops::DecodeModuleSN(abySN, MODULE_SN_CHARS));
            Mod().setSerialNumber(reinterpret_cast<const char*>(abySN));
            return std::string(texts::SUCCESS_TEXT);
        });
        return Finish(m_rep);
    }
    return Usage("sn get | sn set TEXT");
}

int Cli::Upgrade(const std::string& strFile)
{
    m_rep = FlowReport();
    m_rep.SetText("file", strFile);
    files::CReadFile file;
    if (!file.Open(strFile)) {
        EndWithMessage("upgrade", FlowStatus::Failed, texts::FirmwareOpenFailedText(files::LastFileError()));
        return Finish(m_rep);
    }
    if (file.Size() > static_cast<uint64_t>(texts::FIRMWARE_MAX_BYTES)) {
        EndWithMessage("upgrade", FlowStatus::BadInput, texts::FirmwareTooLargeText(file.Size()));
        return Finish(m_rep);
    }
    std::vector<uint8_t> image(static_cast<size_t>(file.Size()));
    errno = 0;
    if (file.ReadAt(0, image.data(), image.size()) != image.size()) {
        EndWithMessage("upgrade", FlowStatus::Failed,
                       texts::FirmwareOpenFailedText(errno ? files::LastFileError() : texts::FILE_ENDED_EARLY_TEXT));
        return Finish(m_rep);
    }
    file.Close();
    // The bar follows the link's progress, as in the dialog.
    Op("upgrade", [&] {
        m_rep.SetText("file", strFile);
        m_rep.Set("size", static_cast<long long>(image.size()));
        Mod().upgradeFirmware(image);
        return texts::FlowResultText(0);
    });
    return Finish(m_rep);
}
