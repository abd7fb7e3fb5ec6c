#include "SimCalendar.h"

void SimLocalTime(time_t t, tm* pTm) { localtime_r(&t, pTm); }
void SimUtcTime(time_t t, tm* pTm) { gmtime_r(&t, pTm); }
time_t SimUtcSeconds(tm* pTm) { return timegm(pTm); }
