// One command on several modules at once: a tray on a provisioning line.
#pragma once

#include "CliOptions.h"

// --port given more than once, or --all-ports.
bool IsGang(const Options& opt);
// Runs the command on every module, one thread each; the worst exit status.
int RunGang(const Options& opt);
