#pragma once
// The system's one iCalendar writer: an event and its changed occurrences as one VCALENDAR,
// for a CalDAV PUT or an iTIP reply. Text only; DTSTAMP comes from core::now_ms.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/zone.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace calendar_engine {

inline constexpr std::size_t kMaxUidBytes = 1000;

inline constexpr const char* kUidMissing = "Termin-ID fehlt.";
inline constexpr const char* kBadUid = "Ungültige Termin-ID.";
inline constexpr const char* kTimeMissing = "Terminzeit fehlt.";
inline constexpr const char* kBadProperty = "Ungültige Kalendereigenschaft.";
inline constexpr const char* kBadParameter = "Ungültiger Kalenderparameter.";
inline constexpr const char* kBadOrganizer = "Ungültige Organisatoradresse.";
inline constexpr const char* kBadAttendee = "Ungültige Teilnehmeradresse.";
inline constexpr const char* kBadReply = "Ungültige Antwort.";

// The replying attendee of an iTIP reply.
struct Reply {
  std::string address;
  std::string status;  // ACCEPTED, DECLINED or TENTATIVE
};

// The complete text, CRLF line ends, folded at 73 bytes.
core::Result<std::string> series_to_ics(const core::json::Value& event, std::optional<std::string_view> method = {},
                                        const std::optional<Reply>& reply = {});
core::Result<std::string> series_to_ics(const nlohmann::json& event, std::optional<std::string_view> method = {},
                                        const std::optional<Reply>& reply = {});

// Appends one VEVENT's logical lines; on failure `lines` is to be dropped.
core::Status to_ics(std::vector<std::string>& lines, const nlohmann::json& event, const std::optional<Reply>& reply);

// Backslash, CR (dropped), LF, ";" and "," escaped, in that order.
std::string escape_text(std::string_view text);

// "NAME;VALUE=DATE:%Y%m%d" for an all-day event, else "NAME;TZID=<zone>:%Y%m%dT%H%M%S".
core::Result<std::string> ics_date_value(const Zone& zone, const nlohmann::json& event, std::string_view name,
                                         std::string_view value);

// The strings of a parameter's value list.
core::Result<std::vector<std::string>> string_list_param(const nlohmann::json& values);

}  // namespace calendar_engine
