#include "Cli.h"
#include "flows/FlowTexts.h"
#include "util/FileAccess.h"
#include "protocol/Protocol.h"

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
        if (int n = Connect()) return n;
        std::vector<uint8_t> templ;
        const bool bRead = Op("up_template", [&] {
            m_rep.Set("id", nSlot);
            templ = Mod().getTemplate(nSlot);
            m_rep.Set("size", static_cast<long long>(templ.size()));
            return std::string(texts::SUCCESS_TEXT);
        });
        if (!bRead) return Finish(m_rep);
        // Saved as the dialog's Save Template saves: biometric data, owner only.
        m_rep = FlowReport();
        const std::string strPath = ops::TemplateFileName(strOut);
        m_rep.SetText("file", strPath);
        switch (files::WriteWholeFile(strPath, templ.data(), templ.size(), false, files::FileAccess::Private)) {
        case files::FileStatus::Ok:
            EndWithMessage("save_template", FlowStatus::Success, texts::TEMPLATE_SAVED_TEXT);
            break;
        case files::FileStatus::OpenFailed:
            EndWithMessage("save_template", FlowStatus::Failed,
                           texts::TemplateCreateFailedText(files::LastFileError()));
            break;
        default:
            EndWithMessage("save_template", FlowStatus::Failed,
                           texts::TemplateWriteFailedText(files::LastFileError()));
            break;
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
            return std::string(texts::SUCCESS_TEXT);
        });
        return Finish(m_rep);
    }
    return Usage("template get ID -o FILE.fpt | template put ID FILE.fpt");
}

bool Cli::ReadTemplateFile(const std::string& strPath, std::vector<uint8_t>& templ)
{
    templ.resize(TEMPLATE_BUFFER_SIZE);
    size_t nRead = 0;
    const files::FileStatus status = files::ReadWholeFile(strPath, templ.data(), templ.size(), &nRead, false);
    templ.resize(nRead);
    if (status == files::FileStatus::Ok) return true;
    // Checked before connecting; only a file changed since then gets here.
    m_rep = FlowReport();
    m_rep.SetText("file", strPath);
    EndWithMessage("open_template", FlowStatus::Failed,
                   status == files::FileStatus::TooLarge ? texts::TemplateTooLargeText()
                                                         : texts::TemplateOpenFailedText(files::LastFileError()));
    return false;
}
