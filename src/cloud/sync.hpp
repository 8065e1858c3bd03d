#pragma once
// Bringing this device's profile and the account server's into step, in one of four
// directions, and the two profile exchanges the sign-in shares.
#include <string>
#include <string_view>

#include "cloud/account_actions.hpp"
#include "records/cloud_config.hpp"
#include "state/core_state.hpp"

namespace cloud {

inline constexpr const char* kBadDirection = "Ungültige Synchronisierung.";
inline constexpr const char* kChangedDuringSync =
    "Lokale Daten wurden während der Synchronisierung geändert. Bitte erneut synchronisieren.";

// "auto", "connections", "upload" or "download": {changed, uploaded} and, for the merges,
// `supplemented`. The session is saved only when the whole run worked.
Answer sync(const core_state::AppState& state, std::string_view direction);

// PUT /api/profile {expectedRevision, snapshot}: the new server revision, or the exchange's
// sentence, or kNoRevision.
core::Result<std::string> upload_profile(std::string_view base_url, std::string_view cookie,
                                         std::string_view expected_revision, const Snapshot& snapshot);

}  // namespace cloud
