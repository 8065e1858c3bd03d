// An invitation item becomes a calendar event, merged by UID and calendar into the target:
// never by id, and a lower sequence never replaces a newer stored state.
#include <nlohmann/json.hpp>

#include "calendar/calendar_engine.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "calendar/checked_event.hpp"
#include "calendar/civil.hpp"
#include "calendar/ics_import.hpp"
#include "calendar/zone.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "invitation_actions/invitation_actions.hpp"
#include "invitations/calendar_text.hpp"

namespace invitation_actions {

namespace {

using core::json::Value;
using nlohmann::json;
namespace civil = calendar_engine::civil;

constexpr const char* kNoStart = "Die Einladung enthält keinen gültigen Beginn.";
constexpr const char* kNoUid = "Die Einladung enthält keine Termin-ID.";
constexpr const char* kNoSeries =
    "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche Einladung übernehmen.";
constexpr const char* kNewerStored = "Ein neuerer Terminstand ist bereits gespeichert.";
constexpr const char* kRemoteUnreadable = "Kalender nicht lesbar.";
constexpr const char* kNotFound = "Termin nicht gefunden.";

using core::json::member_or_null;

std::string string_or(const json& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// "%Y-%m-%dT%H:%M" as wall-clock seconds.
std::optional<calendar_engine::LocalSeconds> local_seconds(std::string_view text) {
  // The length check comes first, so the fixed positions read here and below exist. A text with
  // seconds has 19 characters and is refused.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      // Only the digits 0 to 9 pass, so a sign or blank inside a number field refuses the text.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  // The day is compared with the length of its own month, after the month itself was found to be 1
  // to 12: "2024-02-30T10:00" gives nothing.
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2);
  if (!y || !mo || !d || !h || !mi || *mo < 1 || *mo > 12 || *d < 1 || *d > civil::days_in_month(*y, *mo) ||
      *h > 23 || *mi > 59)
    return std::nullopt;
  // Counts wall-clock seconds without any zone: for 01:30 the time adds 3600 + 1800 = 5400 to the
  // seconds of the whole days.
  return civil::days_from_civil(*y, *mo, *d) * civil::kDay + *h * 3600 + *mi * 60;
}

// A value of the date reader as an event time text in `zone`: a date gets "T00:00"; a
// floating value, or one already in `zone`, keeps its wall-clock minutes; a value in UTC or in
// another known zone is converted to `zone`.
std::string time_text(std::string_view value, std::string_view value_zone, std::string_view zone) {
  if (value.size() == 10) return std::string(value) + "T00:00";
  // The first 16 characters end at the minutes, so seconds and a trailing Z fall away. This cut is
  // also the fallback when a zone is unknown or the value cannot be read.
  std::string cut(value.substr(0, 16));
  if (value_zone.empty() || value_zone == zone) return cut;
  auto target = calendar_engine::find_zone(zone);
  if (!target) return cut;
  std::optional<calendar_engine::ZonedTime> read;
  // A trailing Z decides for UTC before value_zone is looked up, and is taken off for the parser.
  // With zone Europe/Berlin, "2024-07-01T10:00:00Z" given with value_zone "UTC" becomes 12:00 on
  // that day.
  if (!value.empty() && value.back() == 'Z') {
    if (auto utc = calendar_engine::find_zone("UTC"))
      if (auto t = calendar_engine::parse_local_datetime(value.substr(0, value.size() - 1), *utc)) read = *t;
  } else if (auto source = calendar_engine::find_zone(value_zone)) {
    if (auto t = calendar_engine::parse_local_datetime(value, *source)) read = *t;
  }
  if (!read) return cut;
  calendar_engine::ZoneCursor cursor(*target);
  return calendar_engine::local_key(cursor.to_local(calendar_engine::seconds_of(read->instant)));
}

// The "value" member must be a text, otherwise the JSON library throws on get. The callers here
// check that first, and a new caller has to do the same.
std::string time_text(const json& date, std::string_view zone) {
  return time_text(member_or_null(date, "value").get<std::string>(), string_or(member_or_null(date, "timezone"), ""), zone);
}

// A time text moved from one zone's wall clock to another's; unchanged when either is unknown
// or the zones are the same.
std::string moved(const std::string& text, std::string_view from, std::string_view to) {
  // The size check lets only minute texts through, so an empty or odd value is handed back instead
  // of being parsed.
  if (from == to || text.size() != 16) return text;
  auto source = calendar_engine::find_zone(from);
  if (!source) return text;
  auto read = calendar_engine::parse_local_datetime(text, *source);
  if (!read) return text;
  auto target = calendar_engine::find_zone(to);
  if (!target) return text;
  calendar_engine::ZoneCursor cursor(*target);
  return calendar_engine::local_key(cursor.to_local(calendar_engine::seconds_of(read->instant)));
}

// Turns the excluded or additional dates of an item into time texts of the event's zone. One
// element may hold several dates separated by commas; a piece the date reader cannot read is left
// out without failing the rest.
json date_texts(const json& source, std::string_view zone) {
  json out = json::array();
  if (!source.is_array()) return out;
  for (const json& element : source) {
    const std::string value = string_or(member_or_null(element, "value"), "");
    const json& own_zone = member_or_null(element, "timezone");
    // The zone named at the element wins, and the event's zone serves elements that name none. It
    // only tells how to read the piece; the result is always in the event's zone.
    const std::string piece_zone =
        own_zone.is_string() && !own_zone.get_ref<const std::string&>().empty() ? own_zone.get<std::string>()
                                                                                 : std::string(zone);
    std::size_t from = 0;
    while (from <= value.size()) {
      // Without a further comma the piece runs to the end. For "20240501T100000,20240508T100000"
      // (31 characters) the pieces are 0 to 14 and 16 to 30; from then becomes 32 and the loop
      // ends.
      const std::size_t comma = std::min(value.find(',', from), value.size());
      const Value read = invitations::parse_date_time(std::string_view(value).substr(from, comma - from), piece_zone,
                                                      false);
      if (read->is_object() && member_or_null(read.get(), "value").is_string()) out.push_back(time_text(read.get(), zone));
      from = comma + 1;
    }
  }
  return out;
}

// A missing, negative or non-integer sequence counts as 0, so such an item is refused once the
// stored event has sequence 1 or more.
std::uint64_t sequence_of(const json& event) {
  const json& s = member_or_null(event, "sequence");
  if (s.is_number_unsigned()) return s.get<std::uint64_t>();
  if (s.is_number_integer() && s.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(s.get<std::int64_t>());
  return 0;
}

// An event without a source id belongs to the local calendar. The merge relies on this to keep
// apart events with the same uid in different calendars.
std::string calendar_of(const json& event) {
  const json& source = member_or_null(event, "sourceId");
  return source.is_string() && !source.get_ref<const std::string&>().empty() ? source.get<std::string>()
                                                                            : std::string(kLocalId);
}

std::string zone_of(const json& event) {
  const json& zone = member_or_null(event, "timezone");
  return zone.is_string() && !zone.get_ref<const std::string&>().empty() ? zone.get<std::string>()
                                                                        : std::string(calendar_engine::kDefaultZone);
}

// What a stored event keeps when a newer invitation replaces it. sourceId matters most for the
// flow: store_event looks for the merged event by it. Everything not listed comes from the
// invitation or disappears.
constexpr const char* kKeep[] = {"id",      "sourceId", "sourceName",      "remoteHref", "etag",
                                 "readOnly", "overrides", "reminderMinutes", "color"};

}  // namespace

bool same_value(const json& a, const json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  // The library's own comparison treats 1 and 1.0 as equal, so the kinds of number are compared
  // first. Signed and unsigned integers pass as one kind, since the same number may be held in
  // either form.
  if (a_int != b_int) return false;
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.type() != b.type() && !(a_int && b_int)) return false;
  return a == b;
}

std::optional<std::string> recurrence_id(const Value& item) {
  const json& instance = member_or_null(member_or_null(item.get(), "recurrence"), "instance");
  const json& value = member_or_null(instance, "value");
  if (!value.is_string()) return std::nullopt;
  const json& start_zone = member_or_null(member_or_null(item.get(), "start"), "timezone");
  // The same choice of zone as in invitation_to_event, so this text and the event's start use one
  // clock. With different zones the exception would get the wrong key in the merge.
  const std::string zone = start_zone.is_string() && !start_zone.get_ref<const std::string&>().empty()
                               ? start_zone.get<std::string>()
                               : std::string(calendar_engine::kDefaultZone);
  return time_text(instance, zone);
}

core::Result<Value> invitation_to_event(const Value& item_value) {
  const json& item = item_value.get();
  const json& start = member_or_null(item, "start");
  if (!member_or_null(start, "value").is_string()) return core::fail(kNoStart);
  const json& uid = member_or_null(item, "uid");
  if (!uid.is_string() || uid.get_ref<const std::string&>().empty()) return core::fail(kNoUid);
  const json& start_zone = member_or_null(start, "timezone");
  const std::string zone = start_zone.is_string() && !start_zone.get_ref<const std::string&>().empty()
                               ? start_zone.get<std::string>()
                               : std::string(calendar_engine::kDefaultZone);
  const bool all_day = member_or_null(start, "allDay").is_boolean() && member_or_null(start, "allDay").get<bool>();
  const std::string start_text = time_text(start, zone);

  std::string end_text;
  if (member_or_null(member_or_null(item, "end"), "value").is_string()) {
    // An end given in another zone than the start is converted, since the event has one zone for
    // both.
    end_text = time_text(member_or_null(item, "end"), zone);
  } else {
    // Without an end or usable duration, an all-day event lasts one day and any other 3600
    // seconds, an hour.
    std::int64_t length = all_day ? civil::kDay : 3600;
    const std::string duration = string_or(member_or_null(item, "duration"), "");
    // A duration with a sign, one that cannot be parsed or one above the limit leaves the default
    // length in place.
    if (!duration.empty() && duration.front() != '+' && duration.front() != '-')
      if (auto seconds = calendar_engine::parse_duration(duration);
          seconds && *seconds <= calendar_engine::kMaxDurationSeconds)
        length = *seconds;
    const auto local = local_seconds(start_text);
    // The length is added on the wall clock: a start of "2024-05-01T10:00" with "PT90M" ends at
    // 11:30. If the start cannot be read, the end equals the start.
    end_text = local ? calendar_engine::local_key(*local + length) : start_text;
  }

  const json& title = member_or_null(item, "title");
  // A title of nothing but white space counts as missing, but a real title is stored untrimmed.
  const bool has_title = title.is_string() && !core::trim_white_space(title.get_ref<const std::string&>()).empty();
  const json& recurrence = member_or_null(item, "recurrence");
  // The id is the hash of the uid, so the same invitation gets the same id each time. It does not
  // take part in the merge, which goes by uid and calendar and keeps a stored event's id.
  json event = {{"id", core::crypto::sha256_hex(uid.get_ref<const std::string&>())},
                {"uid", uid},
                {"title", has_title ? title : json("Termin")},
                {"start", start_text},
                {"end", end_text},
                {"timezone", zone},
                {"allDay", all_day},
                {"location", member_or_null(item, "location")},
                {"notes", member_or_null(item, "description")},
                {"rrule", member_or_null(recurrence, "rule")},
                {"sequence", member_or_null(item, "sequence")},
                {"organizer", member_or_null(member_or_null(item, "organizer"), "address")},
                {"color", "blue"}};
  // Set only for an item about one occurrence. Its presence as a text sends the merge to the
  // overrides instead of replacing the series.
  if (auto instance = recurrence_id(item_value)) event["recurrenceId"] = *instance;
  event["exdates"] = date_texts(member_or_null(recurrence, "excluded"), zone);
  event["rdates"] = date_texts(member_or_null(recurrence, "dates"), zone);
  if (auto valid = calendar_engine::normalize_event(event); !valid) return core::fail(std::move(valid.error()));
  return Value(std::move(event));
}

core::Status merge_event(Value& stored_value, const Value& incoming_value, bool cancel, std::string_view target) {
  return core::sentence_only(merge_event_with_kind(stored_value, incoming_value, cancel, target));
}

core::FailingStatus merge_event_with_kind(Value& stored_value, const Value& incoming_value, bool cancel,
                                          std::string_view target) {
  json& stored = stored_value.get();
  // Anything but a list is replaced by an empty one, so the first event can be added.
  // certain_refusal and the remote path rule this case out beforehand.
  if (!stored.is_array()) stored = json::array();
  json incoming = incoming_value.get();
  const json& uid = member_or_null(incoming, "uid");
  json* series = nullptr;
  for (json& event : stored) {
    if (!event.is_object() || calendar_of(event) != target) continue;
    if (same_value(member_or_null(event, "uid"), uid)) {
      // Points into the list and stays valid only while the list does not grow; the one push_back
      // below runs when nothing was found.
      series = &event;
      break;
    }
  }
  const json& instance = member_or_null(incoming, "recurrenceId");
  if (!series) {
    // A cancellation or a single occurrence needs a stored series to act on. Adding it as an event
    // of its own would leave an occurrence without its series.
    if (cancel || instance.is_string()) return core::fail(core::Kind::gone, kNoSeries);
    // New events for a remote calendar are marked with its id; local ones carry none, which
    // calendar_of reads as local.
    if (target != kLocalId) incoming["sourceId"] = std::string(target);
    stored.push_back(std::move(incoming));
    return core::ok();
  }
  // Only a strictly higher stored number refuses: 3 stored against 2 incoming fails, while 3
  // against 3 goes through, so the same invitation can be imported first and answered later.
  if (sequence_of(*series) > sequence_of(incoming)) return core::fail(core::Kind::newer_stored, kNewerStored);
  if (instance.is_string()) {
    if (!member_or_null(*series, "overrides").is_object()) (*series)["overrides"] = json::object();
    // The exception is keyed in the series' zone, as the occurrences are.
    const std::string from = zone_of(incoming), to = zone_of(*series);
    // Null stands for an occurrence that does not take place, from a cancellation or a declined
    // answer. Otherwise the object below replaces any earlier exception for that occurrence; the
    // series' own fields stay as they are.
    json exception = nullptr;
    if (!cancel && !calendar_engine::is_true(incoming, "cancelled")) {
      // Times move from the invitation's zone to the series' zone, as the key does. With UTC
      // incoming and a series in Europe/Berlin, "2024-07-01T08:00" becomes "2024-07-01T10:00". A
      // value that is no text is passed on unchanged.
      auto text = [&](const char* key) {
        const json& v = member_or_null(incoming, key);
        return v.is_string() ? json(moved(v.get<std::string>(), from, to)) : v;
      };
      exception = {{"start", text("start")},         {"end", text("end")},
                   {"title", member_or_null(incoming, "title")}, {"location", member_or_null(incoming, "location")},
                   {"notes", member_or_null(incoming, "notes")}, {"response", member_or_null(incoming, "response")}};
    }
    (*series)["overrides"][moved(instance.get<std::string>(), from, to)] = std::move(exception);
    return core::ok();
  }
  // A cancelled series stays in the list with its other fields. Taking over the sequence lets a
  // later merge refuse an older invitation that arrives after the cancellation.
  if (cancel) {
    (*series)["cancelled"] = true;
    (*series)["sequence"] = member_or_null(incoming, "sequence");
    return core::ok();
  }
  // Keys the stored event lacks are not touched, so the invitation's own value stays, its colour
  // for example.
  for (const char* key : kKeep)
    if (series->contains(key)) incoming[key] = (*series)[key];
  *series = std::move(incoming);
  return core::ok();
}

core::Status store_event(const core_state::AppState& state, const Value& incoming, bool cancel,
                         std::string_view target) {
  if (target == kLocalId) {
    // One lock spans reading, merging and writing. If it were released in between, a change
    // written by someone else in that time would be lost.
    auto files = state.files_lock.lock();
    if (!files) return core::fail(core_api::kCalendarBusy);
    auto events = core_api::read_events_held(state);
    if (!events) return core::fail(std::move(events.error()));
    // A refused merge returns before the write, so the file keeps its content.
    if (auto merged = merge_event(*events, incoming, cancel, target); !merged) return merged;
    return core_api::write_events_held(state, *events);
  }
  const json uid = member_or_null(incoming.get(), "uid");
  auto content = core_api::load_calendar(state);
  if (!content) return core::fail(std::move(content.error()));
  if (!content->get().is_array()) return core::fail(kRemoteUnreadable);
  // This merge changes only the loaded copy. The remote calendar gets the one resulting event
  // through save, not the list.
  if (auto merged = merge_event(*content, incoming, cancel, target); !merged) return merged;
  for (const json& event : content->get()) {
    const json& source = member_or_null(event, "sourceId");
    // Finds the event the merge has just added or changed, by the same uid and calendar. For an
    // occurrence or a cancellation that is the whole series with its changed overrides or mark,
    // not the small incoming record.
    if (!event.is_object() || !source.is_string() || source.get_ref<const std::string&>() != target ||
        !same_value(member_or_null(event, "uid"), uid))
      continue;
    const json payload = {{"id", std::string(target)}, {"event", event}};
    auto saved = calendar_remote::command(state, "save", Value(payload));
    if (!saved) return core::fail(std::move(saved.error()));
    return core::ok();
  }
  // Reached only if no event in the merged list carries both the target's source id and the uid.
  return core::fail(kNotFound);
}

}  // namespace invitation_actions
