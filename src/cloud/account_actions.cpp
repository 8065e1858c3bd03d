/*
 * Sends account requests to the server as JSON POSTs and returns the document it answers.
 * Operations that need a session share one helper, which loads it from the vault, makes the call
 * and passes on the first failure. Security and calendar requests hold the cloud lock from before
 * the session is read until their local follow-up is done; team and managed AI requests take no
 * lock here.
 */
#include "cloud/account_actions.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "cloud/cloud.hpp"
#include "state/vault_changes.hpp"

namespace cloud {

namespace {

using nlohmann::json;

// POSTs `body` to `path` with the stored session and answers the server's document.
Answer post_with_session(const core_state::AppState& state, std::string_view path, const core::json::Value& body) {
  // Only the address and the cookie are needed: the bases stay in the vault.
  auto session = load_session(state, Bases::skip);
  if (!session) return core::fail(std::move(session.error()));
  auto exchange = call(session->base_url, path, "POST", session->cookie.view(), &body);
  if (!exchange) return core::fail(std::move(exchange.error()));
  // Only the document leaves: a cookie captured from this answer is dropped with the exchange.
  return std::move(exchange->document);
}

// A missing member, the number 1 or the text "true" all count as false, so only a JSON true
// removes the session.
bool is_true(const json& document, const char* key) {
  if (!document.is_object()) return false;
  const auto member = document.find(key);
  return member != document.end() && member->is_boolean() && member->get<bool>();
}

bool has_text(const json& document, const char* key) {
  if (!document.is_object()) return false;
  const auto member = document.find(key);
  return member != document.end() && member->is_string();
}

}  // namespace

Answer security_action(const core_state::AppState& state, const core::json::Value& payload) {
  auto held = state.cloud_lock.lock();
  if (!held) return core::fail(kSecurityBusy);
  auto answer = post_with_session(state, "/api/security", payload);
  if (!answer) return answer;
  if (is_true(answer->get(), "loggedOut")) {
    // The server has ended the session already; keeping it would only fail later.
    if (auto cleared = clear_session(state); !cleared) return core::fail(std::move(cleared.error()));
  }
  return answer;
}

Answer recover_account(std::string_view base_url, const core::json::Value& payload) {
  auto base = check_base_url(base_url);
  if (!base) return core::fail(std::move(base.error()));
  auto exchange = call(*base, "/api/auth/recover", "POST", std::nullopt, &payload);
  if (!exchange) return core::fail(std::move(exchange.error()));
  return std::move(exchange->document);
}

Answer team_action(const core_state::AppState& state, const core::json::Value& payload) {
  // Roles of team mailboxes are the server's: every operation goes there, the refusals too.
  return post_with_session(state, "/api/team", payload);
}

Answer managed_action(const core_state::AppState& state, const core::json::Value& payload) {
  // Asked first, so with the features off no session is loaded and nothing is sent.
  if (auto on = core_api::require_ai(state); !on) return core::fail(std::move(on.error()));
  return post_with_session(state, "/api/managed-ai", payload);
}

Answer calendar_preferences(const core_state::AppState& state, const core::json::Value& payload,
                            const CalendarStore& store) {
  auto held = state.cloud_lock.lock();
  if (!held) return core::fail(kPreferenceBusy);
  // Each inner pair starts with a string, so nlohmann builds an object from the braces, not an
  // array of arrays.
  const core::json::Value body(json{{"args", payload.get()}, {"command", "calendar_preferences"}});
  auto answer = post_with_session(state, "/api/command", body);
  if (!answer) return answer;
  // An id that is null or a number skips the store. The server has answered by now, so a refusal
  // from the store does not undo anything there.
  if (has_text(answer->get(), "id")) {
    if (auto stored = store(state, *answer); !stored) return core::fail(std::move(stored.error()));
  }
  return answer;
}

}  // namespace cloud
