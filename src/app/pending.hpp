#pragma once
// Services the command layer calls whose subsystem is not there yet. Each answers "Diese
// Funktion ist noch nicht verfügbar." (see pending.cpp); callers switch to the real service
// when it arrives and the line goes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"

namespace app::pending {

inline constexpr const char* kNotAvailable = "Diese Funktion ist noch nicht verfügbar.";

// The background step's parts around the new-mail monitors (app::background_step runs them):
// customer_mail::Runtime::run_once's own work before them (registering mailboxes, handing
// customer mail on) and the semantic index's indexing step after them. Both do nothing yet.
void customer_mail_step(const core_state::AppState& state);
void semantic_index_step(const core_state::AppState& state);

// The router's and the quick commands' services. Records of subsystems not built yet travel
// as JSON values; their readers (the `*_arg` entries) read the payload member `config` or
// `message` and answer "Ungültiges Feld: <key>" once they are real.

// Calendar: calendar_remote::command, calendar_preferences::store.
Answer calendar_remote_command(const core_state::AppState& state, const std::string& operation,
                               core::json::Value payload);
Answer calendar_preferences_store(const core_state::AppState& state, const core::json::Value& payload);

// Invitations: invitation_actions::command.
Answer invitation_command(const core_state::AppState& state, core::json::Value payload);

// Knowledge service: norvash_service::status, action, summaries, scoped_summaries.
Answer norvash_status(const core_state::AppState& state, const std::optional<std::string>& message_id);
Answer norvash_action(const std::string& job_key, const std::string& operation, core::json::Value payload,
                      const core_state::AppState& state);
Answer norvash_summaries(const std::string& folder, const std::vector<std::string>& ids,
                         const core_state::AppState& state);
Answer norvash_scoped_summaries(const std::optional<std::string>& account_id, const std::string& folder,
                                const std::vector<std::string>& ids, const core_state::AppState& state);

// Semantic search: core_api::semantic_command.
Answer semantic_command(const core_state::AppState& state, const std::string& operation, core::json::Value payload);

// The page's interim control, which answers the same sentence on the page itself until its
// service arrives: a list row's swipe bound to "summary" (runSwipe in dist/app.js; it is to
// open the swipe summary). The stored swipe choice "summary" stays as it is.

}  // namespace app::pending
