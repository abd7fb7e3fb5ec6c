// What the CLI needs from the OS beyond the core: Ctrl-C, the console, the
// clock and the environment. One file per OS (CtrlCPosix.cpp, CtrlCWin32.cpp).
#pragma once

#include <ctime>

// First Ctrl-C asks the running flow to stop; a second one, or a request to
// terminate, closes.
void InstallInterruptHandlers();
int InterruptCount();

bool StderrIsTerminal();
void CliLocalTime(std::time_t t, std::tm* pTm);
// Sets an environment variable for this process and the ones it starts.
bool CliSetEnv(const char* pszName, const char* pszValue);
// Makes one folder only its owner can use; 0 or the errno.
int CliMakeFolder(const char* pszPath);
