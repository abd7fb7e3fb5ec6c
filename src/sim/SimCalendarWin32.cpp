#include "SimCalendar.h"

void SimLocalTime(time_t t, tm* pTm) { localtime_s(pTm, &t); }
void SimUtcTime(time_t t, tm* pTm) { gmtime_s(pTm, &t); }
time_t SimUtcSeconds(tm* pTm) { return _mkgmtime(pTm); }
