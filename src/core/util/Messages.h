// Where warnings meant for the operator go (text, caption). The dialog and
// the CLI install their own; the default writes to stderr. The lower layers
// (the drive scan, the link) show through here and know nothing of windows.
#pragma once

#include <functional>
#include <string>

using ProtocolMessageBox = std::function<void(const std::string& strText, const std::string& strCaption)>;
void SetProtocolMessageBox(ProtocolMessageBox fn);
// Goes to the sink of the innermost CMessageScope on this thread when it has
// one, else to the process-wide target.
void ShowProtocolMessage(const std::string& strText, const std::string& strCaption);
// The process-wide target alone.
void ShowProcessWideMessage(const std::string& strText, const std::string& strCaption);

// While one lives, what is shown on this thread goes to *pSink (read at each
// message; an empty one means the process-wide target).
class CMessageScope {
public:
    explicit CMessageScope(const ProtocolMessageBox* pSink);
    ~CMessageScope();
    CMessageScope(const CMessageScope&) = delete;
    CMessageScope& operator=(const CMessageScope&) = delete;

private:
    const ProtocolMessageBox* m_pPrevious;
};
