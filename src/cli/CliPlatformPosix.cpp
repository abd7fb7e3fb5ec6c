#include "CliPlatform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <quorvane/Module.h>

namespace {

volatile std::sig_atomic_t g_nInterrupts = 0;
volatile std::sig_atomic_t g_nEndingSignal = 0;

void OnSignal(int nSignal)
{
    // SIGTERM means "stop now"; Ctrl-C first asks politely.
    g_nInterrupts = nSignal == SIGTERM ? 2 : g_nInterrupts + 1;
    if (g_nInterrupts > 1) {
        // Even a wait on the link gives up now; the clean-up still runs.
        if (!g_nEndingSignal) g_nEndingSignal = nSignal;
        quorvane::requestStop();
    }
}

}  // namespace

void InstallInterruptHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int InterruptCount() { return g_nInterrupts; }

int SignalExitStatus() { return g_nEndingSignal ? 128 + g_nEndingSignal : 0; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO); }

bool CliSetEnv(const char* pszName, const char* pszValue) { return ::setenv(pszName, pszValue, 1) == 0; }

// Backups are biometric data: owner only.
