#pragma once
// What the page's cloud commands run, with their arguments typed by the command table: the
// sign-in state of cloud_status and the account operations. Each answers its operation's
// JSON value or sentence unchanged.
#include <string_view>

#include "cloud/account_actions.hpp"
#include "state/core_state.hpp"
#include "core/json.hpp"

namespace cloud_commands {

using cloud::Answer;

// cloud_status: {connected, baseUrl, email, defaultBaseUrl} while a session is stored, else
// {connected: false, defaultBaseUrl}; whatever keeps the session from loading shows as not
// connected. Never the cookie.
core::json::Value status(const core_state::AppState& state);

Answer security(const core_state::AppState& state, const core::json::Value& payload);
// Takes no application state: works without a vault and with a locked one.
Answer recover(std::string_view url, const core::json::Value& payload);
Answer team(const core_state::AppState& state, const core::json::Value& payload);
Answer managed_ai(const core_state::AppState& state, const core::json::Value& payload);
Answer calendar_preferences(const core_state::AppState& state, const core::json::Value& payload,
                            const cloud::CalendarStore& store);

}  // namespace cloud_commands
