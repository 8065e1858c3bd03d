/*
 * Builds the sign-in view from the stored session and hands the account operations to namespace
 * cloud with their arguments, answer and failure sentence passed through untouched.
 */
#include "cloud/cloud_commands.hpp"

#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"

namespace cloud_commands {

core::json::Value status(const core_state::AppState& state) {
  nlohmann::json view = nlohmann::json::object();
  // The view starts as the signed-out answer, so the early return below is already complete; the
  // flag turns true only once a session has loaded.
  view["connected"] = false;
  view["defaultBaseUrl"] = cloud::kDefaultBaseUrl;
  // Skipping the bases avoids copying them, since only the address and the e-mail are shown.
  auto session = cloud::load_session(state, cloud::Bases::skip);
  if (!session) return core::json::Value(std::move(view));
  view["baseUrl"] = session->base_url;
  view["connected"] = true;
  view["email"] = session->email;
  return core::json::Value(std::move(view));
}

Answer security(const core_state::AppState& state, const core::json::Value& payload) {
  return cloud::security_action(state, payload);
}

Answer recover(std::string_view url, const core::json::Value& payload) { return cloud::recover_account(url, payload); }

Answer team(const core_state::AppState& state, const core::json::Value& payload) {
  return cloud::team_action(state, payload);
}

Answer managed_ai(const core_state::AppState& state, const core::json::Value& payload) {
  return cloud::managed_action(state, payload);
}

Answer calendar_preferences(const core_state::AppState& state, const core::json::Value& payload,
                            const cloud::CalendarStore& store) {
  return cloud::calendar_preferences(state, payload, store);
}

}  // namespace cloud_commands
