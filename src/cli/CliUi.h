// What the operator sees of a command besides its result: the link's and
// the command's messages on stderr, and a progress bar for long transfers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <quorvane/Module.h>

#include "CliOutput.h"
#include "CliPlatform.h"

class CliUi {
public:
    // bProgress: progress may be shown (and is, when stderr is a terminal):
    // a bar redrawn in place for one module; with several (out names its
    // port) a line now and then, as bars of different modules would fight
    // over one line.
    CliUi(CliOutput& out, bool bProgress);

    std::vector<std::string> m_messages;  // messages shown, in order

    // What the dialog shows in a message box, on stderr (after the caption).
    void Message(const std::string& strText, const std::string& strCaption = "");
    void OnProgress(const quorvane::Progress& progress);
    // Ends a progress bar line, if one is drawn.
    void EndProgress();
    // True when transfers show progress (stderr is a terminal, neither --quiet nor --json).
    bool ShowsProgress() const { return m_bProgressTty; }

private:
    CliOutput& m_out;
    bool m_bProgressTty;
    bool m_bBarShown = false;
    // The transfer the bar shows: where and when its first report came.
    std::string m_strTransfer;
    long long m_nWireSeen = -1;
    long long m_nDoneAtFirst = 0;
    std::chrono::steady_clock::time_point m_tFirst, m_tDrawn;
    int m_nPercentDrawn = -1;
    // Several modules: the quarter of the transfer last told in a line.
    int m_nQuarterTold = -1;
};
