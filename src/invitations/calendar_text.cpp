/*
 * Turns calendar text into JSON event items in three stages: the raw text is normalised to
 * unfolded lines, a ContentReader builds one component tree at a time, and each VEVENT directly
 * under a VCALENDAR becomes an item handed to the scan state. Dates pass through one parser that
 * accepts compact and RFC 3339 forms and gives null for anything else. Property values are decoded
 * in a fixed order, transfer encoding first and backslash escapes second. Problems inside an event
 * become warnings on its item, while problems with the text as a whole go to the scan state.
 */
#include "invitations/calendar_text.hpp"

#include <gmime/gmime.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "mime/mime.hpp"

namespace invitations {

using nlohmann::json;

namespace {

// event_item adds these to an item's `warnings`; none of them stops the item from being produced.
constexpr const char* kMissingUid = "Termin-ID fehlt; eine spätere Zuordnung zu Änderungen ist nicht sicher möglich.";
constexpr const char* kMissingStart = "Der Beginn fehlt oder ist nicht lesbar.";
constexpr const char* kMethodContradiction = "Die Terminart im Mailkopf widerspricht der Kalenderdatei.";
constexpr const char* kUnsupportedKind = "Diese Art von Terminnachricht wird noch nicht vollständig unterstützt.";

// Changes only a to z, so UTF-8 bytes above ASCII stay intact whatever the locale. `to` may lie
// past the end.
void upper_in_place(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < text.size(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  upper_in_place(out, 0, out.size());
  return out;
}

// Unfolding, vCalendar quoted-printable soft breaks and upper-case names, so that the
// content-line reader sees one form.
std::string prepare(std::string_view text) {
  while (core::starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> logical;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A line ends at LF, CRLF or a lone CR.
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size()) {
      if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
      ++pos;
    }
    if (!logical.empty()) {
      std::string& previous = logical.back();
      // A soft break is tested before an ordinary fold because the next line then continues the
      // encoded value, leading blanks included. For "SUMMARY;ENCODING=QUOTED-PRINTABLE:Caf="
      // followed by "=C3=A9", the final "=" is dropped and the value becomes "Caf=C3=A9". The
      // encoding is looked for only before the first colon, so a value that mentions it has no
      // effect.
      if (!previous.empty() && previous.back() == '=') {
        const std::size_t colon = previous.find(':');
        const std::string head = upper(std::string_view(previous).substr(0, colon));
        if (head.find("ENCODING=QUOTED-PRINTABLE") != std::string::npos) {
          previous.pop_back();
          previous.append(line);
          continue;
        }
      }
      // Exactly one blank or tab marks the fold; further ones belong to the text.
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        previous.append(line.substr(1));
        continue;
      }
    }
    logical.emplace_back(line);
  }
  std::string out;
  out.reserve(text.size() + logical.size() * 2 + 2);
  for (std::string& line : logical) {
    // Only the name in front of the first ":" or ";" is raised. Parameters and values keep their
    // case, except on BEGIN and END lines, where the value is a component name.
    const std::size_t name_end = line.find_first_of(":;");
    upper_in_place(line, 0, name_end == std::string::npos ? line.size() : name_end);
    if ((core::starts_with(line, "BEGIN:") && line.size() > 5) || core::starts_with(line, "END:")) {
      upper_in_place(line, 0, line.size());
    }
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string quoted_printable_decode(std::string_view text) {
  mail::mime::init();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  // The buffer is sized before decoding from GMime's own upper estimate plus a little room for the
  // flush. The flush writes behind the first `n` bytes, and the string is then cut to what was
  // really produced.
  std::string out(g_mime_encoding_outlen(&state, text.size()) + 4, '\0');
  const std::size_t n = g_mime_encoding_step(&state, text.data(), text.size(), out.data());
  const std::size_t m = g_mime_encoding_flush(&state, nullptr, 0, out.data() + n);
  out.resize(n + m);
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only, already tested by all_digits, and few enough to fit an int. Callers here
// pass at most four.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// 2000 is a leap year by the last test, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_date(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index into kDays.
  if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int last = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  return day <= last;
}

// Second 60 is refused, so a leap second makes the whole date unreadable.
bool valid_time(int hour, int minute, int second) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end. January and February
  // belong to the previous year: 1970-01-01 is treated as part of 1969.
  y -= m <= 2;
  // Integer division rounds towards zero, so 399 is taken off first for negative years to get the
  // floor. January of year 0 becomes y = -1, era -1 and year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For January 1 this is (153 * 10 + 2) / 5 + 0 = 306 days after March 1. Adding the unsigned -3
  // wraps around to the right month index.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and day of era 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year. Day 0 gives era 4, year of era
// 369, day of year 306 and month index 10, which maps back to 1970-01-01 because January adds one
// to the year.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// Meant for years 0 to 9999: 5 becomes "0005". A negative number would get zeros before its sign,
// so callers check the range first.
std::string four(std::int64_t v) {
  std::string s = std::to_string(v);
  while (s.size() < 4) s.insert(s.begin(), '0');
  return s;
}

std::string date_time_text(std::int64_t y, int mo, int d, int h, int mi, int s) {
  return four(y) + "-" + two(mo) + "-" + two(d) + "T" + two(h) + ":" + two(mi) + ":" + two(s);
}

json date_object(std::string value, std::string timezone, bool all_day) {
  return json{{"allDay", all_day}, {"timezone", std::move(timezone)}, {"value", std::move(value)}};
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", converted to UTC.
std::optional<std::string> rfc3339_utc(std::string_view t) {
  // The shortest valid text, such as "2024-03-15T10:00:00Z", has 20 characters. This makes the
  // fixed positions read below safe to access.
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return std::nullopt;
  const std::string_view ys = t.substr(0, 4), mos = t.substr(5, 2), ds = t.substr(8, 2), hs = t.substr(11, 2),
                         mis = t.substr(14, 2), ss = t.substr(17, 2);
  for (auto part : {ys, mos, ds, hs, mis, ss}) {
    if (!all_digits(part)) return std::nullopt;
  }
  std::size_t i = 19;
  // A fraction needs at least one digit and is then dropped, so times are cut to whole seconds,
  // not rounded.
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t digits_from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits_from) return std::nullopt;
  }
  int offset_minutes = 0;
  const std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             all_digits(zone.substr(1, 2)) && all_digits(zone.substr(4, 2))) {
    const int oh = number(zone.substr(1, 2)), om = number(zone.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const int y = number(ys), mo = number(mos), d = number(ds), h = number(hs), mi = number(mis), s = number(ss);
  if (!valid_date(y, mo, d) || !valid_time(h, mi, s)) return std::nullopt;
  // The offset is subtracted to reach UTC: 2024-03-15T00:30:00+01:00 becomes 23:30:00 on
  // 2024-03-14. Going through seconds lets day, month and year borrow correctly.
  std::int64_t seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                         h * 3600 + mi * 60 + s - offset_minutes * 60;
  // Rounds down for times before 1970. With seconds = -1 this gives day -1 and a rest of 86399,
  // which is 23:59:59 on 1969-12-31.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rest = seconds - days * 86400;
  std::int64_t cy;
  unsigned cm, cd;
  civil_from_days(days, cy, cm, cd);
  // A valid local time can leave the four-digit range once shifted: 9999-12-31T23:30:00-01:00
  // falls in year 10000 and is refused.
  if (cy < 0 || cy > 9999) return std::nullopt;
  return date_time_text(cy, static_cast<int>(cm), static_cast<int>(cd), static_cast<int>(rest / 3600),
                        static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)) +
         "Z";
}

std::string text_of(const std::vector<Property>& properties, std::string_view name) {
  const Property* p = find_property(properties, name);
  return p != nullptr ? part_text(*p) : std::string();
}

// Builds one item from the properties of a VEVENT. `method` must already be upper case, since it
// is compared exactly here and in Method.
json event_item(const std::vector<Property>& props, const std::string& method, bool contradicts) {
  const std::string uid = text_of(props, "UID");
  std::optional<std::uint32_t> sequence;
  if (const Property* p = find_property(props, "SEQUENCE")) sequence = core::parse_u32(part_text(*p));
  const std::string status = upper(text_of(props, "STATUS"));
  bool forced = false;
  // This property marks the event as all-day even when its dates carry a time, so the flag is
  // passed to all three date reads below.
  if (const Property* p = find_property(props, "X-MICROSOFT-CDO-ALLDAYEVENT")) {
    forced = core::ascii_iequals(part_text(*p), "true");
  }
  json start = date_property(props, "DTSTART", forced).get();
  json end = date_property(props, "DTEND", forced).get();
  json instance = date_property(props, "RECURRENCE-ID", forced).get();

  // A cancelled status outranks the method: a REQUEST with SEQUENCE 2 is normally an "update", but
  // with STATUS:CANCELLED it is a "cancel". The item's `method` still says REQUEST. A missing
  // sequence counts as 0 here but is written as null.
  const std::string kind =
      status == "CANCELLED" ? std::string("cancel") : std::string(Method(method).as_str(sequence.value_or(0)));
  json warnings = json::array();
  if (uid.empty()) warnings.push_back(kMissingUid);
  // The listed methods may come without a start, so only the others are warned about. A start that
  // is present but unreadable is null as well and warns in the same way.
  if (start.is_null() && method != "REPLY" && method != "CANCEL" && method != "REFRESH" && method != "DECLINECOUNTER") {
    warnings.push_back(kMissingStart);
  }
  if (contradicts) warnings.push_back(kMethodContradiction);
  if (kind == "unknown") warnings.push_back(kUnsupportedKind);

  json attendees = json::array();
  json organizer = nullptr;
  bool has_rdate = false, has_recurrence_id = false;
  for (const Property& p : props) {
    if (core::ascii_iequals(p.name, "ATTENDEE")) {
      // Attendees past the limit are dropped without a warning, which bounds the size of the item.
      if (attendees.size() < kMaxAttendees) attendees.push_back(person(p).get());
    } else if (core::ascii_iequals(p.name, "ORGANIZER")) {
      // The first organizer is kept and later ones are ignored.
      if (organizer.is_null()) organizer = person(p).get();
    } else if (core::ascii_iequals(p.name, "RDATE")) {
      has_rdate = true;
    } else if (core::ascii_iequals(p.name, "RECURRENCE-ID")) {
      has_recurrence_id = true;
    }
  }
  std::string range;
  if (const Property* p = find_property(props, "RECURRENCE-ID")) range = p->parameter_value("RANGE");
  std::string rule = text_of(props, "RRULE");
  // A RECURRENCE-ID alone is enough, because it marks one instance of a series. An EXDATE alone is
  // not.
  const bool recurring = !rule.empty() || has_rdate || has_recurrence_id;
  json recurrence = {{"dates", date_list(props, "RDATE").get()},
                     {"excluded", date_list(props, "EXDATE").get()},
                     {"instance", std::move(instance)},
                     {"range", std::move(range)},
                     {"recurring", recurring},
                     {"rule", std::move(rule)}};
  return json{{"attendees", std::move(attendees)},
              {"description", text_of(props, "DESCRIPTION")},
              {"duration", text_of(props, "DURATION")},
              {"end", std::move(end)},
              {"kind", kind},
              {"location", text_of(props, "LOCATION")},
              {"method", method},
              {"organizer", std::move(organizer)},
              {"recurrence", std::move(recurrence)},
              {"sequence", sequence ? json(*sequence) : json(nullptr)},
              {"start", std::move(start)},
              {"title", text_of(props, "SUMMARY")},
              {"uid", uid},
              {"warnings", std::move(warnings)}};
}

void read_calendar(ScanState& state, const ComponentTree& tree, std::string_view source,
                   std::optional<std::string_view> part_method) {
  const auto& calendar = tree.root();
  const Property* version = find_property(calendar.properties, "VERSION");
  // Only the exact text "1.0" counts as vCalendar; a missing or different version is labelled ICS.
  const std::string_view format = version != nullptr && part_text(*version) == "1.0" ? "VCS" : "ICS";
  std::string method;
  bool contradicts = false;
  if (const Property* p = find_property(calendar.properties, "METHOD")) {
    method = upper(part_text(*p));
    // The file's own METHOD decides the kind, and the mail part's value only raises the
    // contradiction. Comparing without case keeps "request" against "REQUEST" from warning.
    contradicts = part_method.has_value() && !core::ascii_iequals(*part_method, method);
  } else {
    // With no method in either place the events are read as published.
    method = part_method ? upper(*part_method) : std::string("PUBLISH");
  }
  for (const auto* event : tree.children(calendar, "VEVENT")) {
    collect_events(state, event_item(event->properties, method, contradicts), source, format);
  }
}

}  // namespace

std::string unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // Each pair is consumed in one pass, so two backslashes followed by "n" become one backslash
    // and an "n", not a line feed.
    out += next == 'n' || next == 'N' ? '\n' : next;
  }
  return out;
}

