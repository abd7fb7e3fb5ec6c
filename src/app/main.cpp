// quorvane: the host tool's main dialog.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "PexloApp.h"
#include "QuorvaneVersion.h"

namespace {

const char HELP_TEXT[] =
    "Usage: quorvane [options]\n"
    "Host tool for the fingerprint sensor module.\n"
    "\n"
    "Options:\n"
    "  --port PATH          preselect this serial port (a device path such as\n"
    "                       /dev/ttyUSB0 or the pty a quorvane-sim printed)\n"
    "  --quit-after-show    close the dialog as soon as it is on screen and\n"
    "                       print \"shown\" (for start-up timing)\n"
    "  -h, --help           show this text\n"
    "  --version            show the version\n"
    "\n"
    "Qt's own options (-platform, -style ...) are accepted as well.\n";

}  // namespace

int main(int argc, char* argv[])
{
    // Options first: --help and --version must work without a display.
    AppOptions options;
    // Every argument is looked at, so --help works in any position, even where --port would take
    // it as its value.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::fputs(HELP_TEXT, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::puts(QUORVANE_VERSION_LINE);
            return 0;
        }
    }

    // QApplication removes the options it knows, such as -platform, so the loop below sees only
    // the rest and can reject what it does not recognise.
    QApplication app(argc, argv);
    const QStringList aArgs = QCoreApplication::arguments();
    for (int i = 1; i < aArgs.size(); ++i) {
        const QString& strArg = aArgs[i];
        if (strArg == QLatin1String("--port") && i + 1 < aArgs.size()) {
            // Steps over the value so that it is not read as an option. A --port with nothing
            // after it fails the test above and is reported as unknown.
            options.strPort = aArgs[++i];
        } else if (strArg.startsWith(QLatin1String("--port="))) {
            // Seven is the length of "--port=", so "--port=/dev/ttyUSB0" gives "/dev/ttyUSB0". If
            // the option is repeated, the last one counts.
            options.strPort = strArg.mid(7);
        } else if (strArg == QLatin1String("--quit-after-show")) {
            options.bQuitAfterShow = true;
        } else {
            std::fprintf(stderr, "quorvane: unknown option %s (see --help)\n", qPrintable(strArg));
            return 2;
        }
    }

    CPexloApp theApp;
    return theApp.Run(options);
}
