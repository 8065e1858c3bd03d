#pragma once
// The account operations whose content the account server owns: the page's request goes to
// the server as it is and the server's answer comes back as it is. The core adds the session,
// the base address and its checks, and acts on two answer members: a security answer that
// ended this device's session, and a calendar preference naming a calendar.
#include <functional>
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace cloud {

inline constexpr const char* kSecurityBusy = "Kontoeinstellungen sind beschäftigt.";
inline constexpr const char* kPreferenceBusy = "Kontoabgleich ist beschäftigt.";

using Answer = core::Result<core::json::Value>;

// Stores a calendar-preference answer as this device's default calendar (the calendar's own
// preference store); its sentence refuses, its result is not used.
using CalendarStore = std::function<Answer(const core_state::AppState&, const core::json::Value&)>;

// POST /api/security under the cloud lock; an answer whose `loggedOut` is true removes the
// stored session (that removal's sentence when it fails).
Answer security_action(const core_state::AppState& state, const core::json::Value& payload);
// POST /api/auth/recover to the checked base address, without a session; needs no state.
Answer recover_account(std::string_view base_url, const core::json::Value& payload);
// POST /api/team with the session; no lock.
Answer team_action(const core_state::AppState& state, const core::json::Value& payload);
// POST /api/managed-ai with the session while the AI features are on; no lock.
Answer managed_action(const core_state::AppState& state, const core::json::Value& payload);
// POST /api/command {"command":"calendar_preferences","args":payload} under the cloud lock;
// an answer whose `id` is text goes to `store`, whose refusal is then the answer.
Answer calendar_preferences(const core_state::AppState& state, const core::json::Value& payload,
                            const CalendarStore& store);

}  // namespace cloud
