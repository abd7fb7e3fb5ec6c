// The C library's calendar calls, which each system names its own way.
#pragma once

#include <ctime>

void LocalTime(std::time_t t, std::tm* pTm);
void UtcTime(std::time_t t, std::tm* pTm);
// The inverse of UtcTime.
std::time_t UtcSeconds(std::tm* pTm);
