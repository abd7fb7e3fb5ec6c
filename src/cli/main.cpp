// quorvane-cli: the operator flows from a terminal, on one module or several.
#include <quorvane/Module.h>

#include "Cli.h"
#include "CliGang.h"
#include "CliOptions.h"
#include "CliPlatform.h"

int main(int argc, char** argv)
{
    Options opt;
    int nExit = EXIT_OK;
    if (!ParseOptions(argc, argv, opt, &nExit)) return nExit;

    InstallInterruptHandlers();
    // What is said outside a module's own link (a port scan, the drive list)
    // goes with the lines of the run it concerns.
    quorvane::setMessageHandler([](const std::string& strText, const std::string& strCaption) {
        if (CliOutput* pOut = CliOutput::Current()) pOut->Err(strCaption.empty() ? strText : strCaption + ": " + strText);
    });
    if (IsGang(opt)) {
        nExit = RunGang(opt);
    } else {
        Cli cli(opt, CliOutput::Plain(), true);
        nExit = cli.Run();
        cli.Close();
    }
    // Closed by a signal: say so, unless the work was done all the same.
    return nExit != EXIT_OK && SignalExitStatus() ? SignalExitStatus() : nExit;
}
