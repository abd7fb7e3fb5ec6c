/*
 * Supplies the POSIX side of the command line's platform calls. The signal handler only updates a
 * counter, which the rest of the program polls through InterruptCount.
 */
#include "CliPlatform.h"
#include "flows/FlowsFolder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A type that a signal handler may write; volatile makes each poll read it afresh.
volatile std::sig_atomic_t g_nInterrupts = 0;

void OnSignal(int nSignal)
{
    // SIGTERM means "stop now"; Ctrl-C first asks politely.
    g_nInterrupts = nSignal == SIGTERM ? 2 : g_nInterrupts + 1;
}

}  // namespace

void InstallInterruptHandlers()
{
    struct sigaction sa;
    // Leaves sa_flags at zero, hence without SA_RESTART, so a blocking system call can return with
    // EINTR on Ctrl-C.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int InterruptCount() { return g_nInterrupts; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO); }

void CliLocalTime(std::time_t t, std::tm* pTm) { localtime_r(&t, pTm); }

bool CliSetEnv(const char* pszName, const char* pszValue) { return ::setenv(pszName, pszValue, 1) == 0; }

// Backups are biometric data: owner only.
int CliMakeFolder(const char* pszPath) { return flows::MakePrivateFolder(pszPath); }
