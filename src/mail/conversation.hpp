#pragma once
// The conversation scan: the other messages that share a message id with one message, gathered
// read-only across the account's folders by header searches, within fixed budgets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/imap.hpp"
#include "mail/message.hpp"

namespace mail::conversation {

// The budgets of one scan. Each one reached sets `partial`.
struct Limits {
  std::chrono::milliseconds time{15'000};  // since the start; tested before each folder and search
  std::size_t folders = 40;                // in the plan, the given folder included
  std::size_t keys = 128;                  // conversation keys
  std::size_t keys_per_search = 8;         // three criteria each
  std::size_t searches = 128;
  std::size_t uids_per_search = 101;  // the highest are kept
  std::size_t messages = 100;
  // The monotonic clock; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// {messages, partial}: the conversation's other messages as preview records with an empty
// body, oldest first. Fails only on the given folder and the start message:
//   "Der Mailordner konnte nicht geöffnet werden."   "Der Mailordner hat keine gültige Kennung."
//   the sentences of mail::ensure_folder_unchanged    "Die Mailordner konnten nicht durchsucht werden."
//   "Der Verlauf konnte nicht geladen werden."        "Die Nachricht ist nicht mehr vorhanden."
//   "Diese Nachricht konnte nicht gelesen werden."
core::Result<core::json::Value> scan(ImapSession& session, std::string_view folder, std::string_view id);
core::Result<core::json::Value> scan(ImapSession& session, std::string_view folder, std::string_view id,
                                     const Limits& limits);

// Header records of `uids` in the folder the session has just opened, in the order of the
// server's answers; nothing is sent for no UIDs. "Der Verlauf konnte nicht geladen werden."
// when the fetch fails, the record builder's sentence when one header cannot be read.
core::Result<std::vector<core::json::Value>> fetch_headers(ImapSession& session, std::string_view folder,
                                                           std::uint32_t validity,
                                                           std::span<const std::uint32_t> uids);

// The normalised ids of the record's messageId, inReplyTo and references texts, in byte order
// without duplicates.
std::vector<std::string> thread_keys(const core::json::Value& record);

// "UNDELETED (...)": Message-ID, References and In-Reply-To criteria per key, OR-joined from
// the right. Keys are inserted unchanged (thread keys are visible ASCII without quotes).
std::string search_query(std::span<const std::string> keys);

// One folder of the plan: 0 the given folder, 1 sent, 2 inbox, 3 archive, 4 any other.
struct PlannedFolder {
  int rank = 4;
  std::string name;
  friend bool operator==(const PlannedFolder&, const PlannedFolder&) = default;
};

// The given folder first, then the listed ones by rank and name bytes; \Noselect, junk, drafts
// and trash left out. Not cut to the folder limit.
std::vector<PlannedFolder> folder_plan(std::string_view given, std::span<const net::imap::ListEntry> listed);

// Stable, by `date` as an RFC 3339 instant; records without a readable date first.
void sort_by_date(std::vector<core::json::Value>& records);

}  // namespace mail::conversation
