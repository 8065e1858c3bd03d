/*
 * Builds one page of a folder listing from a live IMAP session. list searches the folder, sorts
 * the matching UIDs newest first, cuts them by cursor and page size, and asks the caller's Lookup
 * which messages of the page it already has. Those need a fetch of their flags alone; for the
 * rest, header and start of text are fetched and parsed into previews. Both passes fill one map,
 * which sets the order of the answer. The session must already be signed in; list opens the folder
 * itself with EXAMINE before it searches.
 */
#include "mail/mail_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "mail/executor.hpp"
#include "mail/list_request.hpp"
#include "mail/message.hpp"

namespace mail {

namespace {

constexpr const char* kExamineFailed = "Der Mailordner konnte nicht geöffnet werden.";
constexpr const char* kNoValidity = "Der Server liefert keine gültige Ordnerkennung.";
constexpr const char* kSearchFailed =
    "Die Serversuche ist fehlgeschlagen. Bei Umlauten unterstützt der Anbieter möglicherweise keine UTF-8-Suche.";
constexpr const char* kLoadFailed = "Nachrichten konnten nicht geladen werden.";
constexpr const char* kSyncFailed = "Ordnerstand konnte nicht abgeglichen werden.";

constexpr std::string_view kKnownItems = "(UID FLAGS)";
// PEEK keeps the fetch from setting \Seen, and <0.4096> limits the text to its first 4096 bytes.
constexpr std::string_view kNewItems = "(UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string set;
  for (std::uint32_t uid : uids) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uid);
  }
  return set;
}

// The header section, CR LF where it lacks the blank line, then the text section.
std::string preview_source(std::string_view header, const std::optional<std::string>& text) {
  std::string source(header);
  if (!core::ends_with(header, "\r\n\r\n")) source += "\r\n";
  if (text) source += *text;
  return source;
}

// A preview for what the parser refuses even as a bare header: one such message must not
// make the whole folder unlistable. An empty message gives empty texts and the date fallback.
core::Result<core::json::Value> preview_of(std::string_view header,
                                           const std::optional<std::string>& text, const std::string& id,
                                           std::string_view folder, bool seen, bool starred) {
  // Each later try gives the parser less: header and text, the header alone, then nothing. The id,
  // folder and flags are passed every time, so even the last record carries them.
  if (auto record = message_to_json(preview_source(header, text), id, folder, seen, starred, false)) return record;
  if (auto record = message_to_json(header, id, folder, seen, starred, false)) return record;
  return message_to_json("", id, folder, seen, starred, false);
}

nlohmann::json uid_array(const std::vector<std::uint32_t>& uids) {
  nlohmann::json array = nlohmann::json::array();
  for (std::uint32_t uid : uids) array.push_back(uid);
  return array;
}

}  // namespace

core::Result<std::vector<std::uint32_t>> search_undeleted(ImapSession& session) {
  return session.uid_search("UNDELETED");
}

namespace mail_list {

Lookup empty_lookup() {
  return [](std::uint32_t, const std::vector<std::uint32_t>&) -> core::Result<KnownMessages> { return KnownMessages{}; };
}

// Backslash and quote are the characters to escape inside an IMAP quoted string; line breaks may
// not occur in it, so the query must have passed query_checked. Unread with the query a"b gives
// UNSEEN UNDELETED TEXT "a\"b".
std::string search_criteria(bool unread_only, std::string_view query) {
  std::string criteria = unread_only ? "UNSEEN UNDELETED" : "UNDELETED";
  if (query.empty()) return criteria;
  std::string escaped;
  escaped.reserve(query.size() + 8);
  for (char c : query) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped.push_back(c);
  }
  // SEARCH takes CHARSET before the criteria: "Grüße" gives CHARSET UTF-8 UNDELETED TEXT "Grüße".
  std::string prefix = is_ascii(query) ? "" : "CHARSET UTF-8 ";
  return prefix + criteria + " TEXT \"" + escaped + "\"";
}

core::Result<core::json::Value> list(ImapSession& session, const core::json::Value& payload,
                                     std::string_view folder, const Lookup& lookup) {
  return list(session, read_list_request(payload.get()), folder, lookup);
}

