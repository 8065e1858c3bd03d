// The bodies the command layer answers by itself: the start gate's status, autostart and the
// password change's own step after its job.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app/bodies.hpp"

namespace app::bodies {

namespace {

// An entry that cannot be examined counts as missing.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Answer account_status(AppState state, Args) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  const std::optional<vault::Unlocked>& slot = **guard;
  const bool configured =
      entry_exists(state.data_dir / "credentials.json") || entry_exists(state.data_dir / "credentials.bak");
  nlohmann::json answer = nlohmann::json::object();
  answer["account"] = slot && slot->data.account ? slot->data.account->public_view().get() : nlohmann::json();
  answer["aiConfigured"] = slot && slot->data.ai.has_value();
  answer["configured"] = configured;
  answer["locked"] = configured && !slot;
  return core::json::Value(std::move(answer));
}

// Starting with the session is not offered on this system; `enabled` is read and ignored.
Answer autostart(AppState, Args) {
  return core::json::Value(nlohmann::json{{"enabled", false}, {"supported", false}});
}

Answer after_change_password(core::json::Value value) {
  if (value->is_object()) value.get()["deviceUnlockReset"] = false;
  return value;
}

}  // namespace app::bodies