std::string_view Method::as_str(std::uint32_t sequence) const {
  // REQUEST is the only method whose kind depends on the sequence: 0 is a new request, 1 or more
  // an update.
  if (text_ == "REQUEST") return sequence > 0 ? "update" : "request";
  if (text_ == "ADD") return "update";
  if (text_ == "CANCEL") return "cancel";
  if (text_ == "REPLY") return "reply";
  if (text_ == "PUBLISH") return "publish";
  if (text_ == "COUNTER") return "counter";
  if (text_ == "REFRESH") return "refresh";
  if (text_ == "DECLINECOUNTER") return "declineCounter";
  return "unknown";
}

void parse_calendar_text(ScanState& state, std::string_view text, std::string_view source,
                         std::optional<std::string_view> method) {
  const std::string prepared = prepare(text);
  ContentReader reader(prepared);
  ComponentTree tree;
  bool any_read = false;
  // The limit counts every top-level component, including those skipped for not being a VCALENDAR,
  // so a long text cannot run without end.
  for (std::size_t count = 0; count < kMaxCalendarObjects; ++count) {
    const auto step = reader.next(tree);
    if (step == ContentReader::Step::End) break;
    // Calendars read before the error keep their events. If the error comes before any calendar
    // was read, the closing check adds a second warning.
    if (step == ContentReader::Step::SyntaxError) {
      push_warning(state, source, "ICS/VCS", kCalendarSyntaxError);
      break;
    }
    if (tree.root().name != "VCALENDAR") continue;
    any_read = true;
    read_calendar(state, tree, source, method);
  }
  if (!any_read) push_warning(state, source, "ICS/VCS", kNoCalendarRead);
}

