#pragma once
// The knowledge assistant's command bodies, typed: the command layer reads the arguments and
// runs these on the blocking worker pool.
#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/norvash_config.hpp"

namespace norvash_commands {

// Stores the settings (norvash_service::configure); answers null or its sentence.
core::Result<core::json::Value> nv_configure(const core_state::AppState& state, norvash::Config config,
                                             const core::Secret& master_password);

}  // namespace norvash_commands
