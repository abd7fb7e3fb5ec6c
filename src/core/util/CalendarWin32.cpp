#include "util/Calendar.h"

void LocalTime(std::time_t t, std::tm* pTm) { localtime_s(pTm, &t); }
void UtcTime(std::time_t t, std::tm* pTm) { gmtime_s(pTm, &t); }
std::time_t UtcSeconds(std::tm* pTm) { return _mkgmtime(pTm); }
