#pragma once
// The Microsoft device-code sign-in: start, poll until Microsoft hands out tokens, then
// verify the account live and store it in the vault (creating the vault on a device that has
// none). At most one sign-in is pending for the whole application, in memory only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"
#include "mail/token_endpoint.hpp"
#include "records/tokens.hpp"

namespace core_state {
class AppState;
}

namespace outlook_auth {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxSenderName = 200;
inline constexpr std::uint32_t kMinInterval = 5;
inline constexpr std::uint32_t kMaxBeginInterval = 60;
inline constexpr std::uint32_t kMaxInterval = 120;
inline constexpr std::uint32_t kSlowDownStep = 5;

// The argument of begin, read strictly: four texts, optional `personal`, nothing else.
struct Login {
  std::string client_id;
  std::string tenant;
  std::string email;
  std::string name;
  bool personal = false;
};

// Errors are the JSON reader's own (the command reports them as a bad argument).
core::Result<Login> read_login(const core::json::Node& node);
// read_login as a check, for the command table.
core::Status check_login(const core::json::Node& node);

struct Pending {
  std::string login_id;  // random version 4 UUID, lower case
  Login login;
  core::Secret device_code;
  std::optional<Tokens> tokens;  // received but not stored yet
  SteadyTime expires_at{};       // end of the device code's lifetime
  SteadyTime next_poll{};        // earliest next token request
  std::uint32_t interval = kMinInterval;  // seconds, 5..120
};

// The clock behind every deadline of the sign-in.
SteadyTime steady_now();

// The Microsoft account record that a completed sign-in stores.
mail::AccountConfig build_account(const Login& login, const Tokens& tokens);

// Starts a sign-in and answers {expiresIn, interval, loginId, userCode, verificationUri};
// replaces any earlier pending one.
core::Result<core::json::Value> begin(const core_state::AppState& state, const Login& login);

// Answers {interval, status: "pending"} or {account, status: "completed"}. master_password
// seals a vault this sign-in creates and is ignored while the vault is unlocked.
core::Result<core::json::Value> poll(const core_state::AppState& state, std::string_view login_id,
                                     const core::Secret& master_password);

// Drops the pending sign-in when its id is login_id; always {cancelled: true} unless the
// slot's lock is poisoned.
core::Result<core::json::Value> cancel(const core_state::AppState& state, std::string_view login_id);

// For a non-200 token answer whose `error` is "authorization_pending" or "slow_down" (the
// latter adds 5 s, at most 120): sets the next poll time and answers the waiting object.
// Any other answer: nothing, and nothing changes.
std::optional<core::json::Value> pending_interval(Pending& pending, const FormAnswer& answer);

namespace testing {
// Replaces the steady clock of the sign-in (tests); an empty function restores it.
void set_steady_clock(std::function<SteadyTime()> clock);
}  // namespace testing

}  // namespace outlook_auth
