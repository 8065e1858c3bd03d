#pragma once
// The default target calendar: "calendar-preferences.json", one member `id` naming "local" or a
// connected CalDAV calendar.
#include "core/json.hpp"
#include "core/result.hpp"
#include "state/core_state.hpp"

namespace calendar_preferences {

inline constexpr const char* kFile = "calendar-preferences.json";

// An object with `id` sets the default (answers {id}); anything else reads it (the stored
// value as parsed, {"id":null} while neither the file nor its backup exists).
core::Result<core::json::Value> store(const core_state::AppState& state, const core::json::Value& payload);

}  // namespace calendar_preferences
