// Runs a program with its stderr on a terminal of its own (where
// quorvane-cli draws its progress) and its stdout on a pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "RunProcess.h"

// argv[0] is the program path; QUORVANE_PORT is left out of its environment.
// onErr, when given, sees what the terminal showed so far and may return a
// signal to send (0 for none); once it returned one it is not asked again.
ProcessResult RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            std::function<int(const std::string& strErr)> onErr = nullptr, int nTimeoutMs = 60000);

// The terminal's lines as an operator reads them: split at line breaks, each
// the text after its last carriage return (what was drawn over stays hidden).
std::vector<std::string> ShownLines(const std::string& strTerminal);
