/*
 * Turns iCalendar text into a JSON array of calendar events. parse_ics reads the whole text into
 * component trees, then read_event maps one VEVENT at a time to JSON and files it in a shared Run.
 * A VEVENT with a RECURRENCE-ID waits in Run::overrides until the other events are known; attach
 * then writes it into the `overrides` object of the first event with its UID, so the order of
 * VEVENTs in the text does not matter. The first failure ends the import with its message.
 */
#include "calendar/ics_import.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <unordered_map>

#include "calendar/calendar_engine.hpp"
#include "calendar/checked_event.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "invitations/calendar_text.hpp"
#include "invitations/text_encoding.hpp"

namespace calendar_engine {

namespace {

using invitations::Property;
using nlohmann::json;

// The names the importer reads itself; any other property lands in `icalProperties`.
constexpr std::string_view kConsumed[] = {"UID",    "DTSTART", "DTEND", "DURATION",      "DTSTAMP",
                                          "SEQUENCE", "SUMMARY", "LOCATION", "DESCRIPTION", "RRULE",
                                          "EXDATE", "RDATE",   "RECURRENCE-ID", "STATUS"};

bool consumed(std::string_view name) {
  for (std::string_view c : kConsumed) {
    if (name == c) return true;
  }
  return false;
}

// A missing property and an empty one both come back as an empty view. The view points into
// `properties`, which has to outlive it.
std::string_view value_of(const std::vector<Property>& properties, std::string_view name) {
  const Property* p = invitations::find_property(properties, name);
  return p != nullptr ? std::string_view(p->value) : std::string_view();
}

// Lenient on purpose of the return type: there is no failure, and whatever is not a plain decimal
// number reads as 0. "+7" gives 7, while "-1" and "3a" give 0.
std::uint64_t read_sequence(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. The largest
    // 64-bit value, 18446744073709551615, still passes; one more gives 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The zone an instant is shown in, with its wall-clock minute as "%Y-%m-%dT%H:%M".
std::string local_in(Instant instant, const Zone& zone) { return local_key(ZonedTime{instant, zone}.local()); }

// The zone is looked up on the first call and kept, so the returned reference stays valid for
// later callers.
const Zone& utc_clock() {
  // Local-clock arithmetic: a zone without rules reads a local time as itself.
  static const Zone zone = *find_zone("Etc/UTC");
  return zone;
}

// First alarm with a negative TRIGGER that reads gives the reminder.
std::optional<std::int64_t> reminder_of(const invitations::ComponentTree& tree,
                                        const invitations::ComponentTree::Component& event) {
  // `children` holds indices into `tree.components`, not components. A trigger without a leading
  // "-" is passed over, and so is one whose duration cannot be read: the search goes on with the
  // next alarm.
  for (std::size_t index : event.children) {
    const auto& alarm = tree.components[index];
    if (alarm.name != "VALARM") continue;
    const Property* trigger = invitations::find_property(alarm.properties, "TRIGGER");
    if (trigger == nullptr || trigger->value.empty() || trigger->value.front() != '-') continue;
    auto seconds = parse_duration(std::string_view(trigger->value).substr(1));
    // Integer division drops the rest of a minute: "-PT15M" is 900 seconds and gives 15, "-PT90S"
    // gives 1.
    if (seconds) return *seconds / 60;
  }
  return std::nullopt;
}

// EXDATE or RDATE pieces as local times of the event's zone.
core::Result<json> date_pieces(const std::vector<Property>& properties, std::string_view name,
                               std::string_view start_zone, std::string_view event_zone_name) {
  json out = json::array();
  std::optional<Zone> event_zone;
  for (const Property& p : properties) {
    if (!core::ascii_iequals(p.name, name)) continue;
    // Looked up at the first matching property, so an event without EXDATE or RDATE needs no zone
    // here and cannot fail on one.
    if (!event_zone) {
      auto zone = find_zone(event_zone_name.empty() ? std::string_view(kDefaultZone) : event_zone_name);
      if (!zone) return core::fail(std::move(zone.error()));
      event_zone = *zone;
    }
    std::string_view rest = p.value;
    Property piece;
    // The parameters stand once before the whole list, so each piece is given a copy; otherwise
    // ics_date would miss the TZID.
    piece.parameters = p.parameters;
    for (;;) {
      // Without a further comma `comma` is npos and substr takes the whole rest. A trailing comma
      // leaves an empty last piece, which fails below.
      const std::size_t comma = rest.find(',');
      piece.value.assign(rest.substr(0, comma));
      // An empty piece is a time that cannot be read, not a missing one.
      if (piece.value.empty()) return core::fail(kIcsTimeUnreadable);
      auto date = ics_date(piece, start_zone);
      if (!date) return core::fail(std::move(date.error()));
      auto zone = find_zone(date->zone);
      if (!zone) return core::fail(kIcsUnknownExceptionZone);
      auto at = parse_local_datetime(date->local, *zone);
      if (!at) return core::fail(std::move(at.error()));
      // The piece is read in its own zone and written in the event's. For an event in
      // Europe/Berlin, 20240701T070000Z becomes "2024-07-01T09:00", the form in which the
      // occurrences of that event are named.
      out.push_back(local_in(at->instant, *event_zone));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// A changed or cancelled occurrence of a series, held back because its series may come later in
// the text.
struct PendingOverride {
  std::string uid;
  json event;
  std::string instant;  // RFC 3339 with offset
  std::optional<std::string> date_key;  // an all-day RECURRENCE-ID names its day, in no zone
};

// What one import has gathered so far. It is filled by read_event and then rearranged by attach.
struct Run {
  json events = json::array();
  std::vector<PendingOverride> overrides;

  // Events and waiting overrides share one limit. Called after each addition in read_event, it
  // stops the import at the first component beyond kMaxImportedEvents.
  core::Status count() const {
    if (events.size() + overrides.size() > kMaxImportedEvents) return core::fail(kIcsTooManyEvents);
    return core::ok();
  }
};

// Builds the JSON of one VEVENT and adds it either to `run.events` or to `run.overrides`. The zone
// of DTSTART becomes the zone of the event, and all its local times are expressed in it.
core::Status read_event(Run& run, const invitations::ComponentTree& tree,
                        const invitations::ComponentTree::Component& component, std::string_view default_zone) {
  const auto& props = component.properties;
  const Property* uid = invitations::find_property(props, "UID");
  if (uid == nullptr || uid->value.empty()) return core::fail(kIcsNoUid);

  const Property* dtstart = invitations::find_property(props, "DTSTART");
  if (dtstart == nullptr) return core::fail(kIcsNoStart);
  auto start = ics_date(*dtstart, default_zone);
  if (!start) return core::fail(std::move(start.error()));

  std::string end;
  if (const Property* dtend = invitations::find_property(props, "DTEND")) {
    // A DTEND that names no zone of its own takes that of DTSTART, not the caller's default.
    auto read = ics_date(*dtend, start->zone);
    if (!read) return core::fail(std::move(read.error()));
    auto end_zone = find_zone(read->zone);
    if (!end_zone) return core::fail(kIcsUnknownEndZone);
    auto at = parse_local_datetime(read->local, *end_zone);
    if (!at) return core::fail(std::move(at.error()));
    auto start_zone = find_zone(start->zone);
    if (!start_zone) return core::fail(kIcsUnknownStartZone);
    // An event carries a single `timezone`, so the end is converted to the zone of the start. With
    // a start in Europe/Berlin, a DTEND of 20240115T100000Z is stored as "2024-01-15T11:00".
    end = local_in(at->instant, *start_zone);
  } else {
    // Without DTEND the length is added to the wall clock, not to the instant: "P1D" from 09:00
    // ends at 09:00 the next day even when the clocks change in between.
    auto local = parse_local_datetime(start->local, utc_clock());
    if (!local) return core::fail(kBadTime);
    // The length when DURATION is missing too: one day for an all-day event, none for a timed one.
    std::int64_t length = start->all_day ? 86'400 : 0;
    const std::string_view duration = value_of(props, "DURATION");
    if (!duration.empty()) {
      auto seconds = parse_duration(duration);
      if (!seconds) return core::fail(std::move(seconds.error()));
      length = *seconds;
    }
    end = local_key(local->local() + length);
  }

  // Properties the importer has no member for are kept whole, with their parameters, instead of
  // being lost.
  json ical = json::array();
  for (const Property& p : props) {
    if (!consumed(p.name)) ical.push_back(property_json(p));
  }
  // The id is a hash of the UID, so importing the same event again yields the same id. An override
  // shares both with its series.
  json event = {
      {"id", core::crypto::sha256_hex(uid->value)},
      {"uid", uid->value},
      {"title", unescape_text(value_of(props, "SUMMARY"))},
      {"start", start->local},
      {"end", std::move(end)},
      {"timezone", start->zone},
      {"allDay", start->all_day},
      {"location", unescape_text(value_of(props, "LOCATION"))},
      {"notes", unescape_text(value_of(props, "DESCRIPTION"))},
      {"rrule", value_of(props, "RRULE")},
      {"sequence", read_sequence(value_of(props, "SEQUENCE"))},
      {"cancelled", value_of(props, "STATUS") == "CANCELLED"},
      {"color", "blue"},
      {"overrides", json::object()},
      {"icalProperties", std::move(ical)},
  };
  // The member is absent, not null, when no alarm gives a reminder.
  if (auto minutes = reminder_of(tree, component)) event["reminderMinutes"] = *minutes;
  if (event["title"].get_ref<const std::string&>().empty()) event["title"] = "Termin";
  // The zone of DTSTART serves twice: as the default for reading the pieces and as the zone they
  // are written in.
  for (const auto& [key, name] : {std::pair{"exdates", "EXDATE"}, std::pair{"rdates", "RDATE"}}) {
    auto list = date_pieces(props, name, start->zone, start->zone);
    if (!list) return core::fail(std::move(list.error()));
    event[key] = std::move(*list);
  }

  // The presence of RECURRENCE-ID alone makes this VEVENT an override; it is not added to
  // `run.events` here.
  if (const Property* recurrence_id = find_recurrence_id(props)) {
    auto read = ics_date(*recurrence_id, start->zone);
    if (!read) return core::fail(std::move(read.error()));
    auto zone = find_zone(read->zone);
    if (!zone) return core::fail(kIcsUnknownExceptionZone);
    auto at = parse_local_datetime(read->local, *zone);
    if (!at) return core::fail(std::move(at.error()));
    std::optional<std::string> date_key;
    if (read->all_day) date_key = read->local;
    // The series and its zone may not be known yet, so the instant is stored with its offset and
    // attach turns it into a key later.
    run.overrides.push_back({uid->value, std::move(event), rfc3339_text(at->instant, *zone), std::move(date_key)});
    return run.count();
  }
  // Has to come before the move into `run.events`, so that an event breaking the rules ends the
  // import instead of being stored.
  if (auto checked = normalize_event(event); !checked) return checked;
  run.events.push_back(std::move(event));
  return run.count();
}

// A missing member becomes an explicit null. In an override entry that null replaces the value of
// the series, so a changed occurrence without an alarm does not inherit the reminder.
json copied(const json& event, const char* key) {
  const auto found = event.find(key);
  return found == event.end() ? json(nullptr) : *found;
}

// A timed override's start or end moved into the master's zone; the master's occurrences and
// its writer read them there.
core::Result<std::string> in_zone(const json& override_event, const char* key, const Zone& to) {
  // Goes through the instant: 10:00 in Europe/London becomes 11:00 when `to` is Europe/Berlin.
  auto from = find_zone(override_event["timezone"].get_ref<const std::string&>());
  if (!from) return core::fail(std::move(from.error()));
  auto at = parse_local_datetime(override_event[key].get_ref<const std::string&>(), *from);
  if (!at) return core::fail(std::move(at.error()));
  return local_in(at->instant, to);
}

// The position of the first event of each UID; events appended while attaching join it.
using FirstOfUid = std::unordered_map<std::string, std::size_t>;

// Moves one waiting override to its place. A cancelled one becomes a null entry, any other an
// object with the members that replace those of the series.
core::Status attach(Run& run, FirstOfUid& first, PendingOverride& pending) {
  const auto found = first.find(pending.uid);
  if (found == first.end()) {
    // An override without a series becomes an event itself. Its index is recorded before the push,
    // while size() still equals the position it will get, and later overrides of the same UID then
    // attach to it.
    first.emplace(pending.uid, run.events.size());
    run.events.push_back(std::move(pending.event));
    return core::ok();
  }
  // Points into the vector; this stays valid because nothing is appended to `run.events` on the
  // rest of this path.
  json* master = &run.events[found->second];
  const auto zone_member = master->find("timezone");
  std::string_view zone_name;
  if (zone_member != master->end() && zone_member->is_string()) zone_name = zone_member->get_ref<const std::string&>();
  auto zone = find_zone(zone_name.empty() ? std::string_view(kDefaultZone) : zone_name);
  if (!zone) return core::fail(std::move(zone.error()));
  auto at = parse_local_datetime(pending.instant, *zone);
  if (!at) return core::fail(std::move(at.error()));
  // The key must equal the local start that occurrences() computes for the unchanged occurrence.
  // An all-day override uses its day directly: midnight of 1 July in Europe/Berlin would turn into
  // "2024-06-30T18:00" for a series in America/New_York.
  const std::string key = pending.date_key ? *pending.date_key : local_in(at->instant, *zone);

  // Null is what stays for a cancelled override; occurrences() drops an occurrence whose entry is
  // null.
  json entry = nullptr;
  const json& source = pending.event;
  if (!is_true(source, "cancelled")) {
    entry = json::object();
    for (const char* name : {"start", "end", "title", "location", "notes", "reminderMinutes", "icalProperties"}) {
      entry[name] = copied(source, name);
    }
    // All-day texts stay as copied, since converting a midnight between zones could move it to
    // another day.
    if (!is_true(source, "allDay")) {
      for (const char* name : {"start", "end"}) {
        auto moved = in_zone(source, name, *zone);
        if (!moved) return core::fail(std::move(moved.error()));
        entry[name] = std::move(*moved);
      }
    }
  }
  // operator[] creates a null member when there is none, hence the check for an object after it. A
  // second override with the same key replaces the first.
  json& overrides = (*master)["overrides"];
  if (!overrides.is_object()) overrides = json::object();
  overrides[key] = std::move(entry);
  return core::ok();
}

}  // namespace

// The zone is chosen in this order: UTC when the value says so, then TZID, then `default_zone`.
// The check for an empty value also guards the call of back() further down.
core::Result<IcsDate> ics_date(const Property& property, std::string_view default_zone) {
  // The reader keeps "PROP:" as an empty value; that is a property without its time.
  if (property.value.empty()) return core::fail(kIcsTimeMissing);
  const invitations::Parameter* tzid = property.parameter("TZID");
  std::string zone(tzid != nullptr && !tzid->values.empty() ? std::string_view(tzid->values.front()) : default_zone);
  const json answer = invitations::parse_date_time(property.value, zone, false).get();
  if (!answer.is_object() || !answer.contains("value") || !answer["value"].is_string())
    return core::fail(kIcsTimeUnreadable);
  const std::string& value = answer["value"].get_ref<const std::string&>();
  IcsDate out;
  out.all_day = answer.value("allDay", false);
  // A date gets midnight as its time. A timed value is cut after the minute: "2024-07-01T09:30:15"
  // becomes "2024-07-01T09:30".
  out.local = out.all_day ? value + "T00:00" : value.substr(0, 16);
  // A "Z" and an RFC 3339 offset both come back as UTC time: the zone has to say so.
  if (property.value.back() == 'Z' || (!out.all_day && !value.empty() && value.back() == 'Z')) zone = "UTC";
  out.zone = std::move(zone);
  return out;
}

// Digits collect in `pending` until a designator multiplies them by its unit and adds them to the
// total. "P1DT2H30M" is 86,400 + 7,200 + 1,800 = 95,400 seconds.
core::Result<std::int64_t> parse_duration(std::string_view text) {
  if (text.empty() || text.front() != 'P') return core::fail(kIcsBadDuration);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  bool time_part = false;
  // Optional, so that no digits can be told from a zero: "PT0S" is valid, "PTS" is not.
  std::optional<std::int64_t> pending;  // digits read, designator not yet
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      const std::int64_t digit = c - '0';
      const std::int64_t so_far = pending.value_or(0);
      if (so_far > (kMax - digit) / 10) return core::fail(kIcsBadDuration);
      pending = so_far * 10 + digit;
      continue;
    }
    if (c == 'T') {
      // A number must be closed by its designator before the "T", and the "T" may occur once:
      // "P1T2H" fails.
      if (pending || time_part) return core::fail(kIcsBadDuration);
      time_part = true;
      continue;
    }
    // Zero marks a designator on the wrong side of the "T". "M" therefore counts as minutes after
    // it and fails before it, as in "P1M".
    std::int64_t unit = 0;
    switch (c) {
      case 'W': unit = time_part ? 0 : 604'800; break;
      case 'D': unit = time_part ? 0 : 86'400; break;
      case 'H': unit = time_part ? 3'600 : 0; break;
      case 'M': unit = time_part ? 60 : 0; break;
      case 'S': unit = time_part ? 1 : 0; break;
      default: return core::fail(kIcsBadDuration);
    }
    if (unit == 0 || !pending) return core::fail(kIcsBadDuration);
    // Both checks divide or subtract from the maximum first, because signed overflow would be
    // undefined behaviour.
    if (*pending > kMax / unit) return core::fail(kIcsDurationTooLarge);
    const std::int64_t product = *pending * unit;
    if (total > kMax - product) return core::fail(kIcsDurationTooLarge);
    total += product;
    // The next designator needs digits of its own.
    pending.reset();
  }
  // Digits left without a designator fail, as in "PT15". "P732D" is exactly the limit and still
  // passes.
  if (pending || total > kMaxIcsDurationSeconds) return core::fail(kIcsBadDuration);
  return total;
}

std::string unescape_text(std::string_view text) { return invitations::unescape_text(text); }

// A property X-A with parameter B=c and value d becomes
// {"name":"X-A","params":[["B",["c"]]],"value":"d"}. Without parameters `params` is null, not an
// empty array.
json property_json(const Property& property) {
  json params = nullptr;
  if (!property.parameters.empty()) {
    params = json::array();
    for (const auto& p : property.parameters) params.push_back(json::array({p.name, p.values}));
  }
  return json{{"name", property.name}, {"params", std::move(params)}, {"value", property.value}};
}

const Property* find_recurrence_id(const std::vector<Property>& properties) {
  return invitations::find_property(properties, "RECURRENCE-ID");
}

core::Result<core::json::Value> parse_ics(std::string_view text, std::string_view zone) {
  // Measured on the raw bytes, before any decoding or parsing is spent on them.
  if (text.size() > kMaxIcsBytes) return core::fail(kIcsTooLarge);
  // Every stored string must be UTF-8 for the calendar file; a stray byte reads as U+FFFD
  // rather than failing the write later. A leading byte-order mark is no part of the text.
  std::string repaired;
  if (!core::is_valid_utf8(text)) {
    repaired = text_encoding::decode(text, text_encoding::utf8());
    // `text` now views `repaired`, which is declared outside this block so that it lives as long
    // as the reader uses it.
    text = repaired;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The whole text is read first: a syntax error anywhere outranks what the events say.
  invitations::ContentReader reader(text);
  std::vector<invitations::ComponentTree> calendars;
  for (;;) {
    invitations::ComponentTree tree;
    const auto step = reader.next(tree);
    if (step == invitations::ContentReader::Step::End) break;
    if (step == invitations::ContentReader::Step::SyntaxError) return core::fail(kIcsBroken);
    // Other root components are dropped, but they have been read, so a syntax error in them still
    // fails the import.
    if (tree.root().name == "VCALENDAR") calendars.push_back(std::move(tree));
  }
  Run run;
  for (const auto& tree : calendars) {
    for (const auto* event : tree.children(tree.root(), "VEVENT")) {
      if (auto read = read_event(run, tree, *event, zone); !read) return core::fail(std::move(read.error()));
    }
  }
  FirstOfUid first;
  // The index is needed for overrides alone. emplace keeps the entry that is already there, so
  // with repeated UIDs the first event is the one overrides attach to.
  if (!run.overrides.empty()) {
    for (std::size_t i = 0; i < run.events.size(); ++i)
      first.emplace(run.events[i]["uid"].get_ref<const std::string&>(), i);
  }
  // Starts after all components are read. attach may append to `run.events`, which is why the map
  // holds positions and not pointers.
  for (PendingOverride& pending : run.overrides) {
    if (auto attached = attach(run, first, pending); !attached) return core::fail(std::move(attached.error()));
  }
  // Checked after attaching, because a text with nothing but overrides gets its events there.
  if (run.events.empty()) return core::fail(kIcsNoEvents);
  return core::json::Value(std::move(run.events));
}

}  // namespace calendar_engine
