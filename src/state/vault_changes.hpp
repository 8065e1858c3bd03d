#pragma once
// The vault changes every subsystem may make: the assistant switches, writing examples, accounts
// and the new-mail position.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "state/core_state.hpp"

namespace core_api {

using core::json::Value;
using Answer = core::Result<Value>;

inline constexpr const char* kAiOff = "KI-Funktionen sind ausgeschaltet.";
inline constexpr std::size_t kMaxExamples = 10;
inline constexpr std::size_t kMaxExampleBytes = 15'000;

// {enabled, managed, managedExamples, norvash, openai}; while locked only enabled, norvash and
// openai, all false.
Answer ai_status(const core_state::AppState& state);
// Passes while the AI functions are on; kAiOff otherwise, and while the vault is locked.
core::Status require_ai(const core_state::AppState& state);

// The vault changes. Each one takes the vault lock, changes a copy, saves it and keeps the
// copy only when the save succeeded; a locked vault answers "Bitte anmelden oder den
// App-Speicher entsperren." before anything is read from the payload.
core::Status set_ai_enabled(const core_state::AppState& state, const Value& payload);
// The flag read already; a flag that could not be read is refused once the vault is unlocked.
core::Status set_ai_enabled(const core_state::AppState& state, const core::Result<bool>& enabled);

// The managed AI switch and, when given, the examples that replace the stored ones.
struct ManagedAi {
  bool enabled = false;
  std::optional<std::vector<std::string>> examples;  // none: the stored ones stay
};
// Payload {enabled, examples?} in the change's order: enabled first, then examples (absent or
// null: none); the limits are the change's.
core::Result<ManagedAi> read_managed_ai(const Value& payload);
// Payload {enabled, examples?}: switches managed AI and replaces its examples when given.
core::Status update_writing_examples(const core_state::AppState& state, const Value& payload);
// The same for a change read already; one that could not be read is refused once the vault is
// unlocked, as the lock answers first.
core::Status update_writing_examples(const core_state::AppState& state, const core::Result<ManagedAi>& change);
// Appends one prepared example to the list of the mode in force.
core::Status add_writing_example(const core_state::AppState& state, std::string example);
// Stores a checked and verified account as the active one; answers its public view.
Answer store_account(const core_state::AppState& state, const mail::AccountConfig& account);
// The monitor's position for the state's account, stored only while `key` still names it.
core::Status save_incoming_cursor(const core_state::AppState& state, std::string_view key, std::uint32_t validity,
                                  std::uint32_t uid);

// The lines of a reply that are the user's own: those before the first quoted-reply line,
// each without its line end.
std::vector<std::string_view> example_lines(std::string_view text);
// The example a reply gives: those lines joined by line feeds, or "Bitte eine kurze eigene
// Antwort auswählen." when nothing of one's own is left or it is too long.
core::Result<std::string> cut_example(std::string_view text);

// The public views of the accounts, in ascending key order, as a JSON array.
Value public_accounts(const std::map<std::string, mail::AccountConfig>& accounts);

}  // namespace core_api
