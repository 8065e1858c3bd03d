#pragma once
// The knowledge settings as the user stores them and as every use of the service takes them:
// storing them in the vault (creating it on a new device), and the settings in force for one
// use, with the service's knowledge permission asked for and remembered per key.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "state/core_state.hpp"
#include "core/lock.hpp"
#include "core/result.hpp"
#include "knowledge/norvash.hpp"
#include "records/norvash_config.hpp"

namespace norvash_service {

inline constexpr const char* kBusy = "Norvash ist beschäftigt.";
inline constexpr const char* kVaultBusy = "App-Speicher ist gesperrt.";
inline constexpr const char* kUnlockExisting = "Bitte den bestehenden App-Speicher zuerst entsperren.";
inline constexpr const char* kNoKey = "Bitte den Mail-API-Key eingeben.";
inline constexpr const char* kNotSetUp = "Bitte Norvash zuerst einrichten.";
inline constexpr std::string_view kCapabilitiesPath = "/api/mail/capabilities";
// A positive capability answer is reused while it is at most this many whole seconds old.
inline constexpr std::chrono::seconds kCapabilityLifetime{29};

// Stores `settings` as the knowledge settings, under the knowledge lock and then the vault lock.
// A blank key keeps the stored one; a new key drops every stored analysis job, and a new key or
// a change of customer-mail sync restarts the customer-mail cursors. On a device without a
// vault file the vault is created under `password`; an unlocked vault keeps its own password.
core::Status configure(norvash::Config settings, std::string_view password, const core_state::AppState& state);

// The stored settings for one use of the service, with `knowledge_allowed` decided (and
// `useKnowledge` false without it). Fails only with kVaultBusy or kNotSetUp, before anything is
// sent; a failed capability exchange means no permission.
core::Result<norvash::Config> capabilities(const core_state::AppState& state);
core::Result<norvash::Config> capabilities(const core_state::AppState& state, const norvash::Transport& transport);

using Instant = std::chrono::steady_clock::time_point;
using CapabilityCache = core::PoisonLock<std::map<std::string, Instant>>;

// The process-wide cache of positive answers: the lower-case hexadecimal SHA-256 of the key ->
// when the answer came. Its lock is its own and is never held with another or across an exchange.
CapabilityCache& capability_cache();

namespace testing {
// Replaces the cache's monotonic clock (an empty function restores the steady clock). Tests only.
void set_clock(std::function<Instant()> clock);
}  // namespace testing

}  // namespace norvash_service
