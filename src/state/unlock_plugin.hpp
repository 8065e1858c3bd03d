#pragma once
// Unlocking by a device method instead of the app password: offered on Android only, so on
// this system each command gives the page its definite answer. Nothing is stored or changed.
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace unlock_plugin {

inline constexpr const char* kAndroidOnly = "Diese Entsperrmethode ist auf Android verfügbar.";
inline constexpr const char* kUnknownMode = "Unbekannte Entsperrmethode.";
// Worded apart from the password change's "App-Speicher ist beschäftigt.".
inline constexpr const char* kVaultBusy = "App-Speicher beschäftigt.";
inline constexpr const char* kUnlockFirst = "Bitte zuerst die App entsperren.";

// {"mode":"password","supported":false}, locked or not.
core::json::Value status();
// Always kAndroidOnly.
core::Status unlock(const core_state::AppState& state);
// Never succeeds: the mode is checked, then whether a vault is held (under the vault lock,
// only for that test), and the answer says which of the four cases it is.
core::Status set(const core_state::AppState& state, std::string_view mode);

}  // namespace unlock_plugin
