// Until the account store exists, requests go straight to the server and nothing is stored.
#include "store/mail_cache.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "mail/contacts.hpp"
#include "mail/executor.hpp"
#include "mail/token_refresh.hpp"

namespace mail_cache {

namespace {

constexpr const char* kBadKind = "Ungültiger Mailablage-Zugriff.";
constexpr const char* kStoreBusy = "Mailablage ist beschäftigt.";

bool is_stored_kind(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("kind");
  if (it == payload.end() || !it->is_string()) return false;
  const auto& kind = it->get_ref<const std::string&>();
  return kind == "folders" || kind == "list" || kind == "get" || kind == "attachment";
}

}  // namespace

core::Result<core::json::Value> request(const core_state::AppState& state, std::string operation,
                                        core::json::Value payload) {
  auto account = outlook_auth::refresh(state);
  if (!account) return core::fail(account.error());
  auto mail_dir = state.mail_dir();
  if (!mail_dir) return core::fail(mail_dir.error());
  // A query that can never be searched costs no connection.
  if (operation == "contacts") {
    auto query = mail::required_string_field(payload, "query");
    if (!query) return core::fail(query.error());
    if (auto valid = mail::contacts::validate_query(*query); !valid) return core::fail(valid.error());
  }
  auto answer = mail::request_with_cache(*account, operation, payload, *mail_dir);
  if (answer && answer->get().is_object()) answer->get().erase("_sync");
  return answer;
}

core::Result<core::json::Value> cached(const core_state::AppState& state, const core::json::Value& payload) {
  if (!is_stored_kind(payload.get())) return core::fail(kBadKind);
  auto held = state.store_lock.lock();
  if (!held) return core::fail(kStoreBusy);
  return core::json::Value();
}

}  // namespace mail_cache
