#include "CliPlatform.h"
#include "CtrlCWin32.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <direct.h>
#include <io.h>

#include <quorvane/Module.h>

namespace {

// Windows runs the handler on a thread of its own: hence atomics.
std::atomic<int> g_nInterrupts{0};
std::atomic<int> g_nExitStatus{0};

// Even a wait on the link gives up now; the clean-up still runs.
void EndRun(int nStatus)
{
    int nNone = 0;
    g_nExitStatus.compare_exchange_strong(nNone, nStatus);
    quorvane::requestStop();
}

}  // namespace

BOOL WINAPI CliConsoleCtrlHandler(DWORD dwCtrlType)
{
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // The second one ends the run as it would on POSIX (128 + SIGINT).
        if (++g_nInterrupts > 1) EndRun(130);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The window or the session is going: stop now, as on SIGTERM (128 + 15).
        g_nInterrupts = 2;
        EndRun(143);
        return TRUE;
    default:
        return FALSE;
    }
}

void InstallInterruptHandlers() { SetConsoleCtrlHandler(CliConsoleCtrlHandler, TRUE); }

int InterruptCount() { return g_nInterrupts; }

int SignalExitStatus() { return g_nExitStatus; }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool CliSetEnv(const char* pszName, const char* pszValue) { return _putenv_s(pszName, pszValue) == 0; }

// Backups are biometric data: owner only.
