// Local wall-clock time with milliseconds, behind a seam so that tests can
// set the time (a trace file's week, weekday and midnight roll-over).
#pragma once

#include <ctime>
#include <functional>

namespace platform {

struct LocalTime {
    std::tm tm{};         // local calendar time, tm_wday and tm_yday filled in
    int millisecond = 0;  // 0..999
};

// The current local time: the system clock unless a test has set a source.
LocalTime Now();

// Replaces the clock; an empty function restores the system clock.
using TimeSource = std::function<LocalTime()>;
void SetTimeSource(TimeSource source);

// Builds a LocalTime for a calendar date and time (month 1..12), with the
// weekday and day of the year computed; no time zone is involved.
LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond = 0);

}  // namespace platform
