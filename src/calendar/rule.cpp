/*
 * Turns the text of a recurrence rule into a Rule or refuses it as a whole. parse_rule cuts the
 * text at semicolons, finds each name in kPartNames and hands the value to read_part, which fills
 * one field through the small readers for numbers, weekdays and dates. A table of the parts
 * already seen catches repeats. Parts may come in any order, so combination_allowed judges them
 * together after the last one. parse_recurrence_text takes the start line off first and leaves the
 * rule to parse_rule.
 */
#include "calendar/rule.hpp"

#include <algorithm>
#include <array>

#include "calendar/civil.hpp"

namespace calendar_engine {

namespace {

// The position is the value stored as weekday, Monday 0 to Sunday 6.
constexpr std::array<std::string_view, 7> kWeekdays = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
// Must keep the order of the enum Frequency, because read_part casts the position to it.
constexpr std::array<std::string_view, 7> kFrequencies = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                                          "WEEKLY",   "MONTHLY",  "YEARLY"};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the first text is folded to capitals; the second must already be in capitals.
bool same_letters(std::string_view text, std::string_view upper_case) {
  if (text.size() != upper_case.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upper(text[i]) != upper_case[i]) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at most `max_digits` of them (0: any number), value at most `limit`.
std::optional<std::uint32_t> number(std::string_view text, std::size_t max_digits, std::uint32_t limit) {
  if (text.empty() || (max_digits != 0 && text.size() > max_digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value at or below a 32-bit limit before the next
    // multiplication, so the 64-bit sum cannot overflow however long the text is. Leading zeros
    // are accepted: "05" gives 5.
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An optional sign, then 1..limit (never 0).
std::optional<std::int16_t> signed_number(std::string_view text, std::size_t max_digits, std::uint32_t limit) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    // The sign is taken off before the digits are counted, so "-366" passes a limit of three
    // digits.
    text.remove_prefix(1);
  }
  const auto value = number(text, max_digits, limit);
  if (!value || *value == 0) return std::nullopt;
  // The value becomes an int before it is negated, since negating the unsigned value would wrap.
  // The limits used here, at most 366, fit the 16-bit result.
  return static_cast<std::int16_t>(negative ? -static_cast<int>(*value) : static_cast<int>(*value));
}

std::optional<std::uint8_t> weekday(std::string_view text) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i)
    if (same_letters(text, kWeekdays[i])) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// The elements of a comma-separated list, none of them empty.
std::optional<std::vector<std::string_view>> elements(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view element = text.substr(0, comma);
    // Also catches a trailing comma: after "1," the remaining text is empty and the next round
    // refuses it.
    if (element.empty()) return std::nullopt;
    out.push_back(element);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Reads each element with the given reader and appends it. The reader's limit must fit T, because
// the cast narrows without a check. A refused element leaves the earlier ones in the list, which
// does no harm as parse_rule then gives up the whole rule.
template <class T, class Read>
bool read_list(std::string_view text, std::vector<T>& out, Read read) {
  const auto items = elements(text);
  if (!items) return false;
  for (std::string_view item : *items) {
    const auto value = read(item);
    if (!value) return false;
    out.push_back(static_cast<T>(*value));
  }
  return true;
}

// The position must lie within the text, or substr throws; until_value makes sure of that by
// testing the length first. The limit is above what the two or four digits read here can reach.
std::optional<std::uint32_t> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  return number(text.substr(pos, count), count, 99'999'999);
}

// DATE ("YYYYMMDD"), floating DATE-TIME ("YYYYMMDDTHHMMSS") or UTC DATE-TIME (with "Z").
std::optional<Until> until_value(std::string_view text) {
  if (text.size() != 8 && text.size() != 15 && text.size() != 16) return std::nullopt;
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 4, 2), day = digits_at(text, 6, 2);
  // The month is tested before days_in_month is asked, so that function sees only 1 to 12.
  // February 29 passes or fails by the year.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > civil::days_in_month(*year, *month))
    return std::nullopt;
  const std::int64_t midnight = civil::days_from_civil(*year, *month, *day) * civil::kDay;
  if (text.size() == 8) return Until{Until::Kind::date, midnight};
  if (upper(text[8]) != 'T') return std::nullopt;
  const auto hour = digits_at(text, 9, 2), minute = digits_at(text, 11, 2), second = digits_at(text, 13, 2);
  // Second 60 is allowed for leap seconds. It rolls over in the sum below: 23:59:60 is 86400
  // seconds after midnight, the start of the next day.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t value = midnight + *hour * 3600 + *minute * 60 + *second;
  if (text.size() == 15) return Until{Until::Kind::local, value};
  if (upper(text[15]) != 'Z') return std::nullopt;
  return Until{Until::Kind::instant, value};
}

std::optional<WeekdayNum> weekday_num(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  // The weekday is the last two letters and the rest is the ordinal: "-1FR" gives weekday 4 with n
  // -1, "MO" gives weekday 0 with n 0. A written zero as in "0MO" is refused, so n 0 means that no
  // ordinal was given.
  const auto day = weekday(text.substr(text.size() - 2));
  if (!day) return std::nullopt;
  const std::string_view ordinal = text.substr(0, text.size() - 2);
  if (ordinal.empty()) return WeekdayNum{*day, 0};
  const auto n = signed_number(ordinal, 2, 53);
  if (!n) return std::nullopt;
  return WeekdayNum{*day, static_cast<std::int8_t>(*n)};
}

// The values index kPartNames and the table of seen parts, so a new part needs the same position
// in the names. kParts is the count and must stay last.
enum Part : unsigned {
  kFreq, kUntil, kCount, kInterval, kBySecond, kByMinute, kByHour, kByDay, kByMonthDay, kByYearDay, kByWeekNo,
  kByMonth, kBySetPos, kWkst, kParts
};

constexpr std::array<std::string_view, kParts> kPartNames = {
    "FREQ",     "UNTIL",      "COUNT",     "INTERVAL", "BYSECOND", "BYMINUTE", "BYHOUR",
    "BYDAY",    "BYMONTHDAY", "BYYEARDAY", "BYWEEKNO", "BYMONTH",  "BYSETPOS", "WKST"};

bool read_part(Part part, std::string_view value, Rule& rule) {
  // Keeps COUNT and INTERVAL within the positive range of a signed 32-bit number.
  constexpr std::uint32_t kMaxNumber = 0x7FFF'FFFF;
  switch (part) {
    case kFreq:
      for (std::size_t i = 0; i < kFrequencies.size(); ++i)
        if (same_letters(value, kFrequencies[i])) {
          rule.freq = static_cast<Frequency>(i);
          return true;
        }
      return false;
    case kUntil: {
      rule.until = until_value(value);
      return rule.until.has_value();
    }
    case kCount: {
      // Zero as the digit limit allows leading zeros of any number; the value alone is bounded.
      const auto count = number(value, 0, kMaxNumber);
      if (!count || *count == 0) return false;
      rule.count = *count;
      return true;
    }
    case kInterval: {
      const auto interval = number(value, 0, kMaxNumber);
      if (!interval || *interval == 0) return false;
      rule.interval = *interval;
      return true;
    }
    case kBySecond: return read_list(value, rule.by_second, [](std::string_view v) { return number(v, 2, 60); });
    case kByMinute: return read_list(value, rule.by_minute, [](std::string_view v) { return number(v, 2, 59); });
    case kByHour: return read_list(value, rule.by_hour, [](std::string_view v) { return number(v, 2, 23); });
    case kByDay: return read_list(value, rule.by_day, weekday_num);
    case kByMonthDay:
      return read_list(value, rule.by_month_day, [](std::string_view v) { return signed_number(v, 2, 31); });
    case kByYearDay:
      return read_list(value, rule.by_year_day, [](std::string_view v) { return signed_number(v, 3, 366); });
    case kByWeekNo:
      return read_list(value, rule.by_week_no, [](std::string_view v) { return signed_number(v, 2, 53); });
    case kByMonth:
      // Months carry no sign. number accepts 0, so it is refused separately.
      return read_list(value, rule.by_month, [](std::string_view v) -> std::optional<std::uint32_t> {
        const auto month = number(v, 2, 12);
        if (!month || *month == 0) return std::nullopt;
        return month;
      });
    case kBySetPos:
      return read_list(value, rule.by_set_pos, [](std::string_view v) { return signed_number(v, 3, 366); });
    case kWkst: {
      const auto day = weekday(value);
      if (!day) return false;
      rule.week_start = *day;
      return true;
    }
    case kParts: break;
  }
  return false;
}

// The combinations RFC 5545 rules out; its expansion table has no meaning for them.
bool combination_allowed(const Rule& rule, const std::array<bool, kParts>& seen) {
  const Frequency f = rule.freq;
  if (seen[kCount] && seen[kUntil]) return false;
  if (seen[kByWeekNo] && f != Frequency::yearly) return false;
  // A day of the year is left for yearly rules and for those by hour, minute or second.
  if (seen[kByYearDay] && (f == Frequency::daily || f == Frequency::weekly || f == Frequency::monthly)) return false;
  if (seen[kByMonthDay] && f == Frequency::weekly) return false;
  // "2MO" needs a month or a year to count in, while a plain "MO" goes with every frequency.
  const bool ordinals = std::any_of(rule.by_day.begin(), rule.by_day.end(), [](WeekdayNum d) { return d.n != 0; });
  if (ordinals && f != Frequency::monthly && f != Frequency::yearly) return false;
  if (ordinals && f == Frequency::yearly && seen[kByWeekNo]) return false;
  // BYSETPOS picks positions from the set that another BY part builds, so it needs at least one of
  // them. It is left out of the list below, or it would satisfy its own condition.
  if (seen[kBySetPos]) {
    bool other = false;
    for (Part p : {kBySecond, kByMinute, kByHour, kByDay, kByMonthDay, kByYearDay, kByWeekNo, kByMonth})
      other = other || seen[p];
    if (!other) return false;
  }
  return true;
}

}  // namespace

