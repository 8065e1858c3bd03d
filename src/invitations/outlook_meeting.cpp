// The property map of one Outlook message (from TNEF or an .msg) to at most one invitation
// item, the map's value readers, and the hand-back of TNEF attachments to the scan.
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "invitations/byte_cursor.hpp"
#include "invitations/calendar_text.hpp"
#include "invitations/outlook_calendar.hpp"
#include "invitations/text_encoding.hpp"

namespace outlook_calendar {

using nlohmann::json;

namespace {

// This text and the next go into the item's own warnings, not into the issues of the scan.
constexpr const char* kNoStart = "Die Terminzeit konnte nicht aus der Outlook-Datei gelesen werden.";
constexpr const char* kAllDay =
    "Ganztägiger Outlook-Termin: Die gespeicherten UTC-Grenzen werden angezeigt. Die ursprüngliche Kalenderzeitzone "
    "muss vor einer Übernahme geprüft werden.";

// FILETIME of 1970-01-01 00:00 UTC.
constexpr std::uint64_t kUnixEpochFiletime = 116'444'736'000'000'000ULL;

// The pointer leads into the map and holds only as long as the entry does. The map's transparent
// comparison lets a string_view be looked up without building a string.
const PropertyValue* find(const PropertyMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Only zeros at the end go; one inside the text stays.
std::string strip_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Expects a lower-case class; an empty result means that the message is no meeting. The dot in the
// last prefix matters: "ipm.appointment.x" is PUBLISH, while "ipm.appointmentx" matches nothing.
std::string method_of(const std::string& cls) {
  if (core::starts_with(cls, "ipm.schedule.meeting.canceled") || cls == "ipm.microsoft schedule.mtgcncl") return "CANCEL";
  if (core::starts_with(cls, "ipm.schedule.meeting.resp.") || core::starts_with(cls, "ipm.microsoft schedule.mtgresp")) {
    return "REPLY";
  }
  if (core::starts_with(cls, "ipm.schedule.meeting.request") || cls == "ipm.microsoft schedule.mtgreq") return "REQUEST";
  if (cls == "ipm.appointment" || core::starts_with(cls, "ipm.appointment.")) return "PUBLISH";
  return {};
}

std::string two(unsigned v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// Civil date of days since 1970-01-01 (H. Hinnant's algorithm; days are never negative here).
void civil_from_days(std::uint64_t days, std::uint64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 1 March of year 0, so that the leap day falls at the end of a counted
  // year. An era is 400 years, or 146097 days.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. Day 0 gives era 4, doe 135080, yoe 369 and doy 306, hence mp 10,
  // day 1, month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they need one
  // more: 369 + 1600 + 1 = 1970.
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

bool is_kept_key(std::string_view key) {
  // A property that meeting_from_msg or attachment_data starts to read needs its key here as well.
  // The comparison is exact, so keys must be in the lower-case form of PropertyMap.
  static constexpr std::string_view kKept[] = {
      "p001a", "p0037", "p1000", "p0c1a", "p5d01", "p0065", "p3ffd", "p3701", "p3704", "p3705", "p3707", "p370e",
      "a8201", "a8208", "a820d", "a820e", "a8215", "a8216", "a8217", "a8223", "a8228", "a8234", "m0003", "m0023"};
  for (auto kept : kKept) {
    if (key == kept) return true;
  }
  return false;
}

std::string_view appointment_guid() {
  // The explicit length is needed because of the zero bytes; without it the view would end after 3
  // bytes.
  return std::string_view("\x02\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
}

std::string_view meeting_guid() {
  // Here too the length must be given, or the view would stop at the first zero, after 10 bytes.
  return std::string_view("\x90\xDA\xD8\x6E\x0B\x45\x1B\x10\x98\xDA\x00\xAA\x00\x3F\x13\x05", 16);
}

std::string decode_code_page(std::string_view bytes, std::uint32_t code_page) {
  const text_encoding::Encoding* encoding = text_encoding::for_code_page(code_page);
  return text_encoding::decode(bytes, encoding != nullptr ? *encoding : text_encoding::windows_1252());
}

// The stored type picks the decoder, and the code page matters only for kTypeString8. A missing
// property and one of a non-text type both give "", which lets callers chain fallbacks on empty().
std::string text_property(const PropertyMap& map, std::string_view key, std::uint32_t code_page) {
  const PropertyValue* value = find(map, key);
  if (value == nullptr) return {};
  if (value->type == kTypeString8) return strip_nuls(decode_code_page(value->bytes, code_page));
  if (value->type == kTypeUnicode) {
    return strip_nuls(text_encoding::decode(value->bytes, *text_encoding::for_label("utf-16le")));
  }
  return {};
}

std::uint32_t number_property(const PropertyMap& map, std::string_view key) {
  const PropertyValue* value = find(map, key);
  if (value == nullptr) return 0;
  const std::string_view b = value->bytes;
  // The size is checked before the read, so a truncated value gives 0. Callers cannot tell that
  // from a missing property or a stored 0.
  if (value->type == kTypeShort || value->type == kTypeBoolean) return b.size() >= 2 ? le16(b) : 0;
  if (value->type == kTypeLong) return b.size() >= 4 ? le32(b) : 0;
  return 0;
}

core::json::Value time_property(const PropertyMap& map, std::string_view key, bool all_day) {
  const PropertyValue* value = find(map, key);
  if (value == nullptr || value->type != kTypeSystime || value->bytes.size() < 8) return json(nullptr);
  const std::uint64_t filetime = le64(value->bytes);
  // Must come before the subtraction, which is unsigned and would wrap to a huge date.
  if (filetime < kUnixEpochFiletime) return json(nullptr);
  // A FILETIME counts steps of 100 ns, so ten million make a second; the fraction is cut off.
  const std::uint64_t seconds = (filetime - kUnixEpochFiletime) / 10'000'000;
  std::uint64_t year;
  unsigned month, day;
  civil_from_days(seconds / 86400, year, month, day);
  // A 64-bit FILETIME reaches far beyond year 9999, which the four-digit year of the text below
  // cannot hold.
  if (year > 9999) return json(nullptr);
  // Seconds since midnight: 45296 becomes 12, 34 and 56, that is "T12:34:56Z".
  const auto rest = static_cast<unsigned>(seconds % 86400);
  std::string year_text = std::to_string(year);
  while (year_text.size() < 4) year_text.insert(year_text.begin(), '0');
  const std::string text = year_text + "-" + two(month) + "-" + two(day) + "T" + two(rest / 3600) + ":" +
                           two(rest % 3600 / 60) + ":" + two(rest % 60) + "Z";
  return invitations::parse_date_time(text, "UTC", all_day);
}

std::string hex_property(const PropertyMap& map, std::string_view key) {
  const PropertyValue* value = find(map, key);
  // The upper bound keeps the resulting text within 8192 hex digits.
  if (value == nullptr || value->type != kTypeBinary || value->bytes.empty() || value->bytes.size() > 4096) return {};
  return core::to_hex(value->bytes);
}

void meeting_from_msg(invitations::ScanState& state, const PropertyMap& map, std::string_view fallback_class,
                      std::string_view fallback_subject, std::uint32_t code_page, std::string_view source,
                      std::string_view format) {
  std::string cls = text_property(map, "p001a", code_page);
  if (cls.empty()) cls = fallback_class;
  // method_of and the suffix tests below compare with lower-case text, so this has to come before
  // them.
  cls = core::ascii_lower(cls);
  if (cls.empty()) return;
  const std::string method = method_of(cls);
  // Ordinary mails and other Outlook items leave here, with neither an item nor an issue.
  if (method.empty()) return;

  const std::uint32_t sequence = number_property(map, "a8201");
  const bool all_day = number_property(map, "a8215") != 0;
  json start = time_property(map, "a820d", all_day).get();
  json end = time_property(map, "a820e", all_day).get();
  json warnings = json::array();
  // A cancellation or a reply is accepted without a start, so only REQUEST and PUBLISH get the
  // warning. The test must stay ahead of the move of start into the item.
  if (start.is_null() && method != "CANCEL" && method != "REPLY") warnings.push_back(kNoStart);
  if (all_day) warnings.push_back(kAllDay);
  // For the last two keys presence is enough, whatever their type or content; only the first is
  // read as a number.
  const bool recurring = number_property(map, "a8223") != 0 || map.contains("a8216") || map.contains("a8228");
  // The second key is tried when the first is missing, not binary, empty or too long. If neither
  // can be used, uid stays empty and the item is still added.
  std::string uid = hex_property(map, "m0023");
  if (uid.empty()) uid = hex_property(map, "m0003");
  std::string title = text_property(map, "p0037", code_page);
  if (title.empty()) title = fallback_subject;

  std::string status;
  // Taken from the end of the class and used only for a reply: "ipm.schedule.meeting.resp.pos"
  // gives ACCEPTED. With another ending the status stays empty.
  if (core::ends_with(cls, ".pos")) {
    status = "ACCEPTED";
  } else if (core::ends_with(cls, ".neg")) {
    status = "DECLINED";
  } else if (core::ends_with(cls, ".tent")) {
    status = "TENTATIVE";
  }
  json attendees = json::array();
  // Just a reply lists an attendee, the one who answers. The p0065 address is used when p5d01
  // gives no text.
  if (method == "REPLY") {
    std::string address = text_property(map, "p5d01", code_page);
    if (address.empty()) address = text_property(map, "p0065", code_page);
    attendees.push_back(
        json{{"address", std::move(address)}, {"name", text_property(map, "p0c1a", code_page)}, {"status", status}});
  }
  // Bit 0x4 overrides the kind but leaves the method as the class gave it. A value of 5 has the
  // bit and gives "cancel"; 3 does not, so method and sequence decide.
  const std::string kind = (number_property(map, "a8217") & 0x4) != 0
                               ? std::string("cancel")
                               : std::string(invitations::Method(method).as_str(sequence));
  // Recurrence is only flagged: rule, range and both date lists stay empty here. instance is null
  // unless a8228 holds a readable time.
  json recurrence = {{"dates", json::array()},
                     {"excluded", json::array()},
                     {"instance", time_property(map, "a8228", all_day).get()},
                     {"range", ""},
                     {"recurring", recurring},
                     {"rule", ""}};
  // Every key is present even when its property is missing: absent texts are "", absent times
  // null. No organizer or duration is taken from the map.
  json item = {{"attendees", std::move(attendees)},
               {"description", text_property(map, "p1000", code_page)},
               {"duration", ""},
               {"end", std::move(end)},
               {"kind", kind},
               {"location", text_property(map, "a8208", code_page)},
               {"method", method},
               {"organizer", nullptr},
               {"outlookTimezone", text_property(map, "a8234", code_page)},
               {"recurrence", std::move(recurrence)},
               {"sequence", sequence},
               {"start", std::move(start)},
               {"title", std::move(title)},
               {"uid", std::move(uid)},
               {"warnings", std::move(warnings)}};
  // Duplicates are found by comparing items without source and format, so a meeting found twice in
  // one mail shows once only if all other fields agree, warnings included.
  invitations::collect_events(state, std::move(item), source, format);
}

std::string attachment_label(std::string_view source, std::string_view name) {
  // Tests the cleaned name, because one made only of removed characters would otherwise leave the
  // label as source alone.
  if (invitations::clean_file_name(name).empty()) {
    return invitations::child_label(source, kUnnamedAttachment);
  }
  return invitations::child_label(source, name);
}

void attachment_data(invitations::ScanState& state, const PropertyMap& attachment, std::uint32_t code_page,
                     std::string_view source, unsigned depth) {
  const PropertyValue* data = find(attachment, "p3701");
  // An attachment without data is passed over without an issue.
  if (data == nullptr) return;
  // A view into the map's value, so the attachment map must stay unchanged until the scan call
  // returns.
  std::string_view bytes = data->bytes;
  // An object starts with the 16-byte identifier of its interface.
  if (data->type == kTypeObject) bytes = bytes.size() >= 16 ? bytes.substr(16) : std::string_view();
  std::string name = text_property(attachment, "p3707", code_page);
  // p3707 is preferred, with p3704 as the fallback. The name matters beyond the label, since the
  // scan also picks its reader by it.
  if (name.empty()) name = text_property(attachment, "p3704", code_page);
  const std::string type = text_property(attachment, "p370e", code_page);
  // No charset is known here, so calendar text is decoded by its byte-order mark or as UTF-8. The
  // added level makes containers nested in containers reach kMaxDepth.
  invitations::read_calendar_bytes(state, bytes, invitations::clean_file_name(name), type, std::nullopt, std::nullopt,
                                   attachment_label(source, name), depth + 1);
}

}  // namespace outlook_calendar
