#pragma once
// The calendar's arithmetic: the reader of event date-times, the rules every event must
// satisfy, an event's recurrence set, and the occurrences of all events within a period.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/expander.hpp"
#include "calendar/rule.hpp"
#include "calendar/zone.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace calendar_engine {

inline constexpr const char* kDefaultZone = "Europe/Berlin";

inline constexpr const char* kBadTime = "Ungültige Terminzeit.";
inline constexpr const char* kInGap = "Diese Uhrzeit existiert wegen der Zeitumstellung nicht.";
inline constexpr const char* kBadDuration = "Ungültige Termindauer.";
inline constexpr const char* kReminderTooEarly = "Erinnerungen dürfen höchstens vier Wochen vorher liegen.";
inline constexpr const char* kTooManyExceptions = "Zu viele Serienausnahmen.";
inline constexpr const char* kOverrideStartMissing = "Beginn der Ausnahme fehlt.";
inline constexpr const char* kOverrideEndMissing = "Ende der Ausnahme fehlt.";
inline constexpr const char* kBadException = "Ungültige Serienausnahme.";
inline constexpr const char* kBadRuleText = "Ungültige Wiederholungsregel.";
inline constexpr const char* kBadUntil = "Ungültiges Serien-Enddatum.";

inline constexpr const char* kBadPeriod = "Ungültiger Kalenderzeitraum.";
inline constexpr const char* kPeriodTooLong = "Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.";
inline constexpr const char* kBadCalendar = "Ungültiger Kalender.";
inline constexpr const char* kAllDayInGap = "Ungültige ganztägige Serienzeit.";
inline constexpr const char* kBadOverride = "Ungültige Ausnahme.";
inline constexpr const char* kStartMissing = "Beginn fehlt.";
inline constexpr const char* kEndMissing = "Ende fehlt.";

inline constexpr std::size_t kMaxRuleBytes = 2000;
inline constexpr std::size_t kMaxExceptions = 10'000;
inline constexpr std::int64_t kMaxDurationSeconds = 732LL * 86'400;
inline constexpr std::uint64_t kMaxReminderMinutes = 40'320;
inline constexpr std::int64_t kMaxPeriodSeconds = 120LL * 86'400;
inline constexpr std::size_t kMaxOccurrences = 10'000;
// The work all expansions of one occurrences call may spend together, so that a file full of
// rules that each use their whole budget still answers in bounded time.
inline constexpr std::size_t kCallWorkBudget = 20'000'000;

// A time read in a zone: the instant, shown in that zone.
struct ZonedTime {
  Instant instant;
  Zone zone;
  // The wall-clock time in the zone (a fraction of a second dropped).
  LocalSeconds local() const;
};

// An RFC 3339 date-time with offset or "Z" keeps its instant; otherwise "%Y-%m-%dT%H:%M" or
// "%Y-%m-%dT%H:%M:%S" in `zone`, an overlap read as the earlier instant, a gap refused.
core::Result<ZonedTime> parse_local_datetime(std::string_view text, const Zone& zone);

// The RFC 3339 texts alone (the period bounds of the occurrences).
std::optional<Instant> parse_rfc3339(std::string_view text);
// "%Y-%m-%dT%H:%M:%S", a fraction only when not zero, and the zone's offset as "+HH:MM".
std::string rfc3339_text(Instant instant, const Zone& zone);

// The event zone: `timezone` when it is a non-empty string, else kDefaultZone; it must be known.
core::Result<Zone> event_zone(const nlohmann::json& event);

// The event rules; changes nothing.
core::Status normalize_event(const core::json::Value& event);
core::Status normalize_event(const nlohmann::json& event);

struct RecurrenceSet {
  Zone zone;
  std::string text;  // DTSTART and RRULE lines, as the expander read them
  LocalSeconds start = 0;
  Rule rule;
  std::vector<Instant> excluded;  // from `exdates`, ascending
  std::vector<Instant> extra;     // from `rdates`, in array order
};

// None when the event does not recur.
core::Result<std::optional<RecurrenceSet>> recurrence_text(const core::json::Value& event);
core::Result<std::optional<RecurrenceSet>> recurrence_text(const nlohmann::json& event);

// One piece of a rule: a date-only "UNTIL=YYYYMMDD" becomes the UTC instant of 23:59:59 local
// time on that day (the later one in an overlap); every other piece comes back unchanged.
core::Result<std::string> until_to_utc(std::string_view piece, const Zone& zone);

// The set's dates within [lower, upper], at most `max`, ascending; the work guard on, with at
// most `budget` units of work.
Expansion enumerate(const RecurrenceSet& set, Instant lower, Instant upper, std::size_t max,
                    std::size_t budget = kWorkBudget);

// {events, limited}: a copy of each event per occurrence that overlaps [from, to], sorted by
// its `start` text. The expansions of all events share kCallWorkBudget.
core::Result<core::json::Value> occurrences(const core::json::Value& events, std::string_view from,
                                            std::string_view to);

}  // namespace calendar_engine
