/*
 * Turns a stored JSON event into iCalendar text. series_to_ics checks the event, opens the
 * calendar and has to_ics append the master event as unfolded lines; it then merges each override
 * object into a copy of the event and sends that through to_ics too. Date properties are built by
 * ics_date_value, which parses them in the event's zone, and free text goes through escape_text.
 * Lines collect in one shared vector and are folded once at the end, so the helpers never deal
 * with line length. A failure anywhere ends the export with an error instead of partial text.
 */
#include "calendar/ics_export.hpp"

#include <nlohmann/json.hpp>

#include "calendar/calendar_engine.hpp"
#include "calendar/checked_event.hpp"
#include "calendar/civil.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "records/account.hpp"

namespace calendar_engine {

namespace {

using nlohmann::json;

// Counts the leading space of a continuation line but not the CRLF, so the longest line is 73
// bytes.
constexpr std::size_t kFoldAt = 74;  // a physical line holds fewer bytes than this

using core::json::member;

// Null stands for a missing key and for a value of another type alike. The pointer refers into
// `event`, so it must not outlive it or a change to that member.
const std::string* string_member(const json& event, const char* key) {
  const json* found = member(event, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// `width` is a minimum: 7 at width 2 becomes "07", while a longer number keeps all its digits.
void put_number(std::string& out, std::int64_t value, int width) {
  const std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// "%Y%m%d", and "T%H%M%S" unless `date_only`.
void put_compact(std::string& out, std::int64_t seconds, bool date_only) {
  const civil::Date date = civil::civil_from_days(civil::day_of(seconds));
  put_number(out, date.year, 4);
  put_number(out, date.month, 2);
  put_number(out, date.day, 2);
  if (date_only) return;
  // 45296 seconds into the day gives 12, 34 and 56, written as "T123456".
  const std::int64_t sod = civil::second_of_day(seconds);
  out.push_back('T');
  put_number(out, sod / 3600, 2);
  put_number(out, sod / 60 % 60, 2);
  put_number(out, sod % 60, 2);
}

bool is_name_char(char c, bool underscore) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         (underscore && c == '_');
}

// Letters, digits and "-"; "_" as well, since real files carry it and the reader takes it.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c, true)) return false;
  }
  return true;
}

// A stored parameter value as it may go on the line: a complete quoted-string stays, a value
// holding a separator or a backslash is quoted (unquoted, a backslash would escape what follows
// it on reading), a stray DQUOTE or a control character is refused.
core::Result<std::string> parameter_value(const std::string& value) {
  if (core::has_control_character(value)) return core::fail(kBadParameter);
  // The size test keeps a lone DQUOTE from passing as both opening and closing quote. The first
  // quote after the opening one must be the last character, so "a"b" falls through and is refused
  // below.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
      value.find('"', 1) == value.size() - 1)
    return value;
  if (value.find('"') != std::string::npos) return core::fail(kBadParameter);
  // Without quotes, a value such as a,b would read back as two values, and a colon would end the
  // parameters early.
  if (value.find_first_of(":;,\\") != std::string::npos) return "\"" + value + "\"";
  return value;
}

// Rebuilds one property from its stored parts: name X-A, params [["CN", ["a;b"]]] and value v give
// X-A;CN="a;b":v. The value is written as stored, without escape_text, and a missing value leaves
// nothing after the colon.
core::Result<std::string> stored_line(const json& element) {
  const std::string* name = string_member(element, "name");
  // BEGIN and END in any case would open or close a component for every reader.
  if (name == nullptr || !is_name(*name) || core::ascii_iequals(*name, "BEGIN") || core::ascii_iequals(*name, "END"))
    return core::fail(kBadProperty);
  std::string line = *name;
  if (const json* params = member(element, "params"); params && params->is_array()) {
    for (const json& param : *params) {
      if (!param.is_array() || param.size() < 2 || !param[0].is_string() ||
          !is_name(param[0].get_ref<const std::string&>()))
        return core::fail(kBadParameter);
      auto values = string_list_param(param[1]);
      if (!values) return core::fail(std::move(values.error()));
      line.push_back(';');
      line += param[0].get_ref<const std::string&>();
      line.push_back('=');
      for (std::size_t i = 0; i < values->size(); ++i) {
        auto written = parameter_value((*values)[i]);
        if (!written) return core::fail(std::move(written.error()));
        if (i > 0) line.push_back(',');
        line += *written;
      }
    }
  }
  line.push_back(':');
  if (const std::string* value = string_member(element, "value")) line += *value;
  // Checked on the finished line, which covers the value as well: a line break inside it would
  // start a property of its own. This has to happen before fold, which adds line breaks itself.
  if (core::has_control_character(line)) return core::fail(kBadProperty);
  return line;
}

// `id` steps in when `uid` is missing or not a string.
core::Result<std::string> event_uid(const json& event) {
  const std::string* uid = string_member(event, "uid");
  if (uid == nullptr) uid = string_member(event, "id");
  if (uid == nullptr) return core::fail(kUidMissing);
  return *uid;
}

std::string dtstamp() {
  std::string out = "DTSTAMP:";
  // Milliseconds are floored to whole seconds; the "Z" appended afterwards marks the time as UTC,
  // unlike the zone-local times of ics_date_value.
  put_compact(out, civil::floor_div(core::now_ms(), 1000), false);
  out.push_back('Z');
  return out;
}

// The JSON library stores integers as signed or unsigned, so both forms are tried. A missing,
// negative or fractional sequence is written as 0.
std::string sequence_text(const json& event) {
  const json* sequence = member(event, "sequence");
  if (sequence && sequence->is_number_unsigned()) return std::to_string(sequence->get<std::uint64_t>());
  if (sequence && sequence->is_number_integer() && sequence->get<std::int64_t>() >= 0)
    return std::to_string(sequence->get<std::int64_t>());
  return "0";
}

// Zero is a real reminder, due at the start; nullopt means that no alarm is written.
std::optional<std::uint64_t> reminder_minutes(const json& event) {
  const json* minutes = member(event, "reminderMinutes");
  if (minutes && minutes->is_number_unsigned()) return minutes->get<std::uint64_t>();
  if (minutes && minutes->is_number_integer() && minutes->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(minutes->get<std::int64_t>());
  return std::nullopt;
}

// Writes one line per entry. A missing or non-array list counts as empty, and the first bad entry
// stops the export, with earlier lines already appended.
core::Status date_lines(std::vector<std::string>& lines, const Zone& zone, const json& event, const char* key,
                        const char* name) {
  const json* list = member(event, key);
  if (!list || !list->is_array()) return core::ok();
  for (const json& entry : *list) {
    if (!entry.is_string()) return core::fail(kBadOverride);
    auto line = ics_date_value(zone, event, name, entry.get_ref<const std::string&>());
    if (!line) return core::fail(std::move(line.error()));
    lines.push_back(std::move(*line));
  }
  return core::ok();
}

// Length of a UTF-8 sequence judged by its lead byte alone. Stray continuation bytes and values
// from 0xF8 up count as 1, so fold always moves forward.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string fold(const std::vector<std::string>& lines) {
  std::string out;
  std::size_t total = 0;
  // Only an estimate for reserve: 3 bytes for each fold and 2 for the closing CRLF. Being too low
  // costs a reallocation, nothing else.
  for (const auto& line : lines) total += line.size() + line.size() / 70 * 3 + 2;
  out.reserve(total);
  for (const std::string& line : lines) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < line.size();) {
      // Capped at what is left, so a sequence cut off at the end of the line does not carry `i`
      // past it.
      const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(line[i])), line.size() - i);
      // The break comes before a character that would not fit, so a multi-byte character is never
      // split. 100 ASCII bytes become a line of 73, then a space and the other 27.
      if (used + length >= kFoldAt) {
        out += "\r\n ";
        used = 1;
      }
      out.append(line, i, length);
      used += length;
      i += length;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

