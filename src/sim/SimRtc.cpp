// The module's real-time clock: set by the host, running on the simulator's
// clock, starting at the machine's local time.
#include "SimModuleState.h"
#include "util/Calendar.h"

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

void CSimModule::Impl::StartRtc()
{
    const std::time_t tNow = static_cast<std::time_t>(clock->WallSeconds());
    std::tm local{};
    LocalTime(tNow, &local);
    llRtcBase = static_cast<int64_t>(UtcSeconds(&local));
    tRtcSet = clock->Now();
}

bool CSimModule::Impl::SetRtc(int y, int mo, int d, int h, int mi, int se)
{
    if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59)
        return false;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    llRtcBase = static_cast<int64_t>(UtcSeconds(&t));
    tRtcSet = clock->Now();
    return true;
}

void CSimModule::Impl::RtcNow(std::tm* pTm) const
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - tRtcSet).count();
    UtcTime(static_cast<std::time_t>(llRtcBase + elapsed), pTm);
}
