/*
 * Answers the commands for the unlock method with fixed results; the vault slot is looked at only
 * to choose an error text.
 */
#include "state/unlock_plugin.hpp"

#include <nlohmann/json.hpp>

namespace unlock_plugin {

core::json::Value status() {
  return core::json::Value(nlohmann::json{{"mode", "password"}, {"supported", false}});
}

core::Status unlock(const core_state::AppState&) { return core::fail(kAndroidOnly); }

core::Status set(const core_state::AppState& state, std::string_view mode) {
  // Tested before the lock, so an unknown mode gets its own error even while the vault is locked.
  if (mode != "auto" && mode != "device" && mode != "password") return core::fail(kUnknownMode);
  auto guard = state.vault.lock();
  if (!guard) return core::fail(kVaultBusy);
  if (!**guard) return core::fail(kUnlockFirst);
  return core::fail(kAndroidOnly);
}

}  // namespace unlock_plugin
