#pragma once
// Platform services the page asks for: background delivery and its badge, the battery and
// notification settings, QR scanning and opening a web link in the system browser. On this
// desktop only the link works; the rest tell the page what is not available.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace background_plugin {

inline constexpr const char* kBadAccount = "Ungültiges Postfach für die Benachrichtigung.";
inline constexpr const char* kBadUrl = "Ungültige Webadresse.";
inline constexpr const char* kNotAllowed = "Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.";
inline constexpr const char* kNotStarted = "Browser konnte nicht geöffnet werden.";
inline constexpr const char* kQrScan = "Bitte den QR-Code als Bilddatei auswählen.";

inline constexpr std::size_t kMaxAccountIdBytes = 200;
inline constexpr std::size_t kMaxUrlBytes = 4000;

// {"supported":false} while background delivery is on, else {"enabled":false}; no badge is
// set anywhere. `account_id` is only checked for its length.
core::Result<core::json::Value> badge(const core_state::AppState& state, std::string_view account_id);
// {"enabled": the stored backgroundEnabled}; nothing is configured.
core::Result<core::json::Value> configure(const core_state::AppState& state);
core::json::Value battery_settings();       // {"supported":false}
core::json::Value notification_settings();  // {"supported":false}
core::json::Value status();                 // {"android":false,"supported":false}
core::Result<core::json::Value> qr_scan();  // always kQrScan

// Starts the opener with exactly `url` as its one argument once the text is an HTTPS link
// without credentials that the URL parser reads unchanged; answers {"opened":true} when the
// program was started (not that a browser showed the page). The child is reaped, never
// waited for.
core::Result<core::json::Value> open_external(std::string_view url);

// The program that shows a link: QV_OPENER unless a test replaced it.
std::filesystem::path opener();

namespace testing {
// Replaces the opener for the rest of the process (the headless host's --opener).
void set_opener(std::filesystem::path program);
}  // namespace testing

}  // namespace background_plugin
