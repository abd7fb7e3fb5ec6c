#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <quorvane/Files.h>
#include <quorvane/Limits.h>
#include <quorvane/Texts.h>

#include "Cli.h"

using quorvane::Text;
using quorvane::text;

int Cli::Param(const std::vector<std::string>& a)
{
    if (a.size() < 3 || (a[1] != "get" && a[1] != "set") || (a[1] == "get" && a.size() != 3) ||
        (a[1] == "set" && a.size() != 4))
        return Usage("param get NAME | param set NAME VALUE");
    const quorvane::ParamInfo* pParam = quorvane::findParam(a[2]);
    if (!pParam) {
        std::string strNames;
        for (const quorvane::ParamInfo& p : quorvane::params()) strNames += (strNames.empty() ? "" : " ") + p.name;
        return Usage("unknown parameter " + a[2] + " (" + strNames + ")");
    }
    const int nType = static_cast<int>(pParam->param);
    const std::vector<uint32_t>& rates = quorvane::baudRates();
    const long long nRates = static_cast<long long>(rates.size());
    if (a[1] == "set") {
        int nValueIndex = -1;
        long long nValue = 0;
        long long n = 0;
        if (nType == 3) {
            // A rate (57600) or its place in the list (1-8).
            nValueIndex = quorvane::parseDecimal(a[3], 0, 1000000000, &n) ? (n >= 1 && n <= nRates ? static_cast<int>(n) - 1 : BaudIndexOf(n)) : -1;
            if (nValueIndex < 0) {
                std::string strRates;
                for (uint32_t r : rates) strRates += " " + std::to_string(r);
                return Usage("baudrate takes" + strRates);
            }
            nValue = nValueIndex + 1;
        }
        if (int n2 = Connect()) return n2;
        if (nType != 3) {
            // Read as the dialog reads its value box.
            if (!quorvane::isDecimalText(a[3])) {
                EndWithMessage("set_param", Outcome::BadInput, text(Text::ParamValueBad));
                return Finish(m_rep);
            }
            nValue = std::min(static_cast<long long>(std::strtoull(a[3].c_str(), nullptr, 10)), 2147483647LL);
        }
        // The Module refuses a value outside the dialog's bounds, in the dialog's words.
        const bool bOk = Op("set_param", [&] {
            Mod().setParam(static_cast<quorvane::Param>(nType), static_cast<uint32_t>(nValue));
            m_rep.Set("type", nType);
            m_rep.Set("value", nValue);
            return std::string(text(Text::Success));
        });
        if (nType == 3 && bOk) m_json.Add("baud", static_cast<long long>(rates[nValueIndex]));
        return Finish(m_rep);
    }
    if (int n = Connect()) return n;
    long long v = 0;
    const bool bOk = Op("get_param", [&] {
        v = Mod().getParam(static_cast<quorvane::Param>(nType));
        m_rep.Set("type", nType);
        m_rep.Set("value", v);
        return std::string(text(Text::Success));
    });
    if (nType == 3 && bOk && v >= 1 && v <= nRates) m_json.Add("baud", static_cast<long long>(rates[v - 1]));
    int nExit = Finish(m_rep);
    if (!m_opt.bJson && bOk) {
        if (nType == 3 && v >= 1 && v <= nRates) m_out.Out(quorvane::format("%s = %u", a[2].c_str(), rates[v - 1]));
        else m_out.Out(quorvane::format("%s = %lld", a[2].c_str(), v));
    }
    return nExit;
}

int Cli::Rtc(const std::vector<std::string>& a)
{
    if (a.size() == 2 && a[1] == "get") {
        if (int n = Connect()) return n;
        Op("get_rtc", [&] {
            const quorvane::ClockTime t = Mod().clock();
            m_rep.SetText("rtc", quorvane::clockText(t));
            return std::string(text(Text::RtcGet));
        });
        int nExit = Finish(m_rep);
        if (!m_opt.bJson && nExit == EXIT_OK) m_out.Out(m_rep.Text("rtc"));
        return nExit;
    }
    if ((a.size() == 2 || a.size() == 3) && a[1] == "set") {
        quorvane::ClockTime dt;
        if (a.size() == 3) {
            char t = 0;
            if (std::sscanf(a[2].c_str(), "%d-%d-%d%c%d:%d:%d", &dt.year, &dt.month, &dt.day, &t, &dt.hour,
                            &dt.minute, &dt.second) != 7 ||
                (t != 'T' && t != ' ') || !quorvane::clockFits(dt))
                return Usage("rtc set takes YYYY-MM-DDTHH:MM:SS");
        } else {
            dt = quorvane::localClock();
        }
        if (int n = Connect()) return n;
        Op("set_rtc", [&] {
            Mod().setClock(dt);
            return std::string(text(Text::RtcSet));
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
            return std::string(text(Text::SnRead));
        });
        int nExit = Finish(m_rep);
        if (!m_opt.bJson && nExit == EXIT_OK) m_out.Out(Shown(m_rep.Text("sn")));
        return nExit;
    }
    if (a.size() == 3 && a[1] == "set") {
        if (int n = Connect()) return n;
        // Checked before anything is sent, in the module's bytes as the dialog counts them.
        std::string strBytes;
        try {
            strBytes = quorvane::serialNumberBytes(a[2]);
        } catch (const quorvane::Error& e) {
            EndWithMessage("set_module_sn", Outcome::BadInput, e.text());
            return Finish(m_rep);
        }
        Op("set_module_sn", [&] {
            m_rep.SetText("sn", quorvane::serialNumberText(strBytes));
            Mod().setSerialNumber(strBytes);
            return std::string(text(Text::Success));
        });
        return Finish(m_rep);
    }
    return Usage("sn get | sn set TEXT");
}

int Cli::Upgrade(const std::string& strFile)
{
    m_rep = CliReport();
    m_rep.SetText("file", strFile);
    std::vector<uint8_t> image;
    try {
        image = quorvane::readFirmwareFile(strFile);
    } catch (const quorvane::Error& e) {
        EndWithMessage("upgrade", e.kind() == quorvane::ErrorKind::BadInput ? Outcome::BadInput : Outcome::Failed,
                       e.text());
        return Finish(m_rep);
    }
    // The bar follows the link's progress, as in the dialog.
    Op("upgrade", [&] {
        m_rep.SetText("file", strFile);
        m_rep.Set("size", static_cast<long long>(image.size()));
        Mod().upgradeFirmware(image);
        return quorvane::resultText(0);
    });
    return Finish(m_rep);
}
