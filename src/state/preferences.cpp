/*
 * Keeps the device's polling and background settings in a JSON file and checks the display choices
 * that are shared through the vault. Text from the file and values from a save pass through the
 * same reader, which starts from the defaults and overwrites what is given. A save then checks the
 * offered counts, writes the file under the files lock and clears the shared monitor map under
 * that map's own lock. The validate_shared overloads are separate from this path and both rest on
 * one rule per member name.
 */
#include "state/preferences.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "records/account.hpp"
#include "vault/durable.hpp"

namespace preferences {
namespace fs = std::filesystem;

namespace {

using core::json::Node;

// Counts must match an entry exactly: 45 poll seconds are refused although 30 and 60 are offered.
// Only save consults these lists, load does not. The defaults 30, 15 and 0 are each in their list,
// so a save that leaves the counts out passes.
constexpr std::uint64_t kPollOffered[] = {0, 30, 60, 300, 900, 1800, 3600};
constexpr std::uint64_t kBackgroundOffered[] = {15, 30, 60, 120};
constexpr std::uint64_t kBadgeOffered[] = {0, 1, 3, 7, 14, 30};

bool status_readable(const fs::path& path) {
  struct stat st;
  // The test for a null byte comes first because stat takes a C string and would look at a path
  // cut off at that byte. Any failure of stat counts as not readable, not just a missing file.
  return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// The one reading rule for the file's text and for the value handed to a save: an object of
// the six members at most, each once, integers without sign, fraction or exponent.
std::optional<Preferences> read(const Node& node) {
  auto fields = core::json::Fields::of_closed(
      node, {"pollSeconds", "backgroundEnabled", "backgroundMinutes", "androidPush", "badgeDays", "sentCopy"});
  if (!fields) return std::nullopt;
  Preferences out;
  const auto count = [&](std::string_view key, std::uint64_t& target) {
    const Node* found = fields->find(key);
    // An absent member keeps the default already in the target and counts as success; a present
    // one that does not convert fails the whole record.
    if (!found) return true;
    // The limit is the full 64-bit range, so no count is too large at this point; the choice of
    // allowed values is left to save.
    auto value = core::json::as_unsigned(*found, std::numeric_limits<std::uint64_t>::max());
    if (!value) return false;
    target = *value;
    return true;
  };
  const auto flag = [&](std::string_view key, bool& target) {
    const Node* found = fields->find(key);
    if (!found) return true;
    auto value = core::json::as_bool(*found);
    if (!value) return false;
    target = *value;
    return true;
  };
  // The chain stops at the first failure. The record may be partly filled by then, but it is
  // dropped with the empty return.
  if (!count("pollSeconds", out.poll_seconds) || !flag("backgroundEnabled", out.background_enabled) ||
      !count("backgroundMinutes", out.background_minutes) || !flag("androidPush", out.android_push) ||
      !count("badgeDays", out.badge_days) || !flag("sentCopy", out.sent_copy))
    return std::nullopt;
  return out;
}

// The array length is deduced, so a list of offered values can grow without a change here.
template <std::size_t N>
bool offered(const std::uint64_t (&values)[N], std::uint64_t value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

bool one_of(const nlohmann::json& value, std::initializer_list<std::string_view> accepted) {
  if (!value.is_string()) return false;
  // get_ref throws on a value of another type, hence the test before it. The comparison is exact,
  // so "HTML" does not match "html".
  const std::string& text = value.get_ref<const std::string&>();
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

bool strings_within(const nlohmann::json& value, std::size_t max_entries, std::size_t max_bytes,
                    bool (*valid)(std::string_view)) {
  // Both limits are inclusive, and the later one counts bytes, not characters: "ü" takes two in
  // UTF-8. An empty array passes and duplicates are not looked for.
  if (!value.is_array() || value.size() > max_entries) return false;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string()) return false;
    const std::string& text = entry.get_ref<const std::string&>();
    if (text.size() > max_bytes) return false;
    if (valid && !valid(text)) return false;
  }
  return true;
}

bool shared_member_valid(std::string_view name, const nlohmann::json& value) {
  if (name == "compact" || name == "mailKnownOwn" || name == "mailHtmlLinks" || name == "mailSenderDetails" ||
      name == "mailKnownContacts")
    return value.is_boolean();
  if (name == "swipeLeft" || name == "swipeRight")
    return one_of(value, {"none", "trash", "archive", "summary", "toggleRead"});
  if (name == "mailDisplay" || name == "mailUnknownDisplay") return one_of(value, {"text", "html"});
  if (name == "mailRemoteImages") return one_of(value, {"always", "never", "known"});
  // Without a check function an entry may be any string of up to 200 bytes, the empty one
  // included.
  if (name == "hiddenCalendars") return strings_within(value, 100, 200, nullptr);
  if (name == "mailKnownSenders") return strings_within(value, 200, 254, mail::is_valid_address);
  // An unknown name ends here, so a new shared member needs its own rule above before
  // validate_shared accepts it.
  return false;
}

}  // namespace

fs::path file_path(const fs::path& data_dir) { return data_dir / kFile; }

// The member names must stay in step with the closed list in the reader: a name written here but
// missing there would make the next load fail with kUnreadable.
std::string to_json_text(const Preferences& prefs) {
  core::json::Writer out;
  out.begin_object()
      .key("pollSeconds").unsigned_number(prefs.poll_seconds)
      .key("backgroundEnabled").boolean(prefs.background_enabled)
      .key("backgroundMinutes").unsigned_number(prefs.background_minutes)
      .key("androidPush").boolean(prefs.android_push)
      .key("badgeDays").unsigned_number(prefs.badge_days)
      .key("sentCopy").boolean(prefs.sent_copy)
      .end_object();
  return out.take_string();
}

core::json::Value to_value(const Preferences& prefs) {
  nlohmann::json out = nlohmann::json::object();
  out["pollSeconds"] = prefs.poll_seconds;
  out["backgroundEnabled"] = prefs.background_enabled;
  out["backgroundMinutes"] = prefs.background_minutes;
  out["androidPush"] = prefs.android_push;
  out["badgeDays"] = prefs.badge_days;
  out["sentCopy"] = prefs.sent_copy;
  return core::json::Value(std::move(out));
}

core::Result<Preferences> load(const core_state::AppState& state) {
  const fs::path file = file_path(state.data_dir);
  // The file appears with the first save only.
  if (!status_readable(file) && !status_readable(vault::backup_path(file))) return Preferences{};
  auto bytes = vault::read_with_backup(file);
  if (!bytes) return core::fail(bytes.error());
  // A file that reads but does not parse is an answer of its own, not a reason to use the backup.
  auto node = core::json::parse(*bytes);
  if (!node) return core::fail(kUnreadable);
  auto prefs = read(*node);
  if (!prefs) return core::fail(kUnreadable);
  return *prefs;
}

core::Result<core::json::Value> save(const core_state::AppState& state, const core::json::Value& value) {
  const auto prefs = read(core::json::from_value(value.get()));
  if (!prefs) return core::fail(kInvalid);
  if (!offered(kPollOffered, prefs->poll_seconds) || !offered(kBackgroundOffered, prefs->background_minutes) ||
      !offered(kBadgeOffered, prefs->badge_days))
    return core::fail(kNotOffered);
  {
    auto files = state.files_lock.lock();
    if (!files) return core::fail(kFilesBusy);
    if (auto written = vault::write_durable(file_path(state.data_dir), to_json_text(*prefs)); !written)
      return core::fail(written.error());
  }
  // Never both locks at once; the monitors are rebuilt by the next background steps with the
  // new interval.
  {
    // The file is already written at this point, so an answer of kMonitorsBusy still leaves the
    // new settings stored.
    auto monitors = state.monitors.lock();
    if (!monitors) return core::fail(kMonitorsBusy);
    (*monitors)->clear();
  }
  // Built from the parsed record, not from the input: a save of {"pollSeconds":60} also answers
  // backgroundMinutes 15 and the other defaults.
  return to_value(*prefs);
}

core::Status validate_shared(const std::map<std::string, core::json::Value>& members) {
  // The first bad member ends the check, and the error does not say which one it was. An empty map
  // passes.
  for (const auto& [name, value] : members)
    if (!shared_member_valid(name, value.get())) return core::fail(kSharedInvalid);
  return core::ok();
}

core::Status validate_shared(const core::json::Value& object) {
  const nlohmann::json& value = object.get();
  if (!value.is_object()) return core::fail(kSharedInvalid);
  for (const auto& [name, member] : value.items())
    if (!shared_member_valid(name, member)) return core::fail(kSharedInvalid);
  return core::ok();
}

}  // namespace preferences
