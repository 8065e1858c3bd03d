#include "calendar/calendar_file.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "calendar/calendar_engine.hpp"
#include "core/text.hpp"
#include "vault/durable.hpp"

namespace core_api {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path calendar_path(const core_state::AppState& state) { return state.data_dir / kCalendarFile; }

using vault::entry_exists;

bool stored_anywhere(const fs::path& file) { return entry_exists(file) || entry_exists(vault::backup_path(file)); }

// The JSON text of the file: refused when it is not JSON, or nested deeper than any record the
// core reads (writing such a value back would recurse that deep).
std::optional<json> parse_calendar(std::string_view text) {
  if (!core::json::nested_within(text, core::json::kMaxDepth)) return std::nullopt;
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file's content as the load reads it: none while neither it nor its backup exists.
core::Result<std::optional<json>> read_stored(const fs::path& file, std::string_view unparsable = kCalendarUnreadable) {
  if (!stored_anywhere(file)) return std::optional<json>();
  auto bytes = vault::read_with_backup(file);
  if (!bytes) return core::fail(std::move(bytes.error()));
  auto parsed = parse_calendar(*bytes);
  if (!parsed) return core::fail(std::string(unparsable));
  return parsed;
}

// The stored content as a writer must see it, under the file lock. A write moves whatever
// stands under the file's name over the backup, which may be the last sound copy: so the file
// itself, while it exists, has to be a readable regular file holding a JSON array, and anything
// else refuses the write (the load still answers the backup, or the value as it is). While the
// file is missing it is read as the load reads it, whatever its shape: the write then leaves
// the backup alone.
core::Result<std::optional<json>> read_before_write(const fs::path& file,
                                                    std::string_view unparsable = kCalendarUnreadable) {
  if (!entry_exists(file)) return read_stored(file, unparsable);
  auto bytes = vault::read_whole_file(file);
  if (!bytes) {
    // Neither readable: the load's own sentence.
    if (auto either = vault::read_with_backup(file); !either) return core::fail(std::move(either.error()));
    return core::fail(kCalendarUnreadable);
  }
  auto parsed = parse_calendar(*bytes);
  if (!parsed) return core::fail(std::string(unparsable));
  if (!parsed->is_array()) return core::fail(kCalendarUnreadable);
  return parsed;
}

// A mirrored event of a remote calendar: an object with a non-empty string `sourceId`.
bool is_remote(const json& event) {
  if (!event.is_object()) return false;
  const auto source = event.find("sourceId");
  return source != event.end() && source->is_string() && !source->get_ref<const std::string&>().empty();
}

// The stored form "%Y-%m-%dT%H:%M" exactly.
bool stored_time(const json& event, const char* key) {
  const auto found = event.is_object() ? event.find(key) : event.end();
  if (found == event.end() || !found->is_string()) return false;
  const std::string& text = found->get_ref<const std::string&>();
  if (text.size() != 16) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 ? ':' : '0';
    if (expected == '0' ? (c < '0' || c > '9') : c != expected) return false;
  }
  return true;
}

bool title_valid(const json& event) {
  const auto found = event.is_object() ? event.find("title") : event.end();
  if (found == event.end() || !found->is_string()) return false;
  const std::string& title = found->get_ref<const std::string&>();
  return title.size() <= kMaxTitleBytes && !core::trim_white_space(title).empty();
}

// The check of the whole array; `text` receives its compact JSON when it can be written.
core::Status validate(const json& events, std::string* text) {
  if (!events.is_array()) return core::fail(kInvalidCalendar);
  if (events.size() > kMaxCalendarEvents) return core::fail(kCalendarTooLarge);
  std::string compact;
  try {
    compact = events.dump();
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be written; it is still measured.
    compact = events.dump(-1, ' ', false, json::error_handler_t::replace);
    text = nullptr;
  }
  if (compact.size() > kMaxCalendarBytes) return core::fail(kCalendarTooLarge);
  for (const json& event : events) {
    if (auto rules = calendar_engine::normalize_event(event); !rules) return core::fail(std::move(rules.error()));
    if (!title_valid(event)) return core::fail(kInvalidTitle);
    if (!stored_time(event, "end") || !stored_time(event, "start")) return core::fail(kInvalidStoredTime);
  }
  if (text) *text = std::move(compact);
  return core::ok();
}

// The `id` of an event for the merge: a missing one (or any value that is no object) is null.
json id_of(const json& event) {
  if (!event.is_object()) return nullptr;
  const auto id = event.find("id");
  return id == event.end() ? json() : *id;
}

// The first position of each `id`, compared as JSON values: text ids (nearly all) by their
// text, any other value (null for a missing one) in an ordered map of values. A text never
// equals another kind of value, so the split changes no match.
class FirstOfId {
 public:
  void add(const json& event, std::size_t at) {
    if (const std::string* text = text_id(event)) {
      texts_.emplace(*text, at);
    } else {
      others_.emplace(id_of(event), at);
    }
  }
  std::optional<std::size_t> find(const json& event) const {
    if (const std::string* text = text_id(event)) {
      const auto found = texts_.find(*text);
      if (found != texts_.end()) return found->second;
    } else {
      const auto found = others_.find(id_of(event));
      if (found != others_.end()) return found->second;
    }
    return std::nullopt;
  }

