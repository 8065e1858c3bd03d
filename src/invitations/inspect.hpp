#pragma once
// Looking through one MIME part of a mail, and everything inside it, for meeting invitations:
// calendar text, Outlook item files, TNEF streams and attached mails. The scan never fails:
// a problem becomes an entry of `issues`, and the message is shown with what was found.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

typedef struct _GMimeObject GMimeObject;

namespace invitations {

inline constexpr std::string_view kMailContentSource = "Mailinhalt";
inline constexpr std::string_view kLabelSeparator = " \u203A ";

// Limits of one message's scan.
inline constexpr std::size_t kMaxItems = 100;
inline constexpr std::size_t kMaxIssues = 20;
inline constexpr unsigned kMaxDepth = 8;
inline constexpr std::uint64_t kMaxContents = 256;
inline constexpr std::uint64_t kMaxBytesSeen = 32'000'000;
inline constexpr std::uint64_t kMaxContentBytes = 8'000'000;
inline constexpr std::uint64_t kMaxEncodedBytes = 16'000'000;
inline constexpr std::uint64_t kMaxCalendarBytes = 2'000'000;

inline constexpr const char* kLimitMessage =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum Speichern verfügbar.";
inline constexpr const char* kEncodedTooLarge = "Der Anhang ist für die automatische Terminprüfung zu groß.";
inline constexpr const char* kDecodeFailed = "Der Mailteil konnte nicht dekodiert werden.";
inline constexpr const char* kAttachedMailUnreadable = "Die angehängte Mail konnte nicht gelesen werden.";
inline constexpr const char* kCalendarTooLarge =
    "Die Kalenderdatei ist größer als 2 MB und wird nicht automatisch ausgewertet.";
inline constexpr const char* kTooManyItems =
    "Weitere Termine vorhanden: Die Vorschau zeigt höchstens 100 Termine pro Mail.";

// What has been found so far in one message, and how much content was looked at.
struct ScanState {
  std::vector<core::json::Value> items;   // InvitationItem objects, in the order found
  std::vector<core::json::Value> issues;  // {format, message, source}
  std::uint64_t contents_seen = 0;
  std::uint64_t bytes_seen = 0;  // saturating
};

// Looks at `part` and what it contains; never fails: a problem is noted in `issues`.
void inspect_calendar_part(ScanState& state, GMimeObject* part, std::string_view source, unsigned depth);

// One decoded content of any kind (a MIME part's body, an Outlook or TNEF attachment).
// `content_type` is compared as given (the MIME scan passes it lower-cased).
void read_calendar_bytes(ScanState& state, std::string_view bytes, std::string_view file_name,
                         std::string_view content_type, std::optional<std::string_view> charset,
                         std::optional<std::string_view> method, std::string_view source, unsigned depth);

// Adds one item under `source` and `format`, unless an equal one (source and format aside) is
// there already or the list is full (then the item-limit issue).
void collect_events(ScanState& state, core::json::Value item, std::string_view source, std::string_view format);

// Adds one issue {source, format, message}, unless it is there already or 20 are.
void push_warning(ScanState& state, std::string_view source, std::string_view format, std::string_view message);

bool is_calendar_type(std::string_view content_type, std::string_view file_name);
bool is_tnef_type(std::string_view content_type, std::string_view file_name);
bool is_outlook_msg_type(std::string_view content_type, std::string_view file_name);

// Text of a content: a byte-order mark decides first (and is dropped), else the charset's
// WHATWG label, else UTF-8. Malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset);

// A file name without C0 and C1 controls and the bidirectional embedding, override and isolate
// characters (U+202A-U+202E, U+2066-U+2069), so that no name on a card can pose as another.
std::string clean_file_name(std::string_view file_name);

// The label of something named `file_name` inside `source`: the file name without control and
// bidirectional formatting characters, after the separator; `source` alone for no name.
std::string child_label(std::string_view source, std::string_view file_name);

namespace testing {
// Replaces the transfer decoding of MIME parts (GMime's decoders never fail); null restores it.
using PartDecoder = std::optional<std::string> (*)(GMimeObject* part);
void set_part_decoder(PartDecoder decoder);
// Switches the whole scan off (benchmarks compare the message record with and without it).
void set_scan_enabled(bool enabled);
}  // namespace testing

}  // namespace invitations
