/*
 * Connects the device to a cloud account, asks the server whether the stored session still holds,
 * and ends it. A sign-in checks the vault, authenticates, fetches the server's profile, creates a
 * vault if there is none, and then either uploads the local profile or merges both sides. The
 * session is stored last, after the local data have been read again and their digest matches the
 * expected one. Signing in and out hold cloud_lock throughout, while touch works without it.
 */
#include "cloud/sign_in.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "cloud/cloud.hpp"
#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "cloud/sync.hpp"
#include "records/account.hpp"
#include "vault/envelope.hpp"

namespace cloud {

namespace {

using nlohmann::json;

// Treats a missing member and an explicit null alike.
bool absent_or_null(const json& object, const char* key) {
  const auto member = object.find(key);
  return member == object.end() || member->is_null();
}

// Accepts only a JSON boolean: the string "true" or the number 1 counts as false. The type test
// also keeps get from throwing.
bool is_true(const json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

// Unlike absent_or_null, a missing member gives false, so a profile that lacks one of the lists is
// not taken for empty.
bool empty_array(const json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_array() && member->empty();
}

// Whether the device may go on to the server: an unlocked vault, or no vault file at all.
core::Status check_vault(const core_state::AppState& state) {
  // The lock is released on return and the vault may change during the server calls, which is why
  // ensure_vault tests the same condition again.
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  if (!**guard && vault::vault_exists(state.data_dir)) return core::fail(kUnlockBeforeSignIn);
  return core::ok();
}

// A device without a vault gets an empty one sealed with the account password.
core::Status ensure_vault(const core_state::AppState& state, std::string_view password) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  std::optional<vault::Unlocked>& held = **guard;
  // An unlocked vault keeps its own password; the account password is used just for a vault
  // created here.
  if (held) return core::ok();
  // Made elsewhere since the first check: never sealed over.
  if (vault::vault_exists(state.data_dir)) return core::fail(kUnlockBeforeSignIn);
  vault::Data empty;
  // The file is written before the vault counts as unlocked, so a failed save leaves no held
  // record without a file. The password is kept with the record because later saves seal with it.
  if (auto saved = vault::save(vault::vault_path(state.data_dir), empty, password); !saved) return saved;
  held.emplace(vault::Unlocked{std::move(empty), core::Secret(password)});
  return core::ok();
}

core::json::Value active_account(const core_state::AppState& state) {
  auto account = state.account();
  if (!account) return core::json::Value();
  return account->public_view();
}

// The profile answer's `snapshot` (null when missing) as a snapshot.
core::Result<Snapshot> server_snapshot(json& document) {
  if (!document.is_object()) return core::fail(kBadServerProfile);
  json value = nullptr;
  // Moves the snapshot out of the answer instead of copying it. The other members stay readable,
  // and login_with_otp still takes "revision" from the same document.
  if (const auto member = document.find("snapshot"); member != document.end()) value = std::move(*member);
  auto snapshot = read_snapshot(core::json::Value(std::move(value)));
  if (!snapshot) return core::fail(kBadServerProfile);
  return snapshot;
}

}  // namespace

// Decides whether a sign-in uploads the local profile over the server's or merges the two. An
// unexpected shape, such as a calendar that is not an array, gives false, so doubtful content is
// merged and not replaced.
bool is_empty_profile(const Snapshot& snapshot) {
  if (!snapshot.calendar->is_array() || !snapshot.calendar->empty()) return false;
  const json& credentials = snapshot.credentials.get();
  if (!credentials.is_object()) return false;
  // Missing or empty preferences do not count as content; a single stored preference does.
  if (const auto ui = credentials.find("ui_preferences"); ui != credentials.end() && ui->is_object() && !ui->empty())
    return false;
  if (!absent_or_null(credentials, "account") || !absent_or_null(credentials, "ai") ||
      !absent_or_null(credentials, "norvash"))
    return false;
  if (is_true(credentials, "managed_ai") || is_true(credentials, "ai_disabled")) return false;
  const auto accounts = credentials.find("accounts");
  if (accounts == credentials.end() || !accounts->is_object() || !accounts->empty()) return false;
  for (const char* key : {"address_book", "calendars", "managed_ai_examples", "norvash_jobs", "knowledge_exclusions",
                          "auto_summary_suppressed"})
    if (!empty_array(credentials, key)) return false;
  return true;
}

// Errors after ensure_vault leave a newly made vault in place and unlocked, so a repeated sign-in
// carries on with it. No session is stored on any error path before save_session.
Answer login_with_otp(const core_state::AppState& state, std::string_view base_url, std::string_view email,
                      std::string_view password, bool register_account, std::string_view otp) {
  auto held = state.cloud_lock.lock();
  if (!held) return core::fail(kSyncBusy);
  auto base = check_base_url(base_url);
  if (!base) return core::fail(std::move(base.error()));
  // Comes before the first request, so a locked device is refused without the password being sent.
  if (auto ready = check_vault(state); !ready) return core::fail(std::move(ready.error()));

  core::json::Value body(json{{"device", kDeviceName},
                              {"email", std::string(email)},
                              {"otp", std::string(otp)},
                              {"password", std::string(password)}});
  auto login = call(*base, register_account ? "/api/auth/register" : "/api/auth/login", "POST", std::nullopt, &body);
  // Runs before the result is looked at, so the password and the code are wiped from the body
  // after a failed call as well.
  wipe(body);
  if (!login) return core::fail(std::move(login.error()));
  // Refers into login's document and is read again below for "email", so login has to outlive it.
  // Moving the cookie out does not affect it.
  const json& answer = login->document.get();
  if (!answer.is_object() || !is_true(answer, "authenticated")) return core::fail(kNotConfirmed);
  if (!login->cookie) return core::fail(kNoSession);
  const core::Secret cookie = std::move(*login->cookie);

  auto fetched = call(*base, "/api/profile", "GET", cookie.view(), nullptr);
  if (!fetched) return core::fail(std::move(fetched.error()));
  json& document = fetched->document.get();
  auto server = server_snapshot(document);
  if (!server) return core::fail(std::move(server.error()));

  // Placed after the login and the profile fetch, so a password the server refuses never seals a
  // new vault.
  if (auto made = ensure_vault(state, password); !made) return core::fail(std::move(made.error()));
  const bool server_empty = is_empty_profile(*server);

  Config config;
  config.base_url = *base;
  config.cookie = core::Secret(cookie.view());
  const auto named = answer.find("email");
  // The server's spelling of the address wins; the typed text is the fallback when the answer has
  // no such string.
  config.email = named != answer.end() && named->is_string() ? named->get<std::string>() : std::string(email);
  const auto revision = document.find("revision");
  if (revision == document.end() || !revision->is_string()) return core::fail(kNoRevision);
  config.remote_revision = revision->get<std::string>();

  // The digest this device's data must have once the exchange is done.
  std::string expected;
  if (server_empty) {
    auto local = profile::local_snapshot(state);
    if (!local) return core::fail(std::move(local.error()));
    // Nothing local is written in this branch, so the data must still have this digest at the end.
    // It is taken before local is moved into the base.
    expected = profile::digest(*local);
    auto uploaded = upload_profile(config.base_url, cookie.view(), config.remote_revision, *local);
    if (!uploaded) return core::fail(std::move(uploaded.error()));
    config.remote_revision = std::move(*uploaded);
    config.remote_base = std::move(*local);
  } else {
    auto local = profile::local_snapshot(state);
    if (!local) return core::fail(std::move(local.error()));
    auto merged = cloud_merge::merge_snapshots(*local, *server);
    if (!merged) return core::fail(std::move(merged.error()));
    // When the merge adds nothing to the server's side, the digests are equal and the upload is
    // skipped, leaving the server's revision as it is.
    if (profile::digest(merged->server) != config.remote_revision) {
      auto uploaded = upload_profile(config.base_url, cookie.view(), config.remote_revision, merged->server);
      if (!uploaded) return core::fail(std::move(uploaded.error()));
      config.remote_revision = std::move(*uploaded);
    }
    const Snapshot& chosen = is_empty_profile(*local) ? merged->server : merged->device;
    // What the device keeps of it: a server profile written by another version must not make
    // the check below fail for ever.
    auto kept = profile::normalise(chosen);
    if (!kept) return core::fail(std::move(kept.error()));
    expected = profile::digest(*kept);
    // Passes the digest of the data that went into the merge. An edit made during the upload
    // changes the current digest, and the apply is refused instead of overwriting that edit.
    if (auto applied = profile::apply_snapshot(state, chosen, profile::digest(*local)); !applied)
      return core::fail(std::move(applied.error()));
    config.remote_base = std::move(merged->server);
  }

  // Read afresh because no vault or file lock was held across the requests. The stored base and
  // revision both come from this one reading, so they describe the same data.
  auto now = profile::local_snapshot(state);
  if (!now) return core::fail(std::move(now.error()));
  if (profile::digest(*now) != expected) return core::fail(kChangedDuringSignIn);
  config.local_revision = std::move(expected);
  config.local_base = std::move(*now);
  if (auto saved = save_session(state, config); !saved) return core::fail(std::move(saved.error()));
  return core::json::Value(json{{"account", active_account(state).get()}, {"changed", true}, {"connected", true}});
}

// A session that cannot be loaded is a normal "not connected" answer, whereas a failed request is
// returned as an error, so callers can tell signed out from unreachable.
Answer touch(const core_state::AppState& state) {
  auto session = load_session(state, Bases::skip);
  if (!session) return core::json::Value(json{{"connected", false}});
  auto exchange = call(session->base_url, "/api/session", "GET", session->cookie.view(), nullptr);
  if (!exchange) return core::fail(std::move(exchange.error()));
  const json& answer = exchange->document.get();
  return core::json::Value(json{{"connected", answer.is_object() && is_true(answer, "authenticated")}});
}

Answer logout(const core_state::AppState& state) {
  auto held = state.cloud_lock.lock();
  if (!held) return core::fail(kSyncBusy);
  // Here a session that cannot be loaded is an error, unlike in touch.
  auto session = load_session(state, Bases::skip);
  if (!session) return core::fail(std::move(session.error()));
  const core::json::Value body(json::object());
  auto exchange = call(session->base_url, "/api/auth/logout", "POST", session->cookie.view(), &body);
  if (!exchange) return core::fail(std::move(exchange.error()));
  // Reached after the server has accepted the logout; an error from here on concerns the local
  // copy of the session alone.
  if (auto cleared = clear_session(state); !cleared) return core::fail(std::move(cleared.error()));
  return core::json::Value(json{{"loggedOut", true}});
}

}  // namespace cloud
