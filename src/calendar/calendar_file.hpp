#pragma once
// The local calendar file "calendar.json": loading it, saving the page's events (keeping the
// remote mirrors the file holds), the check of a whole events array that precedes every write,
// and the merge that stores imported events.
#include <cstddef>
#include <string_view>

#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace core_api {

inline constexpr const char* kCalendarFile = "calendar.json";
inline constexpr const char* kCalendarBusy = "Kalender ist beschäftigt.";
inline constexpr const char* kCalendarUnreadable = "Kalender konnte nicht gelesen werden.";
inline constexpr const char* kInvalidCalendar = "Ungültiger Kalender.";
inline constexpr const char* kCalendarTooLarge = "Kalender ist zu groß.";
inline constexpr const char* kInvalidTitle = "Ungültiger Termintitel.";
inline constexpr const char* kInvalidStoredTime = "Ungültige Terminzeit.";
inline constexpr const char* kCalendarSaveFailed = "Speichern fehlgeschlagen.";
inline constexpr const char* kCalendarMergeFailed = "Kalender konnte nicht gespeichert werden.";

inline constexpr std::size_t kMaxCalendarEvents = 10'000;
inline constexpr std::size_t kMaxCalendarBytes = 10'000'000;
inline constexpr std::size_t kMaxTitleBytes = 1000;

// The parsed file as it is (not checked to be an array), [] while neither the file nor its
// backup exists; the backup when the file cannot be read. Takes the file lock.
core::Result<core::json::Value> load_calendar(const core_state::AppState& state);

// Writes the page's local events (those without a non-empty string `sourceId`) in page order,
// then the remote events the file holds now in file order; the page's copies of remote events
// are dropped, so a sync that ran since the page loaded is kept. Answers null. Refused, and
// nothing written, while the stored file is no calendar (see read_stored_held).
core::Result<core::json::Value> save_calendar(const core_state::AppState& state, const core::json::Value& events);

// The check of a whole events array before any write of the file.
core::Status validate_event(const core::json::Value& events);

// Merges imported events into the file by `id` (a stored event with a higher `sequence` stays)
// and answers every event of the calendar afterwards. The imported events are moved into it.
core::Result<core::json::Value> save_calendar_file(const core_state::AppState& state, core::json::Value imported);

// For writers that hold the file lock themselves. What a write builds on ([] while neither the
// file nor its backup exists): calendar.json itself, while it exists, must be a readable file
// holding a JSON array, else kCalendarUnreadable, since the write would move it over the
// backup; while it is missing, the backup as the load reads it, whatever its shape.
// `unparsable` is the sentence for text that is no JSON. Every writer of the file reads it
// through here.
core::Result<core::json::Value> read_stored_held(const core_state::AppState& state,
                                                 std::string_view unparsable = kCalendarUnreadable);
// The same, kCalendarUnreadable unless it is an array; and the check and durable write of a
// whole array (kCalendarMergeFailed when it cannot be written as text).
core::Result<core::json::Value> read_events_held(const core_state::AppState& state);
core::Status write_events_held(const core_state::AppState& state, const core::json::Value& events);

}  // namespace core_api
