#include "util/Messages.h"

#include <cstdio>

namespace {

ProtocolMessageBox& MessageBoxHook()
{
    static ProtocolMessageBox fn;
    return fn;
}

thread_local const ProtocolMessageBox* t_pScopeSink = nullptr;

}  // namespace

void SetProtocolMessageBox(ProtocolMessageBox fn) { MessageBoxHook() = std::move(fn); }

void ShowProcessWideMessage(const std::string& strText, const std::string& strCaption)
{
    if (MessageBoxHook()) {
        MessageBoxHook()(strText, strCaption);
        return;
    }
    if (strCaption.empty()) std::fprintf(stderr, "%s\n", strText.c_str());
    else std::fprintf(stderr, "%s: %s\n", strCaption.c_str(), strText.c_str());
}

void ShowProtocolMessage(const std::string& strText, const std::string& strCaption)
{
    if (t_pScopeSink && *t_pScopeSink) (*t_pScopeSink)(strText, strCaption);
    else ShowProcessWideMessage(strText, strCaption);
}

CMessageScope::CMessageScope(const ProtocolMessageBox* pSink) : m_pPrevious(t_pScopeSink) { t_pScopeSink = pSink; }
CMessageScope::~CMessageScope() { t_pScopeSink = m_pPrevious; }
