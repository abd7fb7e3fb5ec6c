#include <cstdio>
#include <ctime>

#include "Cli.h"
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
        // Connecting resets the controls, so the value is kept aside until then.
        int nValueIndex = -1;
        std::string strValue;
        long long n = 0;
        if (nType == 3) {
            // A rate (57600) or its place in the list (1-8).
            nValueIndex = ParseInt(a[3], 0, 1000000000, &n) ? (n >= 1 && n <= 8 ? static_cast<int>(n) - 1 : BaudIndexOf(n)) : -1;
            if (nValueIndex < 0) return Usage("baudrate takes 9600 19200 38400 57600 115200 230400 460800 921600");
        } else {
            strValue = a[3];
        }
        if (int n2 = Connect()) return n2;
        m_ui.m_inputs.nParamType = nType;
        m_ui.m_inputs.nParamValueIndex = nValueIndex;
        m_ui.m_inputs.strParamValue = strValue;
        m_flows.OnSetParam();
        if (nType == 3 && m_flows.LastReport().status == FlowStatus::Success)
            m_json.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[m_ui.m_inputs.nParamValueIndex]));
        return Finish();
    }
    if (int n = Connect()) return n;
    m_ui.m_inputs.nParamType = nType;
    m_flows.OnGetParam();
    const FlowReport& r = m_flows.LastReport();
    if (nType == 3 && r.status == FlowStatus::Success) {
        const long long v = r.Value("value", 0);
        if (v >= 1 && v <= 8) m_json.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[v - 1]));
    }
    int nExit = Finish();
    if (!m_opt.bJson && r.status == FlowStatus::Success) {
        const long long v = r.Value("value", 0);
        if (nType == 3 && v >= 1 && v <= 8) m_out.Out(Format("%s = %u", a[2].c_str(), BAUD_RATE_TABLE[v - 1]));
        else m_out.Out(Format("%s = %lld", a[2].c_str(), v));
    }
    return nExit;
}

int Cli::Rtc(const std::vector<std::string>& a)
{
    if (a.size() == 2 && a[1] == "get") {
        if (int n = Connect()) return n;
        m_flows.OnGetRtc();
        int nExit = Finish();
        if (!m_opt.bJson && nExit == EXIT_OK) m_out.Out(m_flows.LastReport().Text("rtc"));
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
        m_ui.m_inputs.dateTime = dt;
        m_flows.OnSetRtc();
        return Finish();
    }
    return Usage("rtc get | rtc set [YYYY-MM-DDTHH:MM:SS]");
}

int Cli::Sn(const std::vector<std::string>& a)
{
    if (a.size() == 2 && a[1] == "get") {
        if (int n = Connect()) return n;
        m_flows.OnGetModuleSN();
        int nExit = Finish();
        if (!m_opt.bJson && nExit == EXIT_OK) m_out.Out(m_flows.LastReport().Text("sn"));
        return nExit;
    }
    if (a.size() == 3 && a[1] == "set") {
        if (int n = Connect()) return n;
        m_ui.m_inputs.strModuleSN = a[2];
        m_flows.OnSetModuleSN();
        return Finish();
    }
    return Usage("sn get | sn set TEXT");
}
