// The flows' progress is the Module's: one reckoning of a transfer.
#pragma once

#include "module/TransferProgress.h"
