// Whether a connected module can take a backup's templates as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/Manifest.h"

class CCommunication;

// Why the module cannot take the manifest's templates (its capacity or its
// template size differs), or "". pProbe: the bytes of one checked file, or
// null; it goes into the module's RAM buffer only, never into a slot.
// pnResult, when given: the module's refusal behind a size mismatch (0 for a
// capacity), or RES_COMM_FAIL with "" returned when the link failed, which is
// then no mismatch to report.
std::string ModuleMismatch(CCommunication& comm, const Manifest& m, const std::vector<uint8_t>* pProbe,
                           int* pnResult = nullptr);