core::Result<Rule> parse_rule(std::string_view text) {
  // Takes off one semicolon only. Of two, the other leaves an empty piece, which is refused below
  // for want of "=", as is an empty text.
  if (text.ends_with(';')) text.remove_suffix(1);
  Rule rule;
  std::array<bool, kParts> seen{};
  while (true) {
    const std::size_t semicolon = text.find(';');
    const std::string_view piece = text.substr(0, semicolon);
    const std::size_t equals = piece.find('=');
    // Refuses "COUNT" and "COUNT=" alike. An empty name as in "=5" gets past this test but matches
    // no known part.
    if (equals == std::string_view::npos || equals + 1 == piece.size()) return core::fail(kBadRule);
    const std::string_view name = piece.substr(0, equals);
    const auto known = std::find_if(kPartNames.begin(), kPartNames.end(),
                                    [&](std::string_view part) { return same_letters(name, part); });
    if (known == kPartNames.end()) return core::fail(kBadRule);
    const auto part = static_cast<Part>(known - kPartNames.begin());
    // The repeat is tested before the value is read; otherwise a second BYDAY would append to the
    // list of the first.
    if (seen[part] || !read_part(part, piece.substr(equals + 1), rule)) return core::fail(kBadRule);
    seen[part] = true;
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  if (!seen[kFreq] || !combination_allowed(rule, seen)) return core::fail(kBadRule);
  return rule;
}

core::Result<RecurrenceText> parse_recurrence_text(std::string_view text) {
  constexpr std::string_view kStart = "DTSTART;TZID=";
  constexpr std::string_view kRule = "RRULE:";
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos || !text.starts_with(kStart)) return core::fail(kBadRule);
  // The text starts with kStart, which has no line feed, so the line end lies at or after its
  // length and the subtraction cannot wrap.
  const std::string_view first = text.substr(kStart.size(), line_end - kStart.size());
  const std::string_view second = text.substr(line_end + 1);
  // The last colon separates zone and time, as the time has none itself; a colon inside the zone
  // name stays with the zone.
  const std::size_t colon = first.rfind(':');
  if (colon == std::string_view::npos || !second.starts_with(kRule)) return core::fail(kBadRule);
  const auto start = until_value(first.substr(colon + 1));
  // The start must be wall-clock time in the named zone: "20240105" alone and "20240105T090000Z"
  // are both refused. A carriage return before the line feed makes sixteen characters without the
  // "Z" and fails as well.
  if (!start || start->kind != Until::Kind::local || first.size() - colon - 1 != 15) return core::fail(kBadRule);
  // All text after the prefix counts as the rule, so a further line or a final line feed ends up
  // inside a value and is refused there.
  auto rule = parse_rule(second.substr(kRule.size()));
  if (!rule) return core::fail(std::move(rule.error()));
  return RecurrenceText{std::string(first.substr(0, colon)), start->value, std::move(*rule)};
}

}  // namespace calendar_engine
