#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Cli.h"
#include "QuorvaneVersion.h"
#include "flows/FlowsFolder.h"
#include "flows/FlowsInternal.h"
#include "module/ManifestCheck.h"
#include "protocol/Protocol.h"
#include "protocol/ResultText.h"
#include "util/Calendar.h"
#include "util/ParseInt.h"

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
        if (!CheckId(strId)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_inputs.strUserId = strId;
        m_ui.m_paths = {strOut};
        if (Flow([&] { m_flows.OnUpTemplate(); })) m_flows.OnSaveTemplate();
        return Finish();
    }
    if (a.size() == 4 && a[1] == "put") {
        if (!CheckId(a[2]) || !CheckTemplateFile(a[3])) return m_nBadInputExit;
        if (int n = Connect()) return n;
        m_ui.m_paths = {a[3]};
        m_ui.m_inputs.strUserId = a[2];
        if (Flow([&] { m_flows.OnOpenTemplate(); })) m_flows.OnDownTemplate();
        return Finish();
    }
    return Usage("template get ID -o FILE.fpt | template put ID FILE.fpt");
}
