// Runs a program to completion for a test and collects what it printed.
#pragma once

#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

struct ProcessResult {
    int nExit = -1;       // exit status, or 128 + signal
    std::string strOut;   // stdout
    std::string strErr;   // stderr
    bool bTimedOut = false;
};

// argv[0] is the program path. onOutput, when given, sees stdout as it grows
// and may return a signal number to send to the process (0 for none); it is
// asked again after every chunk until it returns nonzero once.
ProcessResult RunProcess(const std::vector<std::string>& argv, int nTimeoutMs = 60000,
                         const std::vector<std::string>& env = {},
                         std::function<int(const std::string& strOut)> onOutput = nullptr);

// Starts argv[0] in the background, stdin from /dev/null, stdout and stderr
// into strLog: the pid, or -1. For a test that signals it and waits itself.
pid_t SpawnLogged(std::vector<std::string> argv, const std::string& strLog);
