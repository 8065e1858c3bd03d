#pragma once
// The synchronised profile: the snapshot of the portable vault members and the local calendar,
// its revision (a digest the account server computes the same way, byte for byte), the checks
// an incoming snapshot must pass, and writing one back while the device-local data stay.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/cloud_config.hpp"
#include "state/core_state.hpp"
#include "vault/record.hpp"

namespace profile {

inline constexpr const char* kUnreadable = "Profil konnte nicht gelesen werden.";
inline constexpr const char* kLocked = "Bitte den App-Speicher entsperren.";
inline constexpr const char* kUnknownVersion = "Unbekannte Profilversion.";
inline constexpr const char* kInvalid = "Ungültiges Profil.";
inline constexpr const char* kBadExamples = "Ungültige KI-Schreibbeispiele im Profil.";
inline constexpr const char* kTooManyConnections = "Zu viele Kalenderverbindungen.";
inline constexpr const char* kTooManyMailboxes = "Zu viele Postfächer im Profil.";
inline constexpr const char* kBadMailboxKey = "Ungültige Postfachkennung.";
inline constexpr const char* kTooLarge = "Das Profil ist zu groß.";
inline constexpr const char* kKnowledgeBusy = "Analyse ist beschäftigt.";
inline constexpr const char* kCalendarBusy = "Kalender ist beschäftigt.";
inline constexpr const char* kBadLocalCalendar = "Ungültiger lokaler Kalender.";
inline constexpr const char* kChangedMeanwhile =
    "Lokale Daten wurden während der Synchronisierung geändert. Es wurde nichts überschrieben.";
inline constexpr const char* kPartlySaved =
    "Die Profilsynchronisierung wurde teilweise gespeichert. Bitte den lokalen Speicher prüfen.";

inline constexpr std::size_t kMaxExamples = 10;
inline constexpr std::size_t kMaxExampleBytes = 15'000;
inline constexpr std::size_t kMaxConnections = 30;
inline constexpr std::size_t kMaxMailboxes = 50;
inline constexpr std::size_t kMaxVaultBytes = 20'000'000;

// The snapshot of a record and a calendar value (taken over unchanged, unchecked): the vault
// record's JSON form without its seven device-local members, version 1. kUnreadable when the
// record's text is not JSON (a text that is not UTF-8).
core::Result<cloud::Snapshot> to_json(const vault::Data& data, core::json::Value calendar);

// The snapshot of the local data now: the calendar through the calendar file's own load (its
// sentences), then the held record under the vault lock. The two locks are never held together.
core::Result<cloud::Snapshot> local_snapshot(const core_state::AppState& state);

// The compact canonical JSON of a value: no white space, object members in ascending byte
// order, the string escapes and number layout the revision is defined over. Every value that
// reaches it has passed a reader's nesting limit.
core::SecureBuffer canonical_json(const core::json::Value& value);
core::SecureBuffer canonical_json(const nlohmann::json& value);
// The revision: lower-case hex SHA-256 of {"version":…,"credentials":…,"calendar":…} in this
// member order, the two values in canonical JSON.
std::string digest(const cloud::Snapshot& snapshot);

// Checks an incoming snapshot; answers its record with the legacy account folded into
// `accounts`, or the first failing check's sentence.
core::Result<vault::Data> validate_snapshot(const cloud::Snapshot& snapshot);

// What this device keeps of a snapshot: the snapshot of the record validate_snapshot gives,
// with the snapshot's own calendar. Device-local and unknown members, and keys the typed
// records do not hold, are gone, and the sets are in byte order; so after applying D the local
// data have the revision digest(normalise(D)). Validation's sentences.
core::Result<cloud::Snapshot> normalise(const cloud::Snapshot& snapshot);

// Writes an incoming snapshot into the vault and calendar.json, provided the local data still
// have `expected_revision`. Holds the knowledge lock, the file lock and the vault lock, in this
// order, to the end. Device-local members keep their local values; a snapshot without
// "ui_preferences" keeps the local ones; the two sets become the union of both sides; the
// customer-mail cursors stay only while the knowledge settings stay equivalent. When the
// calendar cannot be written, credentials.json is saved back to the held record.
core::Status apply_snapshot(const core_state::AppState& state, const cloud::Snapshot& snapshot,
                            std::string_view expected_revision);

}  // namespace profile
