// Calendar dates of model time: model time 0 may be given a date and time
// of day, so that progress and reports can show dates beside minutes.
#pragma once

#include <string>

// A date and time of day in the proleptic Gregorian calendar, without a
// time zone.
struct CalendarDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

// Reads "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM". Throws std::invalid_argument
// with a short reason for any other text or an impossible date.
CalendarDate ParseCalendarDate(const std::string& text);

// The date `minutes` after `origin`, as "YYYY-MM-DD HH:MM" (rounded down to
// the minute).
std::string DateAfter(const CalendarDate& origin, double minutes);
