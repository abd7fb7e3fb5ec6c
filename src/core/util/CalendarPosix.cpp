#include "util/Calendar.h"

void LocalTime(std::time_t t, std::tm* pTm) { localtime_r(&t, pTm); }
void UtcTime(std::time_t t, std::tm* pTm) { gmtime_r(&t, pTm); }
std::time_t UtcSeconds(std::tm* pTm) { return timegm(pTm); }
