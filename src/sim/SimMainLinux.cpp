/*
 * Runs the simulator on a pseudo-terminal, with a control server and an optional USB drive beside
 * it on one loop. RunSimulator first turns the stop signals into a readable descriptor, then opens
 * the pty, the secret, the control server and the drive in that order, since later ones use the
 * pty's path or the secret. Addresses are printed once everything is open, and the loop then runs
 * until a signal stops it. The two usage functions return fixed help text.
 */
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/signalfd.h>
#include <unistd.h>

#include "SimControl.h"
#include "SimLoop.h"
#include "SimMain.h"
#include "SimPty.h"
#include "SimVirtualDrive.h"

const char* SimIntroUsage()
{
    return "usage: quorvane-sim [OPTIONS]\n"
           "       quorvane-sim ctl [--ctl SOCKET | --pid PID | --tcp PORT] COMMAND...\n"
           "\n"
           "A virtual fingerprint module. It opens a pseudo-terminal, prints the\n"
           "terminal's path on the first line of its output and answers the host's\n"
           "packets there until SIGINT, SIGTERM or SIGHUP. Hosts find it in their port\n"
           "lists; `quorvane-sim ctl` drives it while it runs (`quorvane-sim ctl help`).\n"
           "\n";
}

const char* SimFrontEndUsage()
{
    return "Line and control:\n"
           "  --pace                 answer no faster than the line's baud rate\n"
           "  --strict-baud          ignore what the host sends at another rate than the module's\n"
           "                         (10 bits a byte, the rate the host set)\n"
           "  --ctl PATH             control socket (default: next to the advert)\n"
           "  --ctl-tcp PORT         also take control lines on 127.0.0.1:PORT (0: a\n"
           "                         free port; its address is the last line on stdout)\n"
           "  --usb-socket PATH      also be a USB drive, reached over this unix socket\n"
           "                         (hosts set QUORVANE_VIRTUAL_USB to it)\n"
           "  --usb-tcp PORT         also be a USB drive on 127.0.0.1:PORT (0: a free\n"
           "                         port; its address follows the pty on stdout)\n"
           "  --secret-file PATH     also keep the secret TCP clients present in PATH,\n"
           "                         a new file (by default it is in the advert\n"
           "                         directory, sim-PORT.secret, where hosts look)\n"
           "\n"
           "The advert directory is $XDG_RUNTIME_DIR/quorvane-sim-UID (or\n"
           "/tmp/quorvane-sim-UID). Keep unix sockets in a folder of your own too, e.g.\n"
           "--usb-socket $XDG_RUNTIME_DIR/quorvane-usb.sock.\n"
           "\n";
}

int RunSimulator(const SimMainOptions& opt)
{
    // Signals arrive as readable data, so stopping runs the destructors that
    // take the advert and the socket away.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);  // its terminal went away
    // signalfd delivers signals that are blocked; left unblocked, SIGTERM would end the process at
    // once and skip the destructors.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up while it is being written to then shows as an EPIPE error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int fdSignal = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fdSignal < 0) {
        std::perror("quorvane-sim: signalfd");
        return 1;
    }

    // Declared ahead of the front ends, which are given it by reference, so it is destroyed after
    // them.
    CSimLoop loop;
    // The signal is left unread: Stop ends the loop, so the descriptor staying readable does no
    // harm.
    loop.Watch(fdSignal, POLLIN, [&](short) { loop.Stop(); });
    CSimModule module(opt.sim);
    CSimPty pty(module, loop, opt.bPace);
    pty.SetStrictBaud(opt.bStrictBaud);
    std::string strError;
    if (!pty.Open(&strError)) {
        std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        return 1;
    }
    std::string strSecret;
    CSimSecretFile secretCopy;
    if (!PrepareTcpSecret(opt, &strSecret, &secretCopy)) return 1;
    CSimControlServer control(module, loop);
    // Open takes the pty's path, so the pty has to be open by now.
    if (!control.Open(opt.strCtl, pty.Path(), &strError) ||
        (opt.bCtlTcp && !control.OpenTcp(opt.wCtlTcpPort, strSecret, &strError))) {
        std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
        return 1;
    }
    std::unique_ptr<CSimVirtualDrive> usb;
    // With both given, the TCP port is used and the socket path is passed over.
    if (!opt.strUsbSocket.empty() || opt.bUsbTcp) {
        usb = std::make_unique<CSimVirtualDrive>(module, loop);
        if (opt.bUsbTcp ? !usb->OpenTcp(opt.wUsbTcpPort, strSecret, &strError)
                        : !usb->Open(opt.strUsbSocket, &strError)) {
            std::fprintf(stderr, "quorvane-sim: %s\n", strError.c_str());
            return 1;
        }
    }
    // Readers of stdout rely on the order: pty path, then the drive's TCP address, then the
    // control address, the last two present just when asked for.
    std::printf("%s\n", pty.Path().c_str());
    if (usb && opt.bUsbTcp) std::printf("%s\n", usb->SocketPath().c_str());
    if (opt.bCtlTcp) std::printf("%s\n", control.TcpAddress().c_str());
    // Stdout into a pipe is fully buffered, so without the flush a waiting parent would see
    // nothing while the loop runs.
    std::fflush(stdout);
    std::fprintf(stderr, "quorvane-sim: module %d on %s, control socket %s\n", module.DeviceId(),
                 pty.Path().c_str(), control.SocketPath().c_str());
    if (usb) std::fprintf(stderr, "quorvane-sim: USB drive on %s\n", usb->SocketPath().c_str());
    AnnounceTcpSecret(usb ? usb->SecretPath() : std::string(), control.SecretPath(), secretCopy);

    const bool bOk = loop.Run();
    ::close(fdSignal);
    return bOk ? 0 : 1;
}
