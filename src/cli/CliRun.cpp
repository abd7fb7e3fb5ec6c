#include "Cli.h"

#include "util/ParseInt.h"

std::string GangRefusal(const std::vector<std::string>& a)
{
    const std::string& c = a[0];
    if (c == "ports" || c == "scan" || c == "keygen") return c + " is not a command for several modules";
    // The flows keep one image for the whole process: one module at a time.
    auto has = [&](const char* pszArg) {
        for (size_t i = 1; i < a.size(); ++i)
            if (a[i] == pszArg) return true;
        return false;
    };
    if (c == "image") return "image capture takes one module";
    if ((c == "enroll" || c == "identify") && has("--image")) return c + " --image takes one module";
    return {};
}

int Cli::Run()
{
    const std::vector<std::string>& a = m_opt.args;
    const std::string& c = a[0];
    if (m_out.Prefixed() && m_opt.bJson) m_json.Add("port", m_out.Port());
    m_json.Add("command", c);
    auto simple = [&](size_t nArgs, const char* pszUsage, const std::function<void()>& fn) {
        if (a.size() != nArgs) return Usage(pszUsage);
        if (int n = Connect()) return n;
        fn();
        return Finish();
    };

    if (c == "ports") return Ports();
    if (c == "scan") return Scan(a);
    if (c == "keygen") return Keygen(a);
    if (c == "test") {
        if (a.size() != 1) return Usage("test takes no arguments");
        if (int n = Connect()) return n;
        // The dialog's line for a link that answered, unless Connect left one of its own.
        const std::string& strText = m_ui.m_inputs.strResult;
        return Emit(true, 0, strText.empty() ? "Result : Success" : strText, EXIT_OK);
    }
    if (c == "enroll") return Enroll(a);
    if (c == "verify" || c == "status" || (c == "delete" && a.size() == 2 && a[1] != "--all")) {
        if (a.size() != 2) return Usage(c + " ID");
        if (!CheckId(a[1])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_inputs.strUserId = a[1];
        if (c == "verify") m_flows.OnVerify();
        else if (c == "status") m_flows.OnGetStatus();
        else m_flows.OnDeleteId();
        return Finish();
    }
    if (c == "delete") return simple(2, "delete ID | delete --all", [&] { m_flows.OnDeleteAll(); });
    if (c == "identify") return Identify(a);
    if (c == "verify-template") return VerifyTemplate(a);
    if (c == "finger") return simple(1, "finger", [&] { m_flows.OnIsPressFinger(); });
    if (c == "count") return simple(1, "count", [&] { m_flows.OnGetUserCount(); });
    if (c == "empty-id") return simple(1, "empty-id", [&] { m_flows.OnGetEmptyId(); });
    if (c == "broken") return simple(1, "broken", [&] { m_flows.OnGetBrokenId(); });
    if (c == "list") return simple(1, "list", [&] { m_flows.OnGetEnrolledIdList(); });
    if (c == "template") return Template(a);
    if (c == "backup") {
        if (a.size() != 2) return Usage("backup DIR");
        return Backup(a[1]);
    }
    if (c == "restore") return Restore(a);
    if (c == "diff") {
        if (a.size() != 2) return Usage("diff DIR");
        return Diff(a[1]);
    }
    if (c == "image") return ImageCapture(a);
    if (c == "param") return Param(a);
    if (c == "sn") return Sn(a);
    if (c == "rtc") return Rtc(a);
    if (c == "standby") return simple(1, "standby", [&] { m_flows.OnEnterStandby(); });
    if (c == "adjust-sensor") return simple(1, "adjust-sensor", [&] { m_flows.OnAdjustSensor(); });
    if (c == "upgrade") {
        if (a.size() != 2) return Usage("upgrade FILE");
        if (!CheckFirmwareFile(a[1])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {a[1]};
        m_flows.OnUpgrade();
        return Finish();
    }
    return Usage("unknown command " + c);
}
