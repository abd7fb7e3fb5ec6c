#include "CliPlatform.h"
#include "flows/FlowsFolder.h"
#include "CtrlCWin32.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <direct.h>
#include <io.h>

namespace {

// Windows runs the handler on a thread of its own: hence an atomic.
std::atomic<int> g_nInterrupts{0};

}  // namespace

BOOL WINAPI CliConsoleCtrlHandler(DWORD dwCtrlType)
{
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ++g_nInterrupts;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The window or the session is going: stop now, as on a second Ctrl-C.
        g_nInterrupts = 2;
        return TRUE;
    default:
        return FALSE;
    }
}

void InstallInterruptHandlers() { SetConsoleCtrlHandler(CliConsoleCtrlHandler, TRUE); }

int InterruptCount() { return g_nInterrupts; }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void CliLocalTime(std::time_t t, std::tm* pTm) { localtime_s(pTm, &t); }

bool CliSetEnv(const char* pszName, const char* pszValue) { return _putenv_s(pszName, pszValue) == 0; }

// Backups are biometric data: owner only.
int CliMakeFolder(const char* pszPath) { return flows::MakePrivateFolder(pszPath); }
