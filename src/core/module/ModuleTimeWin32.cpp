/*
 * Fills the caller's own tm, so threads share no result buffer.
 */
#include "module/ModuleTime.h"

namespace quorvane {
void LocalTime(std::time_t t, std::tm* pTm) { localtime_s(pTm, &t); }
}  // namespace quorvane
