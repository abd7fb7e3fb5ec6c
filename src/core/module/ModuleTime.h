// The local time of day, from whichever thread asks.
#pragma once

#include <ctime>

namespace quorvane {
void LocalTime(std::time_t t, std::tm* pTm);
}
