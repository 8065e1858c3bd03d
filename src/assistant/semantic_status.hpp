#pragma once
// The index status view: whether semantic search can work for the current account, how much
// of its mail is indexed, waits or failed, and the background indexing's last error.
#include "core/json.hpp"
#include "core/result.hpp"
#include "state/core_state.hpp"

namespace semantic_service {

// {dimensions, enabled, error, failed, indexed, model, pending} for the account the state is
// scoped to, or {enabled: false, indexed: 0, pending: 0} without AI features or knowledge
// settings. Never waits for a running indexing step; changes nothing.
core::Result<core::json::Value> status(const core_state::AppState& state);

}  // namespace semantic_service
