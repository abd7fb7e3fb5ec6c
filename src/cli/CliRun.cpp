#include <quorvane/Texts.h>

#include "Cli.h"

std::string GangRefusal(const std::vector<std::string>& a)
{
    const std::string& c = a[0];
    if (c == "ports" || c == "scan" || c == "keygen") return c + " is not a command for several modules";
    // Every module would write the one file named, and all but the last would be lost.
    if (c == "image" || (c == "template" && a.size() > 1 && a[1] == "get"))
        return c + " " + (a.size() > 1 ? a[1] : std::string()) + " writes one file: give one --port";
    return {};
}

int Cli::Run()
{
    const std::vector<std::string>& a = m_opt.args;
    const std::string& c = a[0];
    if (m_out.Prefixed() && m_opt.bJson) m_json.Add("port", m_out.Port());
    m_json.Add("command", c);
    // A command of fixed arguments run on the Module as the dialog's flow pszFlow.
    auto onModule = [&](size_t nArgs, const char* pszUsage, const char* pszFlow,
                        const std::function<std::string()>& fn) {
        if (a.size() != nArgs) return Usage(pszUsage);
        if (int n = Connect()) return n;
        Op(pszFlow, fn);
        return Finish(m_rep);
    };

    if (c == "ports") return Ports();
    if (c == "scan") return Scan(a);
    if (c == "keygen") return Keygen(a);
    if (c == "test") {
        if (a.size() != 1) return Usage("test takes no arguments");
        if (int n = Connect()) return n;
        // The dialog's line for a link that answered, unless Connect left one of its own.
        const std::string& strText = m_strResult;
        return Emit(true, 0, strText.empty() ? "Result : Success" : strText, EXIT_OK);
    }
    if (c == "enroll") return Enroll(a);
    if (c == "verify" || c == "status" || (c == "delete" && a.size() == 2 && a[1] != "--all")) {
        if (a.size() != 2) return Usage(c + " ID");
        int nSlot = 0;
        if (!CheckId(a[1], &nSlot)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        if (c == "verify") return Verify(nSlot);
        if (c == "status") {
            Op("get_status", [&] {
                m_rep.Set("id", nSlot);
                const bool bUsed = Mod().isSlotUsed(nSlot);
                m_rep.Set("occupied", bUsed);
                return quorvane::statusText(bUsed);
            });
        } else {
            Op("delete_id", [&] {
                m_rep.Set("id", nSlot);
                Mod().deleteTemplate(nSlot);
                return std::string(quorvane::text(quorvane::Text::Success));
            });
        }
        return Finish(m_rep);
    }
    if (c == "delete")
        return onModule(2, "delete ID | delete --all", "delete_all", [&] {
            // The dialog asks first, naming how many go; the command was the answer.
            Mod().templateCount();
            Mod().deleteAll();
            return std::string(quorvane::text(quorvane::Text::Success));
        });
    if (c == "identify") return Identify(a);
    if (c == "verify-template") return VerifyTemplate(a);
    if (c == "finger") {
        if (a.size() != 1) return Usage("finger");
        if (int n = Connect()) return n;
        return Finger();
    }
    if (c == "count")
        return onModule(1, "count", "get_user_count", [&] {
            const int nCount = Mod().templateCount();
            m_rep.Set("count", nCount);
            return quorvane::countText(nCount);
        });
    if (c == "empty-id")
        return onModule(1, "empty-id", "get_empty_id", [&] {
            const int nId = Mod().firstEmptySlot();
            m_rep.Set("id", nId);
            return quorvane::emptyIdText(nId);
        });
    if (c == "broken")
        return onModule(1, "broken", "get_broken_id", [&] {
            const quorvane::BrokenSlots b = Mod().brokenSlots();
            m_rep.Set("count", b.count);
            m_rep.Set("first", b.first);
            return quorvane::brokenText(b);
        });
    if (c == "list")
        return onModule(1, "list", "get_enrolled_id_list", [&] {
            m_rep.anIds = Mod().enrolledSlots();
            m_rep.Set("count", static_cast<long long>(m_rep.anIds.size()));
            return quorvane::enrolledListText(m_rep.anIds);
        });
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
    if (c == "standby")
        return onModule(1, "standby", "enter_standby", [&] {
            Mod().enterStandby();
            return std::string(quorvane::text(quorvane::Text::Success));
        });
    if (c == "adjust-sensor")
        return onModule(1, "adjust-sensor", "adjust_sensor", [&] {
            Mod().calibrateSensor();
            return std::string(quorvane::text(quorvane::Text::Adjusted));
        });
    if (c == "upgrade") {
        if (a.size() != 2) return Usage("upgrade FILE");
        if (!CheckFirmwareFile(a[1])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        return Upgrade(a[1]);
    }
    return Usage("unknown command " + c);
}

void CliReport::Set(const std::string& strKey, long long nValue)
{
    for (auto& v : values)
        if (v.first == strKey) {
            v.second = nValue;
            return;
        }
    values.emplace_back(strKey, nValue);
}

void CliReport::SetText(const std::string& strKey, const std::string& strValue)
{
    for (auto& t : texts)
        if (t.first == strKey) {
            t.second = strValue;
            return;
        }
    texts.emplace_back(strKey, strValue);
}

std::string CliReport::Text(const std::string& strKey) const
{
    for (const auto& t : texts)
        if (t.first == strKey) return t.second;
    return {};
}

bool Cli::Op(const char* pszFlow, const std::function<std::string()>& fn, const char* pszCanceled)
{
    m_rep = CliReport();
    m_rep.strFlow = pszFlow;
    std::string& strResult = m_strResult;
    try {
        strResult = fn();
        m_rep.status = Outcome::Success;
        return true;
    } catch (const quorvane::Error& e) {
        switch (e.kind()) {
        case quorvane::ErrorKind::BadInput:
            m_ui.Message(e.text());
            m_rep.status = Outcome::BadInput;
            break;
        case quorvane::ErrorKind::Cancelled:
            if (pszCanceled) strResult = pszCanceled;
            m_rep.status = Outcome::Canceled;
            break;
        default:
            if (e.code() == quorvane::result::DuplicatedId && e.slot()) {
                strResult = quorvane::duplicateText(e.slot());
                m_rep.Set("duplicate_id", e.slot());
            } else {
                strResult = e.text();
            }
            m_rep.status = Outcome::Failed;
            m_rep.nResult = e.code();
            break;
        }
        return false;
    }
}

void Cli::EndWithMessage(const char* pszFlow, Outcome status, const std::string& strText,
                         const std::string& strCaption)
{
    m_rep.strFlow = pszFlow;
    m_ui.Message(strText, strCaption);
    m_rep.status = status;
}

int Cli::ExitOf(const CliReport& r) const
{
    switch (r.status) {
    case Outcome::Success: return EXIT_OK;
    case Outcome::BadInput: return EXIT_USAGE;
    case Outcome::Failed: return r.nResult == quorvane::result::CommFail ? EXIT_LINK : EXIT_FAILED;
    default: return EXIT_FAILED;
    }
}

int Cli::Emit(bool bOk, int nResult, const std::string& strText, int nExit)
{
    m_ui.EndProgress();
    if (m_opt.bJson) {
        m_json.Add("ok", bOk);
        m_json.Add("result", nResult);
        m_json.Add("text", CrlfToLf(strText));
        if (!m_ui.m_messages.empty()) m_json.Add("messages", m_ui.m_messages);
        if (m_out.Prefixed()) m_json.Add("exit", nExit);
        m_out.Json(m_json);
    } else if (!strText.empty()) {
        m_out.Out(CrlfToLf(strText));
    }
    return nExit;
}

int Cli::Finish(const CliReport& r)
{
    for (const auto& v : r.values) m_json.Add(v.first, v.second);
    for (const auto& t : r.texts) m_json.Add(t.first, t.second);
    if (r.strFlow == "get_enrolled_id_list" || !r.anIds.empty()) m_json.Add("ids", r.anIds);
    if (r.status == Outcome::Canceled) m_json.Add("canceled", true);
    const int nExit = ExitOf(r);
    return Emit(nExit == EXIT_OK, r.status == Outcome::Success ? 0 : r.nResult, m_strResult, nExit);
}
