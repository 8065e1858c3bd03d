#pragma once
// Services the command layer calls whose subsystem is not there yet. Each answers "Diese
// Funktion ist noch nicht verfügbar." (see pending.cpp); callers switch to the real service
// when it arrives and the line goes.
#include <string>

#include "app/commands.hpp"

namespace app::pending {

inline constexpr const char* kNotAvailable = "Diese Funktion ist noch nicht verfügbar.";

// mail_cache::cached: the stored answer, without the network.
Answer mail_cached(const core_state::AppState& state, const core::json::Value& payload);
// mail_cache::request: one online mail operation; the caller holds mail_lock.
Answer mail_online(const core_state::AppState& state, std::string operation, core::json::Value payload);
// preferences::load(state).sentCopy.
core::Result<bool> sent_copy(const core_state::AppState& state);
// customer_mail::Runtime::run_once: one step of the background work.
void background_step(core_state::AppState state);

}  // namespace app::pending
