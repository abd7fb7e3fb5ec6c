// What the command line asks of a simulator, and the parts of running one
// that differ between systems (SimMainLinux.cpp, SimMainWin32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "SimModule.h"
#include "SimSocket.h"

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
    // Also keep the TCP clients' secret here (a new file).
    std::string strSecretFile;
};

// The help's opening and its "Line and control" section.
const char* SimIntroUsage();
const char* SimFrontEndUsage();
// Runs the front ends until the simulator is told to stop; the exit status.
int RunSimulator(const SimMainOptions& opt);

// The secret TCP clients must present, when the simulator listens on TCP, and
// the --secret-file copy of it. False after saying why.
bool PrepareTcpSecret(const SimMainOptions& opt, std::string* pstrSecret, CSimSecretFile* pExtra);
// Tells where TCP clients find the secret (never the secret itself).
void AnnounceTcpSecret(const std::string& strDrive, const std::string& strControl, const CSimSecretFile& extra);
