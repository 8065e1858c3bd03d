#pragma once
// The folder list: every selectable folder with its role, its unread count and, on the inbox,
// the badge count of unread mail (all of it, or that of the last few days).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/imap.hpp"

namespace mail {

// "inbox", "sent", "drafts", "trash", "archive", "junk" or "folder", from the folder's name
// and its lower-cased attribute text; the one place where roles are decided.
std::string folder_role(std::string_view name, std::string_view attributes);

// The attribute list as one lower-cased text, the form folder_role reads.
std::string attribute_text(const std::vector<std::string>& attributes);

// The role as the folder list shows it: a name sent in modified UTF-7 is also tried decoded.
std::string listed_role(std::string_view name, std::string_view attributes);

// UIDs as an IMAP sequence set ("4,7,9").
std::string uid_set(std::span<const std::uint32_t> uids);

// Sort rank of a role: inbox 0, sent 1, drafts 2, archive 3, folder (and anything else) 4,
// trash 5, junk 6.
int role_rank(std::string_view role);

// A mailbox name in modified UTF-7 (RFC 3501 5.1.3) as UTF-8; absent when it is not valid
// modified UTF-7 (8-bit bytes, a broken shift, an unpaired surrogate).
std::optional<std::string> decode_mailbox_name(std::string_view name);

// Today's date in the device's time zone, from core::now_ms.
std::chrono::year_month_day local_today();

// The SINCE date of a badge of `badge_days` (1, 3, 7, 14 or 30) ending today, as
// "06-Jan-2025"; absent for any other number of days.
std::optional<std::string> badge_since(std::chrono::year_month_day today, std::uint64_t badge_days);

// The folder array in role order, or "Ordner konnten nicht geladen werden.". Counts that the
// server does not give are marked unknown; they never fail the list.
core::Result<core::json::Value> folders(ImapSession& session, std::uint64_t badge_days);
core::Result<core::json::Value> folders(ImapSession& session, std::uint64_t badge_days,
                                        std::chrono::year_month_day today);

}  // namespace mail
