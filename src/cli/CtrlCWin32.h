// The console control handler, visible so a test can call it as Windows would.
#pragma once

#include <windows.h>

BOOL WINAPI CliConsoleCtrlHandler(DWORD dwCtrlType);
