#pragma once
// The device's own mail and background settings (preferences.json, plain JSON next to the
// vault, readable while it is locked) and the check on the display choices the vault carries.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace preferences {

inline constexpr std::string_view kFile = "preferences.json";
inline constexpr const char* kUnreadable = "Abrufeinstellungen konnten nicht gelesen werden.";
inline constexpr const char* kInvalid = "Ungültige Abrufeinstellungen.";
inline constexpr const char* kNotOffered = "Bitte ein gültiges Abrufintervall auswählen.";
inline constexpr const char* kFilesBusy = "Einstellungen sind beschäftigt.";
inline constexpr const char* kMonitorsBusy = "Mailabruf ist beschäftigt.";
inline constexpr const char* kSharedInvalid = "Ungültige gemeinsame Einstellung.";

struct Preferences {
  std::uint64_t poll_seconds = 30;  // 0: no automatic new-mail check
  bool background_enabled = true;
  std::uint64_t background_minutes = 15;
  bool android_push = false;
  std::uint64_t badge_days = 0;
  bool sent_copy = true;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// data_dir/preferences.json
std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The file's form: compact, the six members in their fixed order.
std::string to_json_text(const Preferences& prefs);
// The page's form: an object with exactly the six members.
core::json::Value to_value(const Preferences& prefs);

// The stored record, or the defaults while neither the file nor its backup exists. Read at
// every use (no copy is kept); takes no lock and writes nothing.
core::Result<Preferences> load(const core_state::AppState& state);

// Replaces the whole record by `value` (members it lacks take their defaults), once every
// count is one the settings offer; then drops every new-mail monitor so that a changed
// interval applies at once. Answers the saved record's page form.
core::Result<core::json::Value> save(const core_state::AppState& state, const core::json::Value& value);

// The one check before display choices are stored in the vault or taken from a profile:
// every member known, of its type and among its accepted values. Reads only.
core::Status validate_shared(const std::map<std::string, core::json::Value>& members);
// The same for a JSON value; anything but an object fails.
core::Status validate_shared(const core::json::Value& object);

}  // namespace preferences
