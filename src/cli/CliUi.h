// The flows' operator interface on a terminal: inputs come from the command
// line, result texts go to stdout, message boxes to stderr, progress to a bar.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "CliOutput.h"
#include "CliPlatform.h"
#include "flows/FlowUi.h"

class CliUi : public FlowUi {
public:
    // bProgress: a bar may be drawn (and is, when stderr is a terminal).
    CliUi(CliOutput& out, bool bProgress);

    // What the "dialog's controls" hold; commands set it before a flow runs.
    FlowControls m_inputs;
    // Paths the file and folder boxes answer with, in order.
    std::deque<std::string> m_paths;
    // Called at every pump: where the CLI presses Stop.
    std::function<void()> m_onPump;
    // Called when the result box changes (for identify --repeat).
    std::function<void(const std::string&)> m_onResult;

    std::vector<std::string> m_messages;  // message boxes shown, in order
    FlowDateTime m_dateTime;
    int m_nParamValueIndex = -1;

    void ReadControls(FlowControls& controls) override;
    void WriteControls(const FlowControls& controls) override;
    void Pump() override;
    bool IsClosing() const override;
    FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption, FlowIcon icon,
                          FlowButtons buttons) override;
    // The command itself was the operator's answer.
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath) override;
    bool ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath) override;
    bool ChooseFolder(const std::string& strTitle, std::string& strPath) override;
    void EnableCommandControls(bool) override {}
    void EnableControl(int, bool) override {}
    void SetImage(const uint8_t*, int, int, bool) override {}
    void ClearImage() override {}
    void ShowParamValueList(bool) override {}
    void SelectParamValue(int nIndex) override { m_nParamValueIndex = nIndex; }
    void SetDateTime(const FlowDateTime& dateTime) override { m_dateTime = dateTime; }
    void OnProgress(const FlowProgress& progress) override;

    // Ends a progress bar line, if one is drawn.
    void EndProgress();
    // True when transfers draw a bar (stderr is a terminal, one module, neither --quiet nor --json).
    bool ShowsProgress() const { return m_bProgressTty; }

private:
    CliOutput& m_out;
    bool m_bProgressTty;
    bool m_bBarShown = false;
    std::string m_strLastResult;
    // The transfer the bar shows: where and when its first report came.
    std::string m_strTransfer;
    long long m_nWireSeen = -1;
    long long m_nDoneAtFirst = 0;
    std::chrono::steady_clock::time_point m_tFirst, m_tDrawn;
    int m_nPercentDrawn = -1;
};
