// The scan state's helpers: items and issues with their limits, the type and name matchers,
// labels and the text decoding every reader shares.
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "invitations/inspect.hpp"
#include "invitations/text_encoding.hpp"

namespace invitations {

using nlohmann::json;

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  for (auto entry : list) {
    if (value == entry) return true;
  }
  return false;
}

bool ends_with_any(const std::string& name, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    if (core::ends_with(name, suffix)) return true;
  }
  return false;
}

// Equal apart from `source` and `format`, which the list's items carry and a new item lacks.
bool same_item(const json& listed, const json& item) {
  // Values that are not both objects have no keys to skip, so they are compared whole.
  if (!listed.is_object() || !item.is_object()) return listed == item;
  std::size_t compared = 0;
  for (auto it = listed.begin(); it != listed.end(); ++it) {
    if (it.key() == "source" || it.key() == "format") continue;
    auto other = item.find(it.key());
    if (other == item.end() || *other != it.value()) return false;
    ++compared;
  }
  // A matching count shows that the new item has no key the listed one lacks. With listed
  // {summary, start, source, format} and item {summary, start}, two keys are compared and two are
  // its own, so they are equal; an extra location in the item makes it three, and they differ.
  std::size_t own = item.size();
  if (item.contains("source")) --own;
  if (item.contains("format")) --own;
  return compared == own;
}

// Characters that must not reach a label: C0 and C1 controls, DEL, and the bidirectional
// embeddings, overrides and isolates that could make one name look like another.
bool hidden_in_labels(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Takes ownership of the item and adds it unless an equal one is listed; the first find keeps its
// source and format. The search runs before the limit check, so a repeat met when the list is full
// is dropped without a warning.
void collect_events(ScanState& state, core::json::Value item, std::string_view source, std::string_view format) {
  for (const auto& listed : state.items) {
    if (same_item(listed.get(), item.get())) return;
  }
  if (state.items.size() >= kMaxItems) {
    push_warning(state, source, format, kTooManyItems);
    return;
  }
  // The labels are set only after the comparison, because same_item leaves them out on both sides.
  item.get()["source"] = std::string(source);
  item.get()["format"] = std::string(format);
  state.items.push_back(std::move(item));
}

// An issue equal in format, message and source is listed once, so callers may report the same
// trouble repeatedly. At kMaxIssues further ones are dropped silently.
void push_warning(ScanState& state, std::string_view source, std::string_view format, std::string_view message) {
  if (state.issues.size() >= kMaxIssues) return;
  json issue = {{"format", std::string(format)}, {"message", std::string(message)}, {"source", std::string(source)}};
  for (const auto& listed : state.issues) {
    if (listed.get() == issue) return;
  }
  state.issues.emplace_back(std::move(issue));
}

// The content type is compared exactly, so it has to arrive in lower case and without parameters:
// "text/calendar; charset=utf-8" does not match here. The file name is put in lower case first and
// can decide alone.
bool is_calendar_type(std::string_view content_type, std::string_view file_name) {
  if (one_of(content_type, {"text/calendar", "text/x-vcalendar", "text/x-vcal", "application/ics",
                            "application/calendar", "application/icalendar"})) {
    return true;
  }
  return ends_with_any(core::ascii_lower(file_name), {".ics", ".vcs", ".ical", ".ifb"});
}

bool is_tnef_type(std::string_view content_type, std::string_view file_name) {
  if (one_of(content_type, {"application/ms-tnef", "application/vnd.ms-tnef", "application/x-tnef"})) return true;
  const std::string name = core::ascii_lower(file_name);
  return name == "winmail.dat" || name == "win.dat";
}

bool is_outlook_msg_type(std::string_view content_type, std::string_view file_name) {
  return content_type == "application/vnd.ms-outlook" || core::ends_with(core::ascii_lower(file_name), ".msg");
}

// A byte order mark outranks the charset given: FF FE 41 00 with charset "iso-8859-1" is read as
// UTF-16LE and gives "A". The mark itself is cut off. Without one, a missing or unknown charset
// falls back to UTF-8.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset) {
  if (core::starts_with(bytes, "\xEF\xBB\xBF")) return text_encoding::decode(bytes.substr(3), text_encoding::utf8());
  if (core::starts_with(bytes, "\xFF\xFE")) {
    return text_encoding::decode(bytes.substr(2), *text_encoding::for_label("utf-16le"));
  }
  if (core::starts_with(bytes, "\xFE\xFF")) {
    return text_encoding::decode(bytes.substr(2), *text_encoding::for_label("utf-16be"));
  }
  const text_encoding::Encoding* encoding = charset ? text_encoding::for_label(*charset) : nullptr;
  return text_encoding::decode(bytes, encoding != nullptr ? *encoding : text_encoding::utf8());
}

std::string clean_file_name(std::string_view file_name) {
  // The name is valid UTF-8 here (decoded text); a malformed byte would be dropped too.
  std::string clean;
  std::size_t pos = 0;
  while (pos < file_name.size()) {
    const std::size_t start = pos;
    const auto c = core::next_code_point(file_name, pos);
    if (!c) {
      // The position is set from the saved start, so exactly one byte is skipped and the loop
      // moves on wherever the failed read left it.
      pos = start + 1;
      continue;
    }
    if (!hidden_in_labels(*c)) clean.append(file_name.substr(start, pos - start));
  }
  return clean;
}

// A name that is empty, or empty once cleaned, gives the parent's label alone, with no separator
// dangling at its end.
std::string child_label(std::string_view source, std::string_view file_name) {
  const std::string clean = clean_file_name(file_name);
  if (clean.empty()) return std::string(source);
  std::string label(source);
  label += kLabelSeparator;
  label += clean;
  return label;
}

}  // namespace invitations