core::Result<core::json::Value> list(ImapSession& session, const ListRequest& request, std::string_view folder,
                                     const Lookup& lookup) {
  auto unread_filter = request.unread_only_strict();
  if (!unread_filter) return core::fail(unread_filter.error());
  const bool unread_only = *unread_filter;

  auto examined = session.examine(folder);
  if (!examined) return core::fail(kExamineFailed);
  if (!examined->uid_validity) return core::fail(kNoValidity);
  const std::uint32_t validity = *examined->uid_validity;

  auto query = request.query_checked();
  if (!query) return core::fail(query.error());

  auto found = session.uid_search(search_criteria(unread_only, *query));
  if (!found) return core::fail(query->empty() ? kLoadFailed : kSearchFailed);
  std::vector<std::uint32_t> matches = std::move(*found);
  std::sort(matches.begin(), matches.end(), std::greater<>());
  const std::size_t matched = matches.size();
  // Copied before the cursor and page cuts: _sync reports the matches of the whole folder, not
  // just this page's.
  std::vector<std::uint32_t> selected = matches;

  std::vector<std::uint32_t> all;
  // A plain listing has already searched UNDELETED, so its matches serve as the full set; a filter
  // or query needs the second search.
  if (unread_only || !query->empty()) {
    auto undeleted = search_undeleted(session);
    if (!undeleted) return core::fail(kSyncFailed);
    all = std::move(*undeleted);
  } else {
    all = matches;
  }

  if (request.cursor) {
    auto below = ensure_folder_unchanged(*request.cursor, validity);
    if (!below) return core::fail(below.error());
    // The cursor names the last message of the page before, so it and those above it go: from 90,
    // 80, 70, 60 a cursor at 80 leaves 70 and 60.
    std::erase_if(matches, [&](std::uint32_t uid) { return uid >= *below; });
  }

  std::size_t page_size = kPageSize;
  auto loaded = request.loaded_ids_checked();
  if (!loaded) return core::fail(loaded.error());
  if (*loaded) {
    std::set<std::uint32_t> shown;
    for (const std::string& id : **loaded) {
      // An id that fails this test is skipped, whereas a cursor that fails it ends the request.
      if (auto uid = ensure_folder_unchanged(id, validity)) shown.insert(*uid);
    }
    // Reach down to the lowest message still shown, so one answer replaces the whole view.
    for (std::size_t p = matches.size(); p-- > 0;) {
      // Descending order makes the first hit from the end the lowest message shown. Found at index
      // 119, it asks for 120 messages, held between kPageSize and kMaxPageSize; mail that arrived
      // above it raises the index and so is included.
      if (shown.count(matches[p])) {
        page_size = std::min(std::max(p + 1, kPageSize), kMaxPageSize);
        break;
      }
    }
  }

  nlohmann::json next = nullptr;
  // next stays null when the rest fits on the page; otherwise it is the last message kept, which
  // the following request excludes as its cursor.
  if (matches.size() > page_size) {
    next = message_id(validity, matches[page_size - 1]);
    matches.resize(page_size);
  }

  auto known = lookup ? lookup(validity, matches) : core::Result<KnownMessages>(KnownMessages{});
  if (!known) return core::fail(known.error());

  std::vector<std::uint32_t> known_uids;
  std::vector<std::uint32_t> new_uids;
  for (std::uint32_t uid : matches) {
    (known->contains(uid) ? known_uids : new_uids).push_back(uid);
  }

  // Sorted by descending UID, so the answer is newest first whatever order the server or the two
  // passes deliver.
  std::map<std::uint32_t, nlohmann::json, std::greater<>> records;
  std::size_t dropped = 0;
  auto pass = [&](const std::vector<std::uint32_t>& uids, std::string_view items, bool fresh) -> core::Status {
    if (uids.empty()) return core::ok();
    auto fetched = session.uid_fetch(join_uids(uids), items);
    if (!fetched) return core::fail(kLoadFailed);
    // A server may send FETCH data for messages that were not asked for; those are skipped.
    const std::set<std::uint32_t> asked(uids.begin(), uids.end());
    for (const auto& answer : *fetched) {
      if (!answer.uid || !asked.count(*answer.uid)) continue;
      const std::uint32_t uid = *answer.uid;
      const bool seen = answer.has_flag("\\Seen");
      const bool starred = answer.has_flag("\\Flagged");
      // Flags can change between search and fetch: a message deleted or read since then no longer
      // fits the list and is taken off the total.
      if (answer.has_flag("\\Deleted") || (unread_only && seen)) {
        ++dropped;
        continue;
      }
      if (!fresh) {
        // The lookup's preview moves into the answer with the live flags, not the stored ones; a
        // repeated response only sets the flags again.
        auto record = records.find(uid);
        if (record == records.end()) {
          // extract takes the node out of known, so its record can be moved; a repeated response
          // finds it in records and does not get here.
          auto stored = known->extract(uid);
          if (stored.empty()) continue;
          record = records.emplace(uid, std::move(stored.mapped().record.get())).first;
        }
        record->second["read"] = seen;
        record->second["starred"] = starred;
        continue;
      }
      const auto* header = answer.section("HEADER");
      if (!header || !header->data) continue;
      const auto* text = answer.section("TEXT");
      const std::string id = message_id(validity, uid);
      auto record = preview_of(*header->data, text ? text->data : std::nullopt, id, folder, seen, starred);
      if (!record) return core::fail(record.error());
      records[uid] = std::move(record->get());
    }
    return core::ok();
  };
  if (auto done = pass(known_uids, kKnownItems, false); !done) return core::fail(done.error());
  if (auto done = pass(new_uids, kNewItems, true); !done) return core::fail(done.error());

  nlohmann::json messages = nlohmann::json::array();
  for (auto& [uid, record] : records) messages.push_back(std::move(record));

  nlohmann::json answer = nlohmann::json::object();
  answer["messages"] = std::move(messages);
  answer["_sync"] = {{"all", uid_array(all)}, {"selected", uid_array(selected)}};
  // matched spans all pages: 50 matches with 2 dropped give 48. The test keeps the unsigned
  // subtraction from wrapping.
  answer["total"] = matched > dropped ? matched - dropped : 0;
  answer["next"] = std::move(next);
  answer["validity"] = validity;
  answer["completeLoaded"] = true;
  return core::json::Value(std::move(answer));
}

}  // namespace mail_list

}  // namespace mail
