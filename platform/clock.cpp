/*
 * Gives the current local time from the platform clock, or from a test source kept in a
 * function-local static. Builds LocalTime values from calendar fields, deriving the weekday and
 * day of the year from a count of days since 1970-01-01.
 */
#include "platform/clock.h"

#include <utility>

namespace platform {

LocalTime SystemLocalTime();  // defined per platform

namespace {
TimeSource& Source() {
    static TimeSource source;
    return source;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
}  // namespace

LocalTime Now() {
    const TimeSource& source = Source();
    return source ? source() : SystemLocalTime();
}

void SetTimeSource(TimeSource source) { Source() = std::move(source); }

LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
    LocalTime t;
    t.tm.tm_year = year - 1900;
    t.tm.tm_mon = month - 1;
    t.tm.tm_mday = day;
    t.tm.tm_hour = hour;
    t.tm.tm_min = minute;
    t.tm.tm_sec = second;
    t.tm.tm_isdst = -1;
    const long days = DaysFromCivil(year, month, day);
    // The +11 keeps negative remainders in range. For 1970-01-01, days is 0 and (0+11)%7 gives 4,
    // Thursday with Sunday as 0. For the day before, days is -1, and (-1+11)%7 gives 3, Wednesday.
    t.tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t.tm.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
    t.millisecond = millisecond;
    return t;
}

}  // namespace platform
