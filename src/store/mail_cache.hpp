#pragma once
// The page's mail requests: the online road under the caller's mail-access lock, and the
// offline road that answers from the account's store alone.
#include <string>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace mail_cache {

// One online mail operation for the state's account; the caller holds mail_lock. The answer
// never carries the list's internal `_sync` member.
core::Result<core::json::Value> request(const core_state::AppState& state, std::string operation,
                                        core::json::Value payload);

// The stored answer for the payload's `kind` ("folders", "list", "get", "attachment"), JSON null
// when nothing usable is stored, or "Ungültiger Mailablage-Zugriff." for another kind. No network
// and no mail_lock.
core::Result<core::json::Value> cached(const core_state::AppState& state, const core::json::Value& payload);

}  // namespace mail_cache
