#include <quorvane/Files.h>
#include <quorvane/Texts.h>

#include "Cli.h"

int Cli::Template(const std::vector<std::string>& a)
{
    if (a.size() >= 2 && a[1] == "get") {
        std::string strId, strOut;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
            else if (strId.empty()) strId = a[i];
            else return Usage("template get: unexpected argument " + a[i]);
        }
        if (strId.empty() || strOut.empty()) return Usage("template get ID -o FILE.fpt");
        int nSlot = 0;
        if (!CheckId(strId, &nSlot)) return m_nBadInputExit;
        if (!CheckOutputFile(quorvane::templateFileName(strOut), true, "save_template")) return Finish(m_rep);
        if (int n = Connect()) return n;
        std::vector<uint8_t> templ;
        const bool bRead = Op("up_template", [&] {
            m_rep.Set("id", nSlot);
            templ = Mod().getTemplate(nSlot);
            m_rep.Set("size", static_cast<long long>(templ.size()));
            return std::string(quorvane::text(quorvane::Text::Success));
        });
        if (!bRead) return Finish(m_rep);
        // Saved as the dialog's Save Template saves: biometric data, owner only.
        m_rep = CliReport();
        const std::string strPath = quorvane::templateFileName(strOut);
        m_rep.SetText("file", strPath);
        try {
            quorvane::writeTemplateFile(strPath, templ);
            EndWithMessage("save_template", Outcome::Success, quorvane::text(quorvane::Text::TemplateSaved));
        } catch (const quorvane::Error& e) {
            // The read's success is not the command's: the result is the failed save.
            EndWithMessage("save_template", Outcome::Failed, e.text());
            m_strResult = e.text();
        }
        return Finish(m_rep);
    }
    if (a.size() == 4 && a[1] == "put") {
        int nSlot = 0;
        if (!CheckId(a[2], &nSlot) || !CheckTemplateFile(a[3])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        std::vector<uint8_t> templ;
        if (!ReadTemplateFile(a[3], templ)) return Finish(m_rep);
        Op("down_template", [&] {
            m_rep.Set("id", nSlot);
            Mod().putTemplate(nSlot, templ);
            return std::string(quorvane::text(quorvane::Text::Success));
        });
        return Finish(m_rep);
    }
    return Usage("template get ID -o FILE.fpt | template put ID FILE.fpt");
}

bool Cli::ReadTemplateFile(const std::string& strPath, std::vector<uint8_t>& templ)
{
    try {
        templ = quorvane::readTemplateFile(strPath);
        return true;
    } catch (const quorvane::Error& e) {
        // Checked before connecting; only a file changed since then gets here.
        m_rep = CliReport();
        m_rep.SetText("file", strPath);
        EndWithMessage("open_template", Outcome::Failed, e.text());
        return false;
    }
}
