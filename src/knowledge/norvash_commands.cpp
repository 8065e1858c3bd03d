/*
 * Turns knowledge service results into command answers: a stored configuration becomes JSON null,
 * a start passes on the view the service built, and a failure travels on as its error.
 */
#include "knowledge/norvash_commands.hpp"

#include <utility>

#include "knowledge/norvash_service.hpp"

namespace norvash_commands {

core::Result<core::json::Value> nv_configure(const core_state::AppState& state, norvash::Config config,
                                             const core::Secret& master_password) {
  if (auto stored = norvash_service::configure(std::move(config), master_password.view(), state); !stored)
    return std::unexpected(std::move(stored.error()));
  return core::json::Value();
}

core::Result<core::json::Value> nv_start(const core_state::AppState& state, const std::optional<std::string>& account_id,
                                         norvash::MailInput message) {
  // `scoped` has to stay alive until start returns, because the service works on it by reference.
  auto scoped = state.scoped(account_id);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  return norvash_service::start(*scoped, std::move(message));
}

}  // namespace norvash_commands
