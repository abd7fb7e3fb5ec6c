// What the command line asks of a simulator, and the parts of running one
// that differ between systems (SimMainLinux.cpp, SimMainWin32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "SimModule.h"

struct SimMainOptions {
    SimOptions sim;
    bool bPace = false;
    bool bStrictBaud = false;
    std::string strCtl;
    std::string strUsbSocket;
    bool bUsbTcp = false;
    uint16_t wUsbTcpPort = 0;
    bool bCtlTcp = false;
    uint16_t wCtlTcpPort = 0;
};

// The help's opening and its "Line and control" section.
const char* SimIntroUsage();
const char* SimFrontEndUsage();
// Runs the front ends until the simulator is told to stop; the exit status.
int RunSimulator(const SimMainOptions& opt);
