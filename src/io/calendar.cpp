// Calendar dates of model time.
#include "io/calendar.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// Moves a calendar date forward or back by a count of model minutes. The parser tests the shape of
// the text first and the ranges of its numbers second. DateAfter turns the origin into minutes
// since 1970-01-01, adds the offset and splits the sum into whole days and minutes of the day.
// CivilFromDays, the inverse of DaysFromCivil, then turns the days back into a date.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, or the table is read outside its bounds.
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the date, and back (the civil-calendar algorithm
// over 400-year eras).
long long DaysFromCivil(long long y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Rounds towards minus infinity: year -1 gives (-1 - 399) / 400 = -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, long long* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool Digits(const std::string& s, std::size_t from, std::size_t n, int* v) {
  *v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    *v = *v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

CalendarDate ParseCalendarDate(const std::string& text) {
  CalendarDate c;
  const bool with_time = text.size() == 16;
  // The length test stands first, so the fixed positions after it lie within the text.
  const bool shape =
      (text.size() == 10 || with_time) && Digits(text, 0, 4, &c.year) &&
      text[4] == '-' && Digits(text, 5, 2, &c.month) && text[7] == '-' &&
      Digits(text, 8, 2, &c.day) &&
      (!with_time || (text[10] == 'T' && Digits(text, 11, 2, &c.hour) &&
                      text[13] == ':' && Digits(text, 14, 2, &c.minute)));
  if (!shape) {
    throw std::invalid_argument(
        "expected a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM, found \"" + text +
        "\"");
  }
  // The month is tested before DaysInMonth uses it as an index.
  if (c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59) {
    throw std::invalid_argument("expected a date of the calendar, found \"" +
                                text + "\"");
  }
  return c;
}

std::string DateAfter(const CalendarDate& origin, double minutes) {
  const long long base =
      DaysFromCivil(origin.year, origin.month, origin.day) * 1440 +
      origin.hour * 60 + origin.minute;
  const long long total = base + static_cast<long long>(std::floor(minutes));
  long long days = total / 1440, rest = total % 1440;
  // Division truncates towards zero, so a total of -1 gives day 0 and rest -1; this makes it day
  // -1 and minute 1439, 23:59 of the day before.
  if (rest < 0) rest += 1440, --days;
  long long y = 0;
  int m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02lld:%02lld", y, m, d,
                rest / 60, rest % 60);
  return buf;
}