core::json::Value parse_date_time(std::string_view text, std::string_view timezone, bool all_day) {
  // Eight digits are a plain date: the result is all-day whatever the caller passed, and the time
  // zone is dropped.
  if (text.size() == 8 && all_digits(text)) {
    const int y = number(text.substr(0, 4)), m = number(text.substr(4, 2)), d = number(text.substr(6, 2));
    if (!valid_date(y, m, d)) return json(nullptr);
    return date_object(four(y) + "-" + two(m) + "-" + two(d), "", true);
  }
  // Tried before the trailing "Z" is removed, because the RFC 3339 form may end in "Z" too and
  // needs it to be recognised.
  if (auto utc = rfc3339_utc(text)) return date_object(std::move(*utc), "UTC", all_day);
  const bool zulu = !text.empty() && text.back() == 'Z';
  if (zulu) text.remove_suffix(1);
  // The length test comes first so that position 8 exists. 15 characters include seconds, 13 do
  // not.
  if ((text.size() != 15 && text.size() != 13) || text[8] != 'T' || !all_digits(text.substr(0, 8)) ||
      !all_digits(text.substr(9))) {
    return json(nullptr);
  }
  const int y = number(text.substr(0, 4)), mo = number(text.substr(4, 2)), d = number(text.substr(6, 2));
  const int h = number(text.substr(9, 2)), mi = number(text.substr(11, 2));
  const int s = text.size() == 15 ? number(text.substr(13, 2)) : 0;
  if (!valid_date(y, mo, d) || !valid_time(h, mi, s)) return json(nullptr);
  std::string value = date_time_text(y, mo, d, h, mi, s);
  if (zulu) value += 'Z';
  // A "Z" outranks the given zone. `all_day` is only recorded; the time stays in the value.
  return date_object(std::move(value), zulu ? std::string("UTC") : std::string(timezone), all_day);
}

