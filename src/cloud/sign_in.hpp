#pragma once
// Signing this device in to the cloud account (with the first profile exchange, and the vault
// made on a device that has none), keeping the sign-in alive, and signing out.
#include <string_view>

#include "cloud/account_actions.hpp"
#include "records/cloud_config.hpp"
#include "state/core_state.hpp"

namespace cloud {

inline constexpr const char* kSyncBusy = "Synchronisierung ist beschäftigt.";
inline constexpr const char* kUnlockBeforeSignIn =
    "Bitte zuerst den lokalen App-Speicher entsperren, bevor ein Quiravelle-Konto verbunden wird.";
inline constexpr const char* kNotConfirmed = "Die Anmeldung wurde nicht bestätigt.";
inline constexpr const char* kNoSession = "Der Server hat keine Sitzung erstellt.";
inline constexpr const char* kBadServerProfile = "Ungültiges Serverprofil.";
inline constexpr const char* kNoRevision = "Profilversion fehlt.";
inline constexpr const char* kChangedDuringSignIn =
    "Lokale Daten wurden während der Anmeldung geändert. Bitte erneut anmelden; die lokalen Daten bleiben erhalten.";

// Sent as the sign-in's `device`.
inline constexpr const char* kDeviceName = "Desktop-App";

// Logs in (or registers) with the texts as typed, joins this device's profile with the
// account's and stores the session: {account, changed: true, connected: true}.
Answer login_with_otp(const core_state::AppState& state, std::string_view base_url, std::string_view email,
                      std::string_view password, bool register_account, std::string_view otp);
// {connected}: whether the server still knows the stored session; nothing is sent and the
// answer is false while no session can be read. Never changes the stored session.
Answer touch(const core_state::AppState& state);
// Ends the session at the server, then removes it here: {loggedOut: true}. A failed exchange
// keeps the session stored.
Answer logout(const core_state::AppState& state);

// Whether a server profile is the one of a new account (nothing in it to join).
bool is_empty_profile(const Snapshot& snapshot);

}  // namespace cloud
