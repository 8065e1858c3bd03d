/*
 * Turns an event's JSON into checked times and a recurrence set, and turns instants back into
 * text. Date-times first become plain field values, then local seconds without a zone, and only a
 * zone or a written offset makes them an instant. The event check reads zone, start and end,
 * builds the recurrence text, and then looks at the reminder and the overrides; the first failure
 * ends it with its message. The recurrence text is assembled from the event and parsed back, so
 * the rule and start that get expanded are the ones that text yields. Nothing here keeps state
 * between calls or changes the event.
 */
#include "calendar/calendar_engine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "calendar/checked_event.hpp"
#include "calendar/civil.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace calendar_engine {

namespace {

using nlohmann::json;
using std::chrono::microseconds;
using std::chrono::seconds;

// Microseconds in a second. A tenth of it, 100000, is the weight of the first digit after the
// decimal point, both when reading and when writing.
constexpr std::int64_t kMicros = 1'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `count` digits at `pos`, or -1.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Too short a text gives the same -1 as a wrong character, so callers need only a range check.
  // Signs and spaces are not digits, so "+1" gives -1 too.
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM" with the given separator after the date; seconds are optional here and
// come back through `seconds_at` (absent: 16 characters only).
struct Fields {
  // Numbers as written, belonging to no zone yet. The shared reader leaves second at 0, and each
  // caller fills it by its own rules.
  int year, month, day, hour, minute, second;
};

std::optional<Fields> date_and_minutes(std::string_view text, char t_lower) {
  // The length test comes first because the fixed positions after it are read unchecked. A caller
  // that passes 'T' as t_lower accepts the capital letter only.
  if (text.size() < 16 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != t_lower) ||
      text[13] != ':')
    return std::nullopt;
  Fields f{digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2), digits(text, 11, 2), digits(text, 14, 2), 0};
  // The month is tested before the day so that days_in_month gets only 1 to 12. A field that was
  // not numeric is -1 and fails its lower bound: 2023-02-29 and 2024-1x-01 are both refused.
  if (f.year < 0 || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > static_cast<int>(civil::days_in_month(f.year, static_cast<unsigned>(f.month))) || f.hour < 0 ||
      f.hour > 23 || f.minute < 0 || f.minute > 59)
    return std::nullopt;
  return f;
}

// Plain arithmetic on the fields, without any zone: the caller must still subtract an offset or
// resolve the result in a zone. A second of 60 carries into the next minute by itself.
std::int64_t seconds_of_fields(const Fields& f) {
  return civil::days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * civil::kDay +
         f.hour * 3600 + f.minute * 60 + f.second;
}

// "%Y-%m-%dT%H:%M" or "%Y-%m-%dT%H:%M:%S", nothing before or after.
std::optional<LocalSeconds> parse_local(std::string_view text) {
  if (text.size() != 16 && text.size() != 19) return std::nullopt;
  auto f = date_and_minutes(text, 'T');
  if (!f) return std::nullopt;
  if (text.size() == 19) {
    // With 19 characters, position 16 must be a colon; any other character is turned into the -1
    // that the range check refuses. Unlike the RFC 3339 reader, 60 is not accepted here.
    f->second = text[16] == ':' ? digits(text, 17, 2) : -1;
    if (f->second < 0 || f->second > 59) return std::nullopt;
  }
  return seconds_of_fields(*f);
}

// The width is a minimum: 7 at width 2 gives "07", while a longer number is written in full. The
// sign is not counted, so -5 at width 4 gives "-0005".
void put_number(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char buffer[24];
  int length = 0;
  // Digits come out lowest first and are written back in reverse. The test at the end of the loop
  // lets 0 still produce one digit.
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = length; i < width; ++i) out.push_back('0');
  while (length > 0) out.push_back(buffer[--length]);
}

// "%Y-%m-%dT%H:%M" (+ ":%S" when `with_seconds`), or the compact "%Y%m%dT%H%M%S".
void put_local(std::string& out, LocalSeconds local, bool with_seconds, bool compact) {
  const civil::Date date = civil::civil_from_days(civil::day_of(local));
  const std::int64_t sod = civil::second_of_day(local);
  put_number(out, date.year, 4);
  if (!compact) out.push_back('-');
  put_number(out, date.month, 2);
  if (!compact) out.push_back('-');
  put_number(out, date.day, 2);
  out.push_back('T');
  // Second of day 45296 gives 45296 / 3600 = 12, 45296 / 60 % 60 = 34 and 45296 % 60 = 56, so
  // 12:34:56.
  put_number(out, sod / 3600, 2);
  if (!compact) out.push_back(':');
  put_number(out, sod / 60 % 60, 2);
  if (with_seconds) {
    if (!compact) out.push_back(':');
    put_number(out, sod % 60, 2);
  }
}