// Works character by character, so the backslashes it adds are not escaped again. CR is dropped
// and LF becomes \n, so a CRLF pair yields a single \n.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': break;
      case '\n': out += "\\n"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

core::Result<std::vector<std::string>> string_list_param(const json& values) {
  if (!values.is_array()) return core::fail(kBadParameter);
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const json& value : values) {
    if (!value.is_string()) return core::fail(kBadParameter);
    out.push_back(value.get<std::string>());
  }
  return out;
}

// Gives the whole property line, not just the value. The event's `allDay` flag picks the form, so
// start, end, exceptions and recurrence id of one event agree in type. Timed values stay in local
// time next to their TZID and are not converted to UTC.
core::Result<std::string> ics_date_value(const Zone& zone, const json& event, std::string_view name,
                                         std::string_view value) {
  auto at = parse_local_datetime(value, zone);
  if (!at) return core::fail(std::move(at.error()));
  std::string line(name);
  if (is_true(event, "allDay")) {
    line += ";VALUE=DATE:";
    put_compact(line, at->local(), true);
  } else {
    line += ";TZID=";
    line += zone.name();
    line.push_back(':');
    put_compact(line, at->local(), false);
  }
  return line;
}

// Appends one VEVENT to `lines`. On failure the lines written so far stay there, so the caller
// must discard the vector.
core::Status to_ics(std::vector<std::string>& lines, const json& event, const std::optional<Reply>& reply) {
  if (auto checked = normalize_event(event); !checked) return checked;
  auto zone = event_zone(event);
  if (!zone) return core::fail(std::move(zone.error()));
  auto uid = event_uid(event);
  if (!uid) return core::fail(std::move(uid.error()));

  lines.emplace_back("BEGIN:VEVENT");
  lines.push_back("UID:" + *uid);
  lines.push_back(dtstamp());
  lines.push_back("SEQUENCE:" + sequence_text(event));
  const std::string* title = string_member(event, "title");
  lines.push_back("SUMMARY:" + escape_text(title ? std::string_view(*title) : std::string_view("Termin")));

  const json* start = member(event, "start");
  const json* end = member(event, "end");
  if (!start || !start->is_string()) return core::fail(kTimeMissing);
  auto start_line = ics_date_value(*zone, event, "DTSTART", start->get_ref<const std::string&>());
  if (!start_line) return core::fail(std::move(start_line.error()));
  lines.push_back(std::move(*start_line));
  // An end equal to the start is left out, because DTEND has to be later than DTSTART. The raw
  // JSON values are compared, and a missing end is an error rather than an event without duration.
  if (!end || *end != *start) {
    if (!end || !end->is_string()) return core::fail(kTimeMissing);
    auto end_line = ics_date_value(*zone, event, "DTEND", end->get_ref<const std::string&>());
    if (!end_line) return core::fail(std::move(end_line.error()));
    lines.push_back(std::move(*end_line));
  }

  const std::string* location = string_member(event, "location");
  lines.push_back("LOCATION:" + (location ? escape_text(*location) : std::string()));
  const std::string* notes = string_member(event, "notes");
  lines.push_back("DESCRIPTION:" + (notes ? escape_text(*notes) : std::string()));
  // Written without escape_text, since the semicolons and commas of a rule are syntax.
  // series_to_ics sets an empty rule on single occurrences, which this test skips.
  if (const std::string* rrule = string_member(event, "rrule"); rrule && !rrule->empty()) lines.push_back("RRULE:" + *rrule);
  if (auto status = date_lines(lines, *zone, event, "exdates", "EXDATE"); !status) return status;
  if (auto status = date_lines(lines, *zone, event, "rdates", "RDATE"); !status) return status;
  if (const json* overrides = member(event, "overrides"); overrides && overrides->is_object()) {
    for (const auto& [key, value] : overrides->items()) {
      // A null override removes that occurrence and becomes an EXDATE here; object overrides
      // become VEVENTs of their own in series_to_ics.
      if (!value.is_null()) continue;
      auto line = ics_date_value(*zone, event, "EXDATE", key);
      if (!line) return core::fail(std::move(line.error()));
      lines.push_back(std::move(*line));
    }
  }
  if (const std::string* recurrence_id = string_member(event, "recurrenceId")) {
    auto line = ics_date_value(*zone, event, "RECURRENCE-ID", *recurrence_id);
    if (!line) return core::fail(std::move(line.error()));
    lines.push_back(std::move(*line));
  }
  if (is_true(event, "cancelled")) lines.emplace_back("STATUS:CANCELLED");

  const std::string* organizer = string_member(event, "organizer");
  if (const json* stored = member(event, "icalProperties"); stored && stored->is_array()) {
    for (const json& element : *stored) {
      const std::string* name = string_member(element, "name");
      // Stored lines that are generated further down are skipped, or they would appear twice. A
      // reply drops every stored ATTENDEE, leaving just the one who answers; without a reply they
      // are kept.
      if (name && ((organizer && *name == "ORGANIZER") || (reply && *name == "ATTENDEE"))) continue;
      auto line = stored_line(element);
      if (!line) return core::fail(std::move(line.error()));
      lines.push_back(std::move(*line));
    }
  }
  if (organizer) {
    if (!mail::is_valid_address(*organizer) || core::has_control_character(*organizer))
      return core::fail(kBadOrganizer);
    lines.push_back("ORGANIZER:mailto:" + *organizer);
  }
  if (reply) {
    if (!mail::is_valid_address(reply->address) || core::has_control_character(reply->address))
      return core::fail(kBadAttendee);
    // The comparison is exact, so lower case is refused; the status then goes into PARTSTAT
    // unquoted.
    if (reply->status != "ACCEPTED" && reply->status != "DECLINED" && reply->status != "TENTATIVE")
      return core::fail(kBadReply);
    lines.push_back("ATTENDEE;PARTSTAT=" + reply->status + ";RSVP=FALSE:mailto:" + reply->address);
  }
  // The alarm is nested, so it must come before END:VEVENT. 15 minutes gives TRIGGER:-PT15M.
  if (auto minutes = reminder_minutes(event)) {
    lines.emplace_back("BEGIN:VALARM");
    lines.emplace_back("ACTION:DISPLAY");
    lines.push_back("TRIGGER:-PT" + std::to_string(*minutes) + "M");
    lines.emplace_back("DESCRIPTION:Terminerinnerung");
    lines.emplace_back("END:VALARM");
  }
  lines.emplace_back("END:VEVENT");
  return core::ok();
}

