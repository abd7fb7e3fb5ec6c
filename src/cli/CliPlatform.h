// What the CLI needs from the OS beyond the core: Ctrl-C, the console
// and the environment. One file per OS (CliPlatformPosix.cpp, CliPlatformWin32.cpp).
#pragma once

// First Ctrl-C asks the running flow to stop; a second one, or a request to
// terminate, closes: it also stops every wait on the link at once.
void InstallInterruptHandlers();
int InterruptCount();
// 128 + the signal that closed the run (SIGINT for a second Ctrl-C, SIGTERM),
// or 0 when none did.
int SignalExitStatus();

bool StderrIsTerminal();
// Sets an environment variable for this process and the ones it starts.
bool CliSetEnv(const char* pszName, const char* pszValue);