using core::json::member;

// A missing member and one that is not a string both read as empty, which the date-time reader
// then refuses and the zone lookup replaces by the default. The view points into the event's own
// string, so it must not outlive the event.
std::string_view text_member(const json& event, const char* key) {
  const json* found = member(event, key);
  if (!found || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

bool non_empty_array(const json* value) { return value && value->is_array() && !value->empty(); }

// `exdates` or `rdates`: absent or not an array reads as none.
core::Result<std::vector<Instant>> date_list(const json& event, const char* key, const Zone& zone) {
  std::vector<Instant> out;
  const json* list = member(event, key);
  if (!list || !list->is_array()) return out;
  // The limit is tested before reserving and parsing, so an oversized list costs no work. One bad
  // entry refuses the whole list; duplicates are kept.
  if (list->size() > kMaxExceptions) return core::fail(kTooManyExceptions);
  out.reserve(list->size());
  for (const json& entry : *list) {
    if (!entry.is_string()) return core::fail(kBadException);
    auto at = parse_local_datetime(entry.get_ref<const std::string&>(), zone);
    if (!at) return core::fail(std::move(at.error()));
    out.push_back(at->instant);
  }
  return out;
}

// Overrides that are absent or not an object pass. Each key must itself read as a date-time in the
// event's zone, even when its value is null.
core::Status check_overrides(const json& event, const Zone& zone, bool all_day) {
  const json* overrides = member(event, "overrides");
  if (!overrides || !overrides->is_object()) return core::ok();
  if (overrides->size() > kMaxExceptions) return core::fail(kTooManyExceptions);
  for (const auto& [key, value] : overrides->items()) {
    if (auto at = parse_local_datetime(key, zone); !at) return core::fail(std::move(at.error()));
    // A null value carries no times of its own, so only its key is checked.
    if (value.is_null()) continue;
    const json* start_value = member(value, "start");
    if (!start_value || !start_value->is_string()) return core::fail(kOverrideStartMissing);
    auto begins = parse_local_datetime(start_value->get_ref<const std::string&>(), zone);
    if (!begins) return core::fail(std::move(begins.error()));
    const json* end_value = member(value, "end");
    if (!end_value || !end_value->is_string()) return core::fail(kOverrideEndMissing);
    auto ends = parse_local_datetime(end_value->get_ref<const std::string&>(), zone);
    if (!ends) return core::fail(std::move(ends.error()));
    // A timed override may have zero length, but an all-day one must end after it begins, the same
    // rule the event itself follows.
    if (ends->instant < begins->instant || (all_day && ends->instant == begins->instant))
      return core::fail(kBadException);
  }
  return core::ok();
}

// JSON integers are held as signed or unsigned, so both forms are tested. 40320 passes and 40321
// is too early; negative numbers, fractions and other types are not judged here.
bool reminder_too_early(const json& event) {
  const json* minutes = member(event, "reminderMinutes");
  if (!minutes) return false;
  if (minutes->is_number_unsigned()) return minutes->get<std::uint64_t>() > kMaxReminderMinutes;
  if (minutes->is_number_integer()) {
    const auto value = minutes->get<std::int64_t>();
    return value > 0 && static_cast<std::uint64_t>(value) > kMaxReminderMinutes;
  }
  return false;
}

}  // namespace

// The offset is looked up for this very instant, so it follows daylight saving time: in
// Europe/Berlin, 10:00 UTC is 12:00 on 1 July and 11:00 on 1 January.
LocalSeconds ZonedTime::local() const {
  const UtcSeconds utc = seconds_of(instant);
  return utc + zone.offset_at(utc);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  auto f = date_and_minutes(text, 't');
  if (!f || text.size() < 20 || text[16] != ':') return std::nullopt;
  f->second = digits(text, 17, 2);
  // A leap second is written as :60; it is read as the second after :59.
  if (f->second < 0 || f->second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = kMicros / 10;
    // The scale reaches 0 after six digits, so further digits are still consumed but add nothing:
    // ".1234567" gives 123456 microseconds, cut off and not rounded.
    while (pos < text.size() && is_digit(text[pos])) {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
  } else if (zone == '+' || zone == '-') {
    // Sign, two digits, colon and two digits must be exactly the rest of the text. Testing the
    // length first also keeps the read at pos + 3 within bounds.
    if (pos + 6 != text.size() || text[pos + 3] != ':') return std::nullopt;
    const int hours = digits(text, pos + 1, 2), minutes = digits(text, pos + 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    offset = (hours * 3600 + minutes * 60) * (zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The written time is ahead of UTC by the offset, so the offset is subtracted: 12:00:00+02:00 is
  // 10:00:00 UTC.
  return Instant{seconds{seconds_of_fields(*f) - offset}} + microseconds{fraction};
}

std::string rfc3339_text(Instant instant, const Zone& zone) {
  return rfc3339_text(instant, zone.offset_at(seconds_of(instant)));
}

std::string rfc3339_text(Instant instant, std::int64_t offset) {
  const UtcSeconds utc = seconds_of(instant);
  std::string out;
  out.reserve(32);
  put_local(out, utc + offset, true, false);
  std::int64_t fraction = (instant - Instant{seconds{utc}}).count();
  if (fraction != 0) {
    out.push_back('.');
    // Stops once nothing remains, so trailing zeros are not written while leading ones are: 500000
    // microseconds give ".5" and 50 give ".00005".
    for (std::int64_t scale = kMicros / 10; scale > 0 && fraction > 0; scale /= 10) {
      out.push_back(static_cast<char>('0' + fraction / scale));
      fraction %= scale;
    }
  }
  // Offsets with seconds (local mean time before 1900) show their whole minutes.
  const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  out.push_back(offset < 0 ? '-' : '+');
  put_number(out, minutes / 60, 2);
  out.push_back(':');
  put_number(out, minutes % 60, 2);
  return out;
}

// Precise to the minute only: two local times within the same minute give the same key.
std::string local_key(LocalSeconds local) {
  std::string out;
  out.reserve(16);
  put_local(out, local, false, false);
  return out;
}

// Only the JSON boolean true counts; the number 1 and the string "true" read as false.
bool is_true(const json& event, const char* key) {
  const json* found = member(event, key);
  return found && found->is_boolean() && found->get<bool>();
}

core::Result<ZonedTime> parse_local_datetime(std::string_view text, const Zone& zone) {
  // A text with its own offset wins over the zone and can fall into neither gap nor overlap. The
  // zone is then used only to show the instant.
  if (const auto instant = parse_rfc3339(text)) return ZonedTime{*instant, zone};
  const auto local = parse_local(text);
  if (!local) return core::fail(kBadTime);
  const LocalResolution found = zone.resolve(*local);
  if (found.kind == LocalResolution::Kind::gap) return core::fail(kInGap);
  return ZonedTime{Instant{seconds{found.earlier}}, zone};
}

core::Result<Zone> event_zone(const json& event) {
  const std::string_view name = text_member(event, "timezone");
  return find_zone(name.empty() ? std::string_view(kDefaultZone) : name);
}

core::Result<std::string> until_to_utc(std::string_view piece, const Zone& zone) {
  // Only "UNTIL=" plus eight digits, 14 characters, is converted. An UNTIL that already carries a
  // time is longer and passes through as it is.
  if (piece.size() != 14 || !piece.starts_with("UNTIL=") ||
      !std::all_of(piece.begin() + 6, piece.end(), is_digit))
    return std::string(piece);
  const int year = digits(piece, 6, 4), month = digits(piece, 10, 2), day = digits(piece, 12, 2);
  if (month < 1 || month > 12 || day < 1 || day > static_cast<int>(civil::days_in_month(year, static_cast<unsigned>(month))))
    return core::fail(kBadUntil);
  // The start of the day plus a whole day less one second, so occurrences at any hour of the last
  // day still count. In Europe/Berlin, UNTIL=20240331 becomes UNTIL=20240331T215959Z.
  const LocalSeconds last_second =
      civil::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * civil::kDay +
      civil::kDay - 1;
  const LocalResolution found = zone.resolve(last_second);
  if (found.kind == LocalResolution::Kind::gap) return core::fail(kBadUntil);
  std::string out = "UNTIL=";
  put_local(out, found.later, true, true);
  out.push_back('Z');
  return out;
}

core::Result<std::optional<RecurrenceSet>> recurrence_text(const json& event) {
  const json* rrule = member(event, "rrule");
  std::string rule;
  // An rrule that is empty or not a string counts as absent, so the extra and excluded dates can
  // still make the event a series.
  if (rrule && rrule->is_string() && !rrule->get_ref<const std::string&>().empty()) {
    rule = rrule->get<std::string>();
    // The rule is placed in a text whose lines are separated by line breaks, so control characters
    // are refused before it is built in.
    if (rule.size() > kMaxRuleBytes || core::has_control_character(rule)) return core::fail(kBadRuleText);
  } else if (non_empty_array(member(event, "rdates")) || non_empty_array(member(event, "exdates"))) {
    // A single occurrence at the start, which the extra and excluded dates then change.
    rule = "FREQ=DAILY;COUNT=1";
  } else {
    return std::optional<RecurrenceSet>();
  }
  auto zone = event_zone(event);
  if (!zone) return core::fail(std::move(zone.error()));
  auto start = parse_local_datetime(text_member(event, "start"), *zone);
  if (!start) return core::fail(std::move(start.error()));

  // The start is written as wall-clock time in the event's zone, even if the event gave it with
  // another offset: 2024-07-01T10:00:00Z in Europe/Berlin becomes
  // DTSTART;TZID=Europe/Berlin:20240701T120000.
  std::string text = "DTSTART;TZID=";
  text += zone->name();
  text.push_back(':');
  put_local(text, start->local(), true, true);
  text += "\nRRULE:";
  std::string_view rest = rule;
  // Pieces are rejoined with the same semicolons, so apart from a date-only UNTIL the rule's text
  // is unchanged. The last piece has no semicolon; substr then takes the whole rest and the loop
  // ends.
  while (true) {
    const std::size_t semicolon = rest.find(';');
    auto piece = until_to_utc(rest.substr(0, semicolon), *zone);
    if (!piece) return core::fail(std::move(piece.error()));
    text += *piece;
    if (semicolon == std::string_view::npos) break;
    text.push_back(';');
    rest.remove_prefix(semicolon + 1);
  }
  auto read = parse_recurrence_text(text);
  if (!read) return core::fail(std::move(read.error()));

  auto excluded = date_list(event, "exdates", *zone);
  if (!excluded) return core::fail(std::move(excluded.error()));
  auto extra = date_list(event, "rdates", *zone);
  if (!extra) return core::fail(std::move(extra.error()));
  std::sort(excluded->begin(), excluded->end());
  return std::optional<RecurrenceSet>(RecurrenceSet{*zone, std::move(text), read->start, std::move(read->rule),
                                                    std::move(*excluded), std::move(*extra)});
}

core::Result<std::optional<RecurrenceSet>> recurrence_text(const core::json::Value& event) {
  return recurrence_text(event.get());
}

// Start and end are parsed on their own, so they may carry different offsets; the comparisons use
// instants. A timed event may have zero length, an all-day one may not, and exactly 732 days is
// still allowed.
core::Result<CheckedEvent> check_event(const json& event) {
  auto zone = event_zone(event);
  if (!zone) return core::fail(std::move(zone.error()));
  auto start = parse_local_datetime(text_member(event, "start"), *zone);
  if (!start) return core::fail(std::move(start.error()));
  auto end = parse_local_datetime(text_member(event, "end"), *zone);
  if (!end) return core::fail(std::move(end.error()));
  const bool all_day = is_true(event, "allDay");
  if (end->instant < start->instant || (all_day && end->instant == start->instant) ||
      end->instant - start->instant > seconds{kMaxDurationSeconds})
    return core::fail(kBadDuration);
  auto recurrence = recurrence_text(event);
  if (!recurrence) return core::fail(std::move(recurrence.error()));
  if (reminder_too_early(event)) return core::fail(kReminderTooEarly);
  if (auto overrides = check_overrides(event, *zone, all_day); !overrides) return core::fail(std::move(overrides.error()));
  return CheckedEvent{*zone, *start, *end, all_day, std::move(*recurrence)};
}

// Runs the full check and keeps only its outcome, so both use the same rules and messages.
core::Status normalize_event(const json& event) {
  auto checked = check_event(event);
  if (!checked) return core::fail(std::move(checked.error()));
  return core::ok();
}

core::Status normalize_event(const core::json::Value& event) { return normalize_event(event.get()); }

Expansion enumerate(const RecurrenceSet& set, Instant lower, Instant upper, std::size_t max,
                    std::size_t budget) {
  return expand({set.rule, set.start, set.zone, lower, upper, set.excluded, set.extra, max, budget});
}

}  // namespace calendar_engine
