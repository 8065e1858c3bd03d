#pragma once
// The per-device mail view: where each device last was in the mail list, kept sealed in the
// shared cache file mail-cache/view-state.cache, one entry per device.
#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace core_api {

// The router's mail_view operation, given its whole payload {deviceId, view?}. With `view`
// (any value) it stores the normalised view and answers it; without, it answers the device's
// stored view or null. Holds store_lock for the file work.
core::Result<core::json::Value> mail_view(const core_state::AppState& state, const core::json::Value& payload);

}  // namespace core_api
