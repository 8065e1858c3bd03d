#pragma once
// The core's named operations: the router behind app_request and the quick commands, its
// payload readers, and the stored assistant settings. The vault changes the subsystems share
// are in state/vault_changes.hpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "state/core_state.hpp"
#include "state/payload.hpp"
#include "state/vault_changes.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "records/ai_config.hpp"

namespace core_api {

using core::json::Value;
using Answer = core::Result<Value>;

inline constexpr const char* kNotInWebApp = "Diese Aktion ist in der WebApp nicht verfügbar.";

// Runs the operation `name` on `payload`. A payload object whose `accountId` is a JSON string
// narrows the state to that account first; a failed narrowing is the answer whatever the name.
// Unknown names answer kNotInWebApp. Runs on whatever thread the caller is on.
Answer command(const core_state::AppState& state, std::string_view name, Value payload);

// Prepares the submitted assistant settings against the stored ones and saves them; needs an
// unlocked vault.
core::Status store_ai_config(const core_state::AppState& state, const ai::AiConfig& config);

}  // namespace core_api
