#pragma once
// Recipient suggestions while the user types: addresses and display names from the headers of
// the mail on the server, found by server searches and ranked, within fixed budgets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/imap.hpp"

namespace mail::contacts {

// One suggested correspondent, gathered over the messages of one search.
struct Contact {
  std::string name;     // best display name seen; may be empty
  std::string address;  // as written where it was first accepted
  std::uint64_t count = 0;  // messages that named it
  std::int64_t last = 0;    // latest of their dates, Unix seconds; 0 when none could be read
};

struct SearchableFolder {
  std::string name;  // as listed
  int order = 3;     // 0 inbox, 1 sent, 2 archive, 3 other
  bool sent = false;
  friend bool operator==(const SearchableFolder&, const SearchableFolder&) = default;
};

// The budgets of one search.
struct Limits {
  std::chrono::milliseconds time{10'000};  // from the start of the folder scan
  std::size_t folders = 20;
  std::size_t total = 1000;        // UIDs fetched in all
  std::size_t per_folder = 200;    // when the server search worked
  std::size_t fallback = 500;      // on the unfiltered scan after a refused CHARSET
  std::size_t batch = 50;          // UIDs per fetch
  std::size_t header_bytes = 16'384;
  std::size_t answered = 8;
  // The monotonic clock; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

inline constexpr std::size_t kMaxAddressBytes = 320;
inline constexpr std::size_t kMaxNameBytes = 1024;

// Nothing when the query holds 2 to 100 characters after trimming White_Space and no control
// character at all; else "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.".
core::Status validate_query(std::string_view query);

// The query trimmed of White_Space and lower-cased; what every match and rank uses.
std::string search_text(std::string_view query);

// {contacts: [{address, name}], partial, available, scanned}, or
//   the query check's sentence, "Die bisherigen Mails konnten nicht durchsucht werden." (LIST),
//   "Die Kontaktsuche ist derzeit nicht verfügbar." (no searchable folder could be processed).
// Read-only commands only; the session stays open.
core::Result<core::json::Value> search(ImapSession& session, std::string_view own_email, std::string_view query);
core::Result<core::json::Value> search(ImapSession& session, std::string_view own_email, std::string_view query,
                                       const Limits& limits);

// The IMAP quoted string: backslash and double quote escaped, nothing else changed.
std::string imap_quote(std::string_view text);

// The folder's record when it is scanned: not \Noselect, no junk, drafts or trash in its role
// or in any level of its name.
std::optional<SearchableFolder> searchable_folder(const net::imap::ListEntry& entry);

// The search criteria of a folder; `quoted_text` and `quoted_own` are imap_quote'd.
std::string criteria(bool sent_folder, std::string_view quoted_text, std::string_view quoted_own);

// (miss, count, last, lower-cased address): miss is false when the address or a word of the
// name starts with the search text.
struct RankKey {
  bool miss = true;
  std::uint64_t count = 0;
  std::int64_t last = 0;
  std::string address;
  friend bool operator==(const RankKey&, const RankKey&) = default;
};
RankKey rank_key(const Contact& contact, std::string_view search_text);
// Hits first, then more messages, then later, then address bytes ascending.
bool rank_less(const RankKey& a, const RankKey& b);

}  // namespace mail::contacts
