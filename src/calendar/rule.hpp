#pragma once
// The RFC 5545 recurrence rule as the expander reads it, and the strict reader of its text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/zone.hpp"
#include "core/result.hpp"

namespace calendar_engine {

inline constexpr const char* kBadRule = "Die Wiederholungsregel ist ungültig.";

enum class Frequency : std::uint8_t { secondly, minutely, hourly, daily, weekly, monthly, yearly };

struct Until {
  enum class Kind : std::uint8_t {
    instant,  // written with "Z": compared with the instant
    local,    // a floating date-time: compared with the wall-clock time
    date,     // a date alone: compared with the wall-clock date
  };
  Kind kind = Kind::instant;
  std::int64_t value = 0;  // UtcSeconds, LocalSeconds, or the LocalSeconds of the date's midnight
};

struct WeekdayNum {
  std::uint8_t weekday = 0;  // Monday 0 .. Sunday 6
  std::int8_t n = 0;         // 0: every such weekday; otherwise the n-th (from the end when negative)
};

struct Rule {
  Frequency freq = Frequency::daily;
  std::uint32_t interval = 1;
  std::optional<std::uint32_t> count;
  std::optional<Until> until;
  // Each list is empty when its part is absent; values as written (signs kept).
  std::vector<std::uint8_t> by_second, by_minute, by_hour, by_month;
  std::vector<WeekdayNum> by_day;
  std::vector<std::int16_t> by_month_day, by_year_day, by_week_no, by_set_pos;
  std::uint8_t week_start = 0;  // Monday
};

// Reads an RRULE value: FREQ once, every part at most once, names in any case, numbers in
// decimal within RFC 5545's ranges, the combinations RFC 5545 forbids refused, no empty piece
// but one trailing ";". Every refusal is kBadRule.
core::Result<Rule> parse_rule(std::string_view text);

// The two lines "DTSTART;TZID=<zone>:<YYYYMMDDTHHMMSS>" and "RRULE:<rule>", joined by a line feed.
struct RecurrenceText {
  std::string zone;
  LocalSeconds start = 0;
  Rule rule;
};
core::Result<RecurrenceText> parse_recurrence_text(std::string_view text);

}  // namespace calendar_engine
