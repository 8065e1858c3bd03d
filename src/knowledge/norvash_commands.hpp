#pragma once
// The knowledge assistant's command bodies, typed: the command layer reads the arguments and
// runs these on the blocking worker pool.
#include <optional>
#include <string>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_config.hpp"

namespace norvash_commands {

// Stores the settings (norvash_service::configure); answers null or its sentence.
core::Result<core::json::Value> nv_configure(const core_state::AppState& state, norvash::Config config,
                                             const core::Secret& master_password);

// Narrows the state to `account_id` when one is given (its sentence ends the call), then starts
// the analysis (norvash_service::start) and answers what that answers.
core::Result<core::json::Value> nv_start(const core_state::AppState& state, const std::optional<std::string>& account_id,
                                         norvash::MailInput message);

}  // namespace norvash_commands