 private:
  static const std::string* text_id(const json& event) {
    if (!event.is_object()) return nullptr;
    const auto id = event.find("id");
    return id != event.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
  }

  std::unordered_map<std::string, std::size_t> texts_;
  std::map<json, std::size_t> others_;
};

std::optional<std::uint64_t> sequence_of(const json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto found = event.find("sequence");
  if (found == event.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

core::Result<core::json::Value> load_calendar(const core_state::AppState& state) {
  auto files = state.files_lock.lock();
  if (!files) return core::fail(kCalendarBusy);
  auto stored = read_stored(calendar_path(state));
  if (!stored) return core::fail(std::move(stored.error()));
  if (!*stored) return core::json::Value(json::array());
  return core::json::Value(std::move(**stored));
}

core::Status validate_event(const core::json::Value& events) { return validate(events.get(), nullptr); }

core::Result<core::json::Value> save_calendar(const core_state::AppState& state, const core::json::Value& events) {
  if (!events->is_array()) return core::fail(kInvalidCalendar);
  auto files = state.files_lock.lock();
  if (!files) return core::fail(kCalendarBusy);
  const fs::path file = calendar_path(state);
  json merged = json::array();
  for (const json& event : events.get())
    if (!is_remote(event)) merged.push_back(event);
  auto stored = read_before_write(file);
  if (!stored && entry_exists(file)) {
    // The page's events are checked first, as on every save.
    if (auto valid = validate(merged, nullptr); !valid) return core::fail(std::move(valid.error()));
    return core::fail(std::move(stored.error()));
  }
  // The remote events as the file holds them now. Only the backup left, and that one damaged:
  // it holds none, the write leaves it, and the next sync brings them back.
  if (stored && *stored && (*stored)->is_array())
    for (json& event : **stored)
      if (is_remote(event)) merged.push_back(std::move(event));
  std::string text;
  if (auto valid = validate(merged, &text); !valid) return core::fail(std::move(valid.error()));
  if (text.empty()) return core::fail(kCalendarSaveFailed);
  if (auto written = vault::write_durable(file, text); !written) return core::fail(std::move(written.error()));
  return core::json::Value();
}

core::Result<core::json::Value> save_calendar_file(const core_state::AppState& state, core::json::Value imported) {
  if (!imported->is_array()) return core::fail(kInvalidCalendar);
  auto files = state.files_lock.lock();
  if (!files) return core::fail(kCalendarBusy);
  const fs::path file = calendar_path(state);
  auto stored = read_before_write(file);
  if (!stored) return core::fail(std::move(stored.error()));
  json merged = *stored ? std::move(**stored) : json::array();
  if (!merged.is_array()) return core::fail(kCalendarUnreadable);

  // The first event of each id; events appended below join the search. The imported events
  // move into the merged array, the one tree that is checked, written and answered.
  FirstOfId first;
  for (std::size_t i = 0; i < merged.size(); ++i) first.add(merged[i], i);
  for (json& event : imported.get()) {
    const auto found = first.find(event);
    if (!found) {
      first.add(event, merged.size());
      merged.push_back(std::move(event));
      continue;
    }
    json& kept = merged[*found];
    const auto stored_sequence = sequence_of(kept);
    if (!stored_sequence || sequence_of(event).value_or(0) >= *stored_sequence) kept = std::move(event);
  }

  std::string text;
  if (auto valid = validate(merged, &text); !valid) return core::fail(std::move(valid.error()));
  if (text.empty()) return core::fail(kCalendarMergeFailed);
  if (auto written = vault::write_durable(file, text); !written) return core::fail(std::move(written.error()));
  // The answer is the array just written, and its text those bytes.
  return core::json::Value::with_text(std::move(merged), std::move(text));
}

core::Result<core::json::Value> read_stored_held(const core_state::AppState& state, std::string_view unparsable) {
  auto stored = read_before_write(calendar_path(state), unparsable);
  if (!stored) return core::fail(std::move(stored.error()));
  if (!*stored) return core::json::Value(json::array());
  return core::json::Value(std::move(**stored));
}

core::Result<core::json::Value> read_events_held(const core_state::AppState& state) {
  auto stored = read_stored_held(state, kCalendarUnreadable);
  if (!stored) return core::fail(std::move(stored.error()));
  if (!stored->get().is_array()) return core::fail(kCalendarUnreadable);
  return stored;
}

core::Status write_events_held(const core_state::AppState& state, const core::json::Value& events) {
  std::string text;
  if (auto valid = validate(events.get(), &text); !valid) return core::fail(std::move(valid.error()));
  if (text.empty()) return core::fail(kCalendarMergeFailed);
  return vault::write_durable(calendar_path(state), text);
}

}  // namespace core_api