core::Result<std::string> series_to_ics(const json& event, std::optional<std::string_view> method,
                                        const std::optional<Reply>& reply) {
  if (auto checked = normalize_event(event); !checked) return core::fail(std::move(checked.error()));
  auto uid = event_uid(event);
  if (!uid) return core::fail(std::move(uid.error()));
  // Checked before the first call to to_ics, which writes the uid as it finds it.
  if (uid->size() > kMaxUidBytes || core::has_control_character(*uid)) return core::fail(kBadUid);

  std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quiravelle//Calendar//DE"};
  if (method) lines.push_back("METHOD:" + std::string(*method));
  if (auto master = to_ics(lines, event, reply); !master) return core::fail(std::move(master.error()));

  if (const json* overrides = member(event, "overrides"); overrides && overrides->is_object()) {
    for (const auto& [key, value] : overrides->items()) {
      if (value.is_null()) continue;
      if (!value.is_object()) return core::fail(kBadOverride);
      // Starts from the whole master, so an override needs to hold only what differs: with
      // {"title": "C"}, the location and times still come from the master.
      json occurrence = event;
      for (const auto& [name, copied] : value.items()) occurrence[name] = copied;
      // Set after the merge so that fields from the override cannot undo it. With the rule or date
      // lists left in, the occurrence would itself repeat; the key names the occurrence being
      // replaced.
      occurrence["rrule"] = "";
      occurrence["rdates"] = json::array();
      occurrence["exdates"] = json::array();
      occurrence["overrides"] = json::object();
      occurrence["recurrenceId"] = key;
      if (auto written = to_ics(lines, occurrence, reply); !written) return core::fail(std::move(written.error()));
    }
  }
  lines.emplace_back("END:VCALENDAR");
  return fold(lines);
}

// Unwraps the value and forwards to the overload above.
core::Result<std::string> series_to_ics(const core::json::Value& event, std::optional<std::string_view> method,
                                        const std::optional<Reply>& reply) {
  return series_to_ics(event.get(), method, reply);
}

}  // namespace calendar_engine
