// The command line: link options, the command and its arguments, --help.
#pragma once

#include <string>
#include <vector>

#include "CliOutput.h"

enum ExitCode { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_LINK = 3 };

struct Options {
    std::string strPort;
    std::vector<std::string> ports;  // every --port given, in order
    bool bAllPorts = false;
    int nBaudIndex = 4;
    bool bUsb = false;
    int nDeviceId = 0;
    int nCapacity = 3000;
    bool bCapacityGiven = false;  // else the module's own, found at open
    long long nTimeoutMs = 0;     // each finger wait at most this long; 0: no limit
    bool bSecure = false;
    bool bJson = false;
    bool bQuiet = false;
    std::vector<std::string> args;  // the command and its arguments
};

// False when the run ends here (help, version, a bad option): *pnExit says how.
bool ParseOptions(int argc, char** argv, Options& opt, int* pnExit);

// "quorvane-cli: WHY (see --help)" on stderr; EXIT_USAGE.
int Usage(CliOutput& out, const std::string& strWhy);

// The place of a baud rate in the table, or -1.
int BaudIndexOf(long long nRate);
