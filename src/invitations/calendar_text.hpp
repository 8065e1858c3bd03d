#pragma once
// The calendar text reader: one iCalendar or vCalendar 1.0 text found in a mail into invitation
// items, one per VEVENT, with warnings for what is missing or contradictory. Its date reader
// and property helpers serve the Outlook readers and the calendar's import as well.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "invitations/content_lines.hpp"
#include "invitations/inspect.hpp"

namespace invitations {

inline constexpr const char* kCalendarSyntaxError =
    "Kalenderdaten erkannt, aber die Datei ist unvollständig oder fehlerhaft.";
inline constexpr const char* kNoCalendarRead = "Kalenderdatei erkannt, aber kein gültiger Kalender gelesen.";
inline constexpr std::size_t kMaxCalendarObjects = 101;
inline constexpr std::size_t kMaxAttendees = 200;

// An invitation's kind from its method (upper case, compared exactly) and sequence.
class Method {
 public:
  explicit Method(std::string_view upper_case) : text_(upper_case) {}
  // "request", "update", "cancel", "reply", "publish", "counter", "refresh", "declineCounter"
  // or "unknown".
  std::string_view as_str(std::uint32_t sequence) const;

 private:
  std::string_view text_;
};

// Reads one calendar text; items go through collect_events, issues through push_warning.
// `method` is the MIME part's `method` parameter, absent when there is none.
void parse_calendar_text(ScanState& state, std::string_view text, std::string_view source,
                         std::optional<std::string_view> method);

// A date or date-time text to {value, timezone, allDay}, or null (a JSON null) when it is none:
// "20240315" -> {"2024-03-15", "", true}; "20240315T100000" -> "2024-03-15T10:00:00" in the
// given zone; a trailing "Z" -> zone "UTC" and the "Z" kept; RFC 3339 with an offset ->
// converted to "...Z" in UTC; "%Y%m%dT%H%M" reads with seconds 00.
core::json::Value parse_date_time(std::string_view text, std::string_view timezone, bool all_day);

// The value of a property as text: quoted-printable undone where ENCODING says so (with its
// CHARSET), then backslash escapes resolved.
std::string part_text(const Property& property);

// The first property of `name` read as a date object (null when missing or unreadable).
core::json::Value date_property(const std::vector<Property>& properties, std::string_view name, bool forced_all_day);

// {name, address, status} of an ORGANIZER or ATTENDEE.
core::json::Value person(const Property& property);

// {value, timezone} of one RDATE or EXDATE as written.
core::json::Value date_json(const Property& property);
// One entry per property of `name`, in order.
core::json::Value date_list(const std::vector<Property>& properties, std::string_view name);

// A TEXT value with its escapes undone ("\\n" and "\\N" become a line feed, "\\x" becomes x).
std::string unescape_text(std::string_view text);

}  // namespace invitations
