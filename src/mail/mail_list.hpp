#pragma once
// The message list: one page of a folder's messages, newest UID first, narrowed by an unread
// filter and a server-side text search, paged by message-id cursors. Works read-only: the
// folder is examined and every body fetch is a PEEK.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/imap.hpp"
#include "mail/stored_preview.hpp"

namespace mail {

struct ListRequest;

// "UID SEARCH UNDELETED": every UID of the examined folder without \Deleted, in the server's
// order, or the session's sentence.
core::Result<std::vector<std::uint32_t>> search_undeleted(ImapSession& session);

namespace mail_list {

inline constexpr std::size_t kPageSize = 100;
inline constexpr std::size_t kMaxPageSize = 1000;
inline constexpr std::size_t kMaxLoadedIds = 1000;
inline constexpr std::size_t kMaxQueryBytes = 500;
inline constexpr std::size_t kPreviewBodyBytes = 4096;

// Called at most once per list, with the folder's UIDVALIDITY and the page's UIDs (highest
// first, possibly none), for the previews the caller already holds (KnownMessages). Keys for
// UIDs not asked for are ignored; a sentence ends the list.
using Lookup = std::function<core::Result<KnownMessages>(std::uint32_t validity, const std::vector<std::uint32_t>& uids)>;

// The lookup that knows nothing.
Lookup empty_lookup();

// The search criteria for the filter and the (already trimmed and checked) search text:
// "UNDELETED", "UNSEEN UNDELETED", then " TEXT \"...\"" with backslash and double quote escaped,
// behind "CHARSET UTF-8 " when the text is not ASCII.
std::string search_criteria(bool unread_only, std::string_view query);

// The list operation after the executor's `folder` check: the answer object
// {messages, _sync, total, next, validity, completeLoaded} or one sentence.
core::Result<core::json::Value> list(ImapSession& session, const core::json::Value& payload, std::string_view folder,
                                     const Lookup& lookup);
// The same for the payload read already (unread_only_strict, query_checked, loaded_ids_checked).
core::Result<core::json::Value> list(ImapSession& session, const ListRequest& request, std::string_view folder,
                                     const Lookup& lookup);

}  // namespace mail_list

}  // namespace mail
