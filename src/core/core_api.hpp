#pragma once
// The core's named operations: the router behind app_request and the quick commands, its
// payload readers, and the vault changes for the assistant switches, writing examples,
// accounts and the new-mail position.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/account.hpp"

namespace core_api {

using core::json::Value;
using Answer = core::Result<Value>;

inline constexpr const char* kNotInWebApp = "Diese Aktion ist in der WebApp nicht verfügbar.";
inline constexpr const char* kAiOff = "KI-Funktionen sind ausgeschaltet.";
inline constexpr std::size_t kMaxExamples = 10;
inline constexpr std::size_t kMaxExampleBytes = 15'000;

// Runs the operation `name` on `payload`. A payload object whose `accountId` is a JSON string
// narrows the state to that account first; a failed narrowing is the answer whatever the name.
// Unknown names answer kNotInWebApp. Runs on whatever thread the caller is on.
Answer command(const core_state::AppState& state, std::string_view name, Value payload);

// Payload readers. A payload that is not an object reads every member as null. Every failure
// is "Ungültiges Feld: <key>".
core::Result<std::string> string_arg(const Value& payload, std::string_view key);
// An array of strings; null or absent fails.
core::Result<std::vector<std::string>> string_list_arg(const Value& payload, std::string_view key);
// true or false only.
core::Result<bool> bool_arg(const Value& payload, std::string_view key = "enabled");
// `config` read as an account record.
core::Result<mail::AccountConfig> account_config_arg(const Value& payload);

// {enabled, managed, managedExamples, norvash, openai}; while locked only enabled, norvash and
// openai, all false.
Answer ai_status(const core_state::AppState& state);
// Passes while the AI functions are on; kAiOff otherwise, and while the vault is locked.
core::Status require_ai(const core_state::AppState& state);

// The vault changes. Each one takes the vault lock, changes a copy, saves it and keeps the
// copy only when the save succeeded; a locked vault answers "Bitte anmelden oder den
// App-Speicher entsperren." before anything is read from the payload.
core::Status set_ai_enabled(const core_state::AppState& state, const Value& payload);
// Payload {enabled, examples?}: switches managed AI and replaces its examples when given.
core::Status update_writing_examples(const core_state::AppState& state, const Value& payload);
// `config` is the submitted assistant settings record.
core::Status store_ai_config(const core_state::AppState& state, const Value& config);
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