std::string part_text(const Property& property) {
  std::string value = property.value;
  // Decoding precedes unescaping because the backslash may itself be encoded: "=5Cn" turns into a
  // backslash and "n", then into a line feed. CHARSET is looked at only for quoted-printable
  // values.
  if (core::ascii_iequals(property.parameter_value("ENCODING"), "QUOTED-PRINTABLE")) {
    const Parameter* charset = property.parameter("CHARSET");
    std::optional<std::string_view> label;
    if (charset != nullptr && !charset->values.empty()) label = charset->values.front();
    value = decode_text(quoted_printable_decode(value), label);
  }
  return unescape_text(value);
}

core::json::Value date_property(const std::vector<Property>& properties, std::string_view name, bool forced_all_day) {
  const Property* p = find_property(properties, name);
  if (p == nullptr) return json(nullptr);
  const bool hint = forced_all_day || core::ascii_iequals(p->parameter_value("VALUE"), "DATE");
  return parse_date_time(part_text(*p), p->parameter_value("TZID"), hint);
}

core::json::Value person(const Property& property) {
  std::string address = part_text(property);
  // The scheme is removed in any letter case; an address without it is kept as it stands.
  if (address.size() >= 7 && core::ascii_iequals(std::string_view(address).substr(0, 7), "mailto:")) address.erase(0, 7);
  return json{{"address", std::move(address)},
              {"name", std::string(property.parameter_value("CN"))},
              {"status", std::string(property.parameter_value("PARTSTAT"))}};
}

core::json::Value date_json(const Property& property) {
  return json{{"timezone", std::string(property.parameter_value("TZID"))}, {"value", part_text(property)}};
}

core::json::Value date_list(const std::vector<Property>& properties, std::string_view name) {
  json out = json::array();
  // A property holding several comma-separated dates stays one entry with the whole text as its
  // value, since date_json does not parse it.
  for (const Property& p : properties) {
    if (core::ascii_iequals(p.name, name)) out.push_back(date_json(p).get());
  }
  return out;
}

}  // namespace invitations
