// Everything one run of a command prints, stdout and stderr. With several
// modules each run has its own, and every line it writes names its port;
// lines from different runs never mix within a line.
#pragma once

#include <cstdio>
#include <string>

#include <quorvane/Texts.h>

class JsonObject;

// Text that came from the module or a file, for one line of output: control
// characters shown as escapes (\x1b, \n) so they cannot move the cursor,
// retitle the window or start a line of their own.
std::string Shown(const std::string& strText);

class CliOutput {
public:
    // strPort empty: one module, lines as they are.
    explicit CliOutput(std::string strPort = {});

    const std::string& Port() const { return m_strPort; }
    bool Prefixed() const { return !m_strPort.empty(); }

    // One or more lines (no trailing line break needed) to stdout / stderr.
    void Out(const std::string& strText);
    void Err(const std::string& strText);
    // One JSON object on one stdout line, never prefixed: with several
    // modules it carries its "port" instead.
    void Json(const JsonObject& o);
    // The progress bar: stderr as it is, redrawn in place (one module only).
    // Its line stays open until EndBar, or until any other line is written.
    void Bar(const std::string& strText);
    void EndBar();

    // How many JSON objects it printed.
    int JsonCount() const { return m_nJson; }

    // The output of runs not tied to a module: usage, options, the table.
    static CliOutput& Plain();
    // The output of the run on this thread (Plain unless set; null: silent),
    // for what the link reports on its own.
    static CliOutput* Current();
    static void SetCurrent(CliOutput* pOut);

private:
    void Lines(FILE* f, const std::string& strText);

    std::string m_strPort;
    int m_nJson = 0;
};

