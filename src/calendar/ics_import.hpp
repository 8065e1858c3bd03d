#pragma once
// iCalendar text into calendar events: the VEVENTs (and their VALARMs) of every VCALENDAR,
// in local times of IANA zones. A pure function of the text and a default zone.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "invitations/content_lines.hpp"

namespace calendar_engine {

inline constexpr std::size_t kMaxIcsBytes = 10'000'000;
inline constexpr std::size_t kMaxImportedEvents = 10'000;
inline constexpr std::int64_t kMaxIcsDurationSeconds = 63'244'800;  // 732 days

inline constexpr const char* kIcsTooLarge = "Kalenderdatei überschreitet 10 MB.";
inline constexpr const char* kIcsBroken = "Die Kalenderdatei ist beschädigt.";
inline constexpr const char* kIcsNoUid = "Ein Kalendertermin hat keine UID.";
inline constexpr const char* kIcsNoStart = "Ein Termin hat keinen Beginn.";
inline constexpr const char* kIcsTimeMissing = "Kalenderzeit fehlt.";
inline constexpr const char* kIcsTimeUnreadable = "Kalenderzeit ist nicht lesbar.";
inline constexpr const char* kIcsUnknownEndZone = "Unbekannte Endzeitzone.";
inline constexpr const char* kIcsUnknownStartZone = "Unbekannte Zeitzone.";
inline constexpr const char* kIcsBadDuration = "Ungültige Kalenderdauer.";
inline constexpr const char* kIcsDurationTooLarge = "Kalenderdauer zu groß.";
inline constexpr const char* kIcsUnknownExceptionZone = "Unbekannte Ausnahmezeitzone.";
inline constexpr const char* kIcsTooManyEvents = "Zu viele Kalendertermine.";
inline constexpr const char* kIcsNoEvents = "Die Datei enthält keine Termine.";

// The JSON array of events, or the first failure's sentence (nothing partial).
core::Result<core::json::Value> parse_ics(std::string_view text, std::string_view zone);

// A DTSTART, DTEND, RECURRENCE-ID, EXDATE or RDATE value read in its zone.
struct IcsDate {
  std::string local;  // "%Y-%m-%dT%H:%M"
  std::string zone;
  bool all_day = false;
};
core::Result<IcsDate> ics_date(const invitations::Property& property, std::string_view default_zone);

// A DURATION or TRIGGER value without its sign, in whole seconds.
core::Result<std::int64_t> parse_duration(std::string_view text);

// "\n" and "\N" to a line feed, any other escaped character to itself.
std::string unescape_text(std::string_view text);

// One element of `icalProperties`: {name, params, value}.
nlohmann::json property_json(const invitations::Property& property);

const invitations::Property* find_recurrence_id(const std::vector<invitations::Property>& properties);

}  // namespace calendar_engine
