/*
 * Converts between civil dates and day counts in pure integer arithmetic, usable at compile time.
 * Both conversions work in 400-year eras of 146097 days and in years that begin in March, so a
 * leap day falls at a year's end. Floored division keeps days and seconds before 1970 in order.
 */
#pragma once
// Proleptic Gregorian calendar arithmetic on day and second counts from 1970-01-01.
#include <cstdint>

namespace calendar_engine::civil {

inline constexpr std::int64_t kDay = 86'400;

struct Date {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Rounds toward minus infinity where `/` truncates toward zero: floor_div(-1, 86400) is -1, and
// floor_mod then gives 86399, the last second of the day before.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

constexpr bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1..12, as it indexes the table unchecked.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

constexpr unsigned days_in_year(std::int64_t year) { return is_leap(year) ? 366 : 365; }

// Days since 1970-01-01 (H. Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // March to July have 153 days, a pattern that repeats every five months; April gives (153 + 2) /
  // 5 = 31 days before it.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

constexpr Date civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing: the era's last day, 146096, gives (146096 - 100 + 4 -
  // 1) / 365 = 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Monday 0 .. Sunday 6 (1970-01-01 was a Thursday).
constexpr unsigned weekday(std::int64_t days) { return static_cast<unsigned>(floor_mod(days + 3, 7)); }

constexpr std::int64_t day_of(std::int64_t seconds) { return floor_div(seconds, kDay); }
constexpr std::int64_t second_of_day(std::int64_t seconds) { return floor_mod(seconds, kDay); }

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(weekday(days_from_civil(2024, 4, 1)) == 0);

}  // namespace calendar_engine::civil
