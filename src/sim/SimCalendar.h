// The calendar calls the module's clock needs, which are named differently on
// each system.
#pragma once

#include <ctime>

void SimLocalTime(time_t t, tm* pTm);
void SimUtcTime(time_t t, tm* pTm);
// The inverse of SimUtcTime.
time_t SimUtcSeconds(tm* pTm);
