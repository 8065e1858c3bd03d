#pragma once
// Remote calendars: the check of a source and the vault's list of them, the CalDAV and feed
// client (one confined request per call, the multistatus reader, a whole source read), and
// the operations the page and the invitation actions drive, with the writers that mirror a
// source's events into the calendar file.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/calendar_source.hpp"
#include "state/core_state.hpp"

namespace calendar_remote {

inline constexpr std::size_t kMaxSources = 30;
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxUrlBytes = 4000;
inline constexpr std::size_t kMaxUsernameBytes = 500;
inline constexpr std::size_t kMaxPasswordBytes = 1000;
inline constexpr std::size_t kMaxBodyBytes = 10'000'000;
inline constexpr std::size_t kMaxResources = 10'000;
inline constexpr std::size_t kMaxEvents = 10'000;
inline constexpr std::chrono::milliseconds kTimeout{40'000};

inline constexpr const char* kChangedOnServer =
    "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.";
inline constexpr const char* kOutside = "Kalenderressource liegt außerhalb des verbundenen Kalenders.";
inline constexpr const char* kNotPublic = "Bitte einen öffentlichen HTTPS-Kalenderserver verwenden.";
inline constexpr const char* kBadAnswer = "Ungültige CalDAV-Antwort.";
inline constexpr const char* kBadText = "Ungültige CalDAV-Textdaten.";
inline constexpr const char* kDoctype = "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition.";
inline constexpr const char* kNoVersion = "Die Serverversion fehlt. Bitte zuerst synchronisieren.";

// --- sources ---------------------------------------------------------------------------

// Nothing, or the sentence of the first rule the source breaks.
core::Status validate_source(const Source& source);

// The vault's list changes: lock, copy, change, save, swap. "App-Speicher ist gesperrt." for a
// poisoned vault lock, "Bitte anmelden oder den App-Speicher entsperren." while locked.
core::Status add_source_in_vault(const core_state::AppState& state, const Source& source);
core::Status rename_source_in_vault(const core_state::AppState& state, std::string_view id, std::string_view name);
core::Status remove_source_in_vault(const core_state::AppState& state, std::string_view id);
// A copy of the vault's list, so no network exchange runs under the vault lock: "Kalender ist
// beschäftigt." for a poisoned lock, "Bitte zuerst anmelden oder entsperren." while locked.
core::Result<std::vector<Source>> stored_sources(const core_state::AppState& state);

// --- the client ------------------------------------------------------------------------

struct Resource {
  std::string href;
  std::string etag;
  std::string data;
};

// One request confined to the source's origin and collection path, to public addresses only;
// the body text of a 2xx answer or a sentence.
core::Result<std::string> send(const Source& source, std::string_view method, std::optional<std::string_view> href,
                               std::optional<std::string_view> body, std::optional<std::string_view> precondition);

// The calendar objects of a WebDAV multistatus text, in document order. A root of another name
// and a start tag beyond the markup bounds (256 attributes, 32 KiB) are a bad answer.
core::Result<std::vector<Resource>> read_multistatus(std::string_view text);

// Whether a PROPFIND answer reports a calendar collection: a 200 block of its first response
// whose resourcetype holds CalDAV's calendar. A bad answer as the multistatus reader's.
core::Result<bool> is_calendar_collection(std::string_view text);

// Every event of the source, tagged with the source and its server resource.
core::Result<std::vector<core::json::Value>> fetch_events(const Source& source, std::string_view zone);

// The source's path, the hex SHA-256 of the UID and ".ics".
std::string new_event_href(const Source& source, std::string_view uid);

// The events of a text with what servers add on their own left out (SEQUENCE, LAST-MODIFIED,
// CREATED), property lists in a stable order.
core::Result<core::json::Value> comparable_events(std::string_view zone, std::string_view text);
// Whether the server's copy (a GET result) is the text that was sent; the zone comes from the
// operation's payload.
bool confirmed_by_server(const core::Result<std::string>& fetched, std::string_view sent,
                         const core::json::Value& payload);

// True when the address (IPv4 dotted or IPv6 text) may be connected to.
bool is_public_address(std::string_view address);

// --- invitation targets --------------------------------------------------------------

struct ProbeResult {
  std::optional<bool> writable;  // none: the answer did not settle it
  bool primary = false;
};

// The write privilege and display name of a PROPFIND answer; none when its XML is unreadable,
// its root is no multistatus or a start tag is beyond the markup bounds.
std::optional<ProbeResult> read_probe_answer(std::string_view text);

// One connection's {id, name, kind, username, writable, primary}; never fails (a failed probe
// gives writable null, primary false). Successful CalDAV probes are kept for 300 seconds.
core::json::Value probe_source(const Source& source);

// Every connection of the vault probed in parallel, in the vault's order.
core::Result<core::json::Value> invitation_sources(const core_state::AppState& state);

// --- operations ------------------------------------------------------------------------

// list, connect, sync_all, sync, save, delete, rename, disconnect.
core::Result<core::json::Value> command(const core_state::AppState& state, std::string_view operation,
                                        const core::json::Value& payload);

// Replaces the source's mirrored events in the calendar file.
core::Status replace_source_events(const core_state::AppState& state, std::string_view source_id,
                                   const std::vector<core::json::Value>& events);
// The same, after removing the local event the save moved (refused when it changed meanwhile).
core::Status store_saved_event(const core_state::AppState& state, std::string_view source_id,
                               const std::vector<core::json::Value>& events,
                               const std::optional<core::json::Value>& predecessor);

namespace testing {
// Lets loopback addresses (127.0.0.0/8, ::1) through the address filter: test executables and
// the headless host's test flag only.
void allow_loopback(bool allow);
// Replaces the 40 s time-out of every request.
void set_timeout(std::chrono::milliseconds timeout);
// Replaces the system resolver: host, port -> addresses (or a failure).
using Resolver = std::function<core::Result<std::vector<std::string>>(const std::string&, std::uint16_t)>;
void set_resolver(Resolver resolver);
// Empties the probe cache, and tells its size.
void clear_probe_cache();
std::size_t probe_cache_size();
}  // namespace testing

}  // namespace calendar_remote
