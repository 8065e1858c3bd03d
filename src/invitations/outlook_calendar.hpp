#pragma once
// Outlook meetings in mail: TNEF streams (winmail.dat) and Outlook item files (.msg, a
// compound file) carry a meeting as MAPI properties. Both are read into one property map, and
// each message's map becomes at most one invitation item; attachments go back to the scan.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "invitations/inspect.hpp"

namespace outlook_calendar {

inline constexpr std::string_view kUnnamedAttachment = "Outlook-Anhang";

// Property types.
inline constexpr std::uint16_t kTypeShort = 0x0002;
inline constexpr std::uint16_t kTypeLong = 0x0003;
inline constexpr std::uint16_t kTypeBoolean = 0x000B;
inline constexpr std::uint16_t kTypeObject = 0x000D;
inline constexpr std::uint16_t kTypeString8 = 0x001E;
inline constexpr std::uint16_t kTypeUnicode = 0x001F;
inline constexpr std::uint16_t kTypeSystime = 0x0040;
inline constexpr std::uint16_t kTypeBinary = 0x0102;

// Values kept are at most this long.
inline constexpr std::size_t kMaxValueBytes = 8'000'000;

struct PropertyValue {
  std::uint16_t type = 0;
  std::string bytes;
};

// "p" + 4 hex digits for ids below 0x8000; "a" / "m" + the name identifier (at least 4 hex
// digits) for named properties of PSETID_Appointment / PSETID_Meeting. Lower-case hex.
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

// True for the keys the meeting builder and the attachment hand-back read.
bool is_kept_key(std::string_view key);

// PSETID_Appointment and PSETID_Meeting as their 16 bytes in file order.
std::string_view appointment_guid();
std::string_view meeting_guid();

// 0x001E decoded with the code page (windows-1252 when it has no encoding), 0x001F as UTF-16LE,
// other types ""; trailing U+0000 removed.
std::string text_property(const PropertyMap& map, std::string_view key, std::uint32_t code_page);
// 0x0002 and 0x000B: the first 2 bytes; 0x0003: the first 4 bytes; 0 otherwise.
std::uint32_t number_property(const PropertyMap& map, std::string_view key);
// A FILETIME (type 0x0040) as a UTC date object, or null before 1970 or when unreadable.
core::json::Value time_property(const PropertyMap& map, std::string_view key, bool all_day);
// A binary of 1 to 4,096 bytes as lower-case hex; "" otherwise.
std::string hex_property(const PropertyMap& map, std::string_view key);

// Decodes 8-bit text of a code page; windows-1252 for a code page without an encoding.
std::string decode_code_page(std::string_view bytes, std::uint32_t code_page);

// A TNEF MAPI property list into `map`; false when it is malformed (what was read before
// stays in the map).
bool parse_mapi_props(std::string_view bytes, PropertyMap& map);

// At most one item of one message's properties, added under `source` with `format` ("TNEF" or
// "MSG"). The fallbacks stand in for an empty PidTagMessageClass and PidTagSubject.
void meeting_from_msg(invitations::ScanState& state, const PropertyMap& map, std::string_view fallback_class,
                      std::string_view fallback_subject, std::uint32_t code_page, std::string_view source,
                      std::string_view format);

// Hands one TNEF attachment's data back to the scan, one level deeper.
void attachment_data(invitations::ScanState& state, const PropertyMap& attachment, std::uint32_t code_page,
                     std::string_view source, unsigned depth);

// The readers of the two containers.
void read_tnef(invitations::ScanState& state, std::string_view bytes, std::string_view source, unsigned depth);
void read_msg(invitations::ScanState& state, std::string_view bytes, std::string_view source, unsigned depth);

// The label of an Outlook attachment: `source`, the separator and the name, or
// "Outlook-Anhang" in place of an empty name.
std::string attachment_label(std::string_view source, std::string_view name);

}  // namespace outlook_calendar
