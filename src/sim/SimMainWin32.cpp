/*
 * Runs the simulator as a USB drive over loopback TCP, with an optional control port, until a
 * console event stops it. The console handler and the loop run on different threads and share two
 * globals: g_fdWake, the writing end of a socket pair whose other end the loop watches, and
 * g_hStopped, an event set when RunSimulator has cleaned up. A byte on the pair stops the loop; on
 * a close or logoff the handler then waits for the event, so that files and ports can be released
 * before the process ends.
 */
#include <atomic>
#include <cstdio>
#include <memory>
#include <windows.h>

#include "SimControl.h"
#include "SimLoop.h"
#include "SimMain.h"
#include "SimSocket.h"
#include "SimVirtualDrive.h"

namespace {

// The console handler runs on a thread of its own; it wakes the loop through
// a loopback connection the loop watches, the way a signal does elsewhere.
std::atomic<int> g_fdWake{-1};
HANDLE g_hStopped = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD dwEvent)
{
    // The exchange hands the socket to one taker, here or at the end of RunSimulator, so it is
    // closed once; a second Ctrl-C gets -1 and sends nothing.
    const int fd = g_fdWake.exchange(-1);
    if (fd >= 0) {
        SimSend(fd, "x", 1);
        SimCloseSocket(fd);
    }
    // Closing the window or logging off ends the process when this returns:
    // let the loop finish first.
    if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT && g_hStopped)
        ::WaitForSingleObject(g_hStopped, 5000);
    return TRUE;
}

// A connected pair of loopback sockets: [0] is read by the loop, [1] written by the handler.
bool WakePair(int afd[2], std::string* pstrError)
{
    uint16_t wPort = 0;
    // Port 0 takes a free port, returned in wPort for the connect below.
    const int fdListen = SimTcpListen(0, &wPort, pstrError);
    if (fdListen < 0) return false;
    // The connection completes in the listener's queue before it is accepted, so one thread can
    // make both ends.
    afd[1] = SimTcpConnect(wPort, 5, pstrError);
    afd[0] = -1;
    // Up to 500 tries with 10 ms between them, about 5 seconds of sleeping; a failed connect skips
    // the loop.
    for (int i = 0; afd[1] >= 0 && afd[0] < 0 && i < 500; ++i) {
        afd[0] = SimAccept(fdListen);
        if (afd[0] < 0) ::Sleep(10);
    }
    SimCloseSocket(fdListen);
    if (afd[0] >= 0 && afd[1] >= 0) return true;
    if (afd[1] >= 0) SimCloseSocket(afd[1]);
    *pstrError = "cannot make the stop channel";
    return false;
}

}  // namespace

const char* SimIntroUsage()
{
    return "usage: quorvane-sim --usb-tcp PORT [--ctl-tcp PORT] [OPTIONS]\n"
           "       quorvane-sim ctl --tcp PORT COMMAND...\n"
           "\n"
           "A virtual fingerprint module, reached as a USB drive over loopback TCP\n"
           "(hosts set QUORVANE_VIRTUAL_USB=tcp:127.0.0.1:PORT). It prints the drive's\n"
           "address on the first line of its output, the control address on the next,\n"
           "and answers until Ctrl-C or its console closes; `quorvane-sim ctl` drives it\n"
           "while it runs (`quorvane-sim ctl --tcp PORT help`).\n"
           "\n";
}

const char* SimFrontEndUsage()
{
    return "Drive and control:\n"
           "  --usb-tcp PORT         be a USB drive on 127.0.0.1:PORT (0: a free port)\n"
           "  --ctl-tcp PORT         take control lines on 127.0.0.1:PORT (0: a free port)\n"
           "  --secret-file PATH     also keep the secret TCP clients present in PATH, a\n"
           "                         new file (by default it is in\n"
           "                         %LOCALAPPDATA%\\Quorvane\\sim-PORT.secret, where hosts look)\n"
           "\n";
}

int RunSimulator(const SimMainOptions& opt)
{
    // Status 2 marks options that cannot work here, 1 a failure while starting or running.
    if (!opt.bUsbTcp) {
        std::fprintf(stderr, "quorvane-sim: Windows has no pseudo-terminals; give --usb-tcp PORT\n");
        return 2;
    }
    if (!opt.strUsbSocket.empty() || !opt.strCtl.empty() || opt.bPace || opt.bStrictBaud) {
        std::fprintf(stderr, "quorvane-sim: --usb-socket, --ctl, --pace and --strict-baud need a "
                             "pseudo-terminal or unix sockets, which Windows has not\n");
        return 2;
    }
    std::string strError;
    int afdWake[2] = {-1, -1};
    if (!SimSocketsStart(&strError) || !WakePair(afdWake, &strError)) {
        std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        return 1;
    }
    // Created before the handler is installed, so the handler finds it; manual-reset, and unset
    // until cleanup is done.
    g_hStopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_fdWake = afdWake[1];
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

    int nStatus = 1;
    // Everything that leaves files or ports behind goes before the console
    // handler lets the process end.
    std::string strSecret;
    // On the heap so that reset can destroy it before the event is set, ahead of the function's
    // own end.
    auto secretCopy = std::make_unique<CSimSecretFile>();
    if (PrepareTcpSecret(opt, &strSecret, secretCopy.get())) {
        // The end of this block destroys the servers, the module and the loop before the event
        // below is set.
        CSimLoop loop;
        loop.Watch(afdWake[0], POLLIN, [&](short) { loop.Stop(); });
        CSimModule module(opt.sim);
        CSimVirtualDrive usb(module, loop);
        CSimControlServer control(module, loop);
        if (!usb.OpenTcp(opt.wUsbTcpPort, strSecret, &strError) ||
            (opt.bCtlTcp && !control.OpenTcp(opt.wCtlTcpPort, strSecret, &strError))) {
            std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        } else {
            std::printf("%s\n", usb.SocketPath().c_str());
            if (opt.bCtlTcp) std::printf("%s\n", control.TcpAddress().c_str());
            std::fflush(stdout);
            std::fprintf(stderr, "quorvane-sim: module %d, USB drive on %s%s%s\n", module.DeviceId(),
                         usb.SocketPath().c_str(), opt.bCtlTcp ? ", control on " : "",
                         control.TcpAddress().c_str());
            AnnounceTcpSecret(usb.SecretPath(), control.SecretPath(), *secretCopy);
            nStatus = loop.Run() ? 0 : 1;
            if (nStatus == 0) std::fprintf(stderr, "quorvane-sim: stopped\n");
        }
        // The loop must stop watching the socket before it is closed below.
        loop.Unwatch(afdWake[0]);
    }
    secretCopy.reset();
    SimCloseSocket(afdWake[0]);
    // Still here if no console event took it, as when a port could not be opened.
    const int fd = g_fdWake.exchange(-1);
    if (fd >= 0) SimCloseSocket(fd);
    std::fflush(stdout);
    std::fflush(stderr);
    ::SetEvent(g_hStopped);
    return nStatus;
}
