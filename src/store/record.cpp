// Recording live answers into the account's store: list pages, opened messages, attachments,
// folder lists, moves and flag changes, each answer in one transaction.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/payload.hpp"
#include "store/store.hpp"

namespace mail_cache {
using nlohmann::json;

namespace {

constexpr const char* kStoreBusy = "Mailablage beschäftigt.";
constexpr const char* kBadMessageId = "Ungültige Nachrichtenkennung.";
constexpr const char* kBadAttachment = "Ungültiger Anhang.";

constexpr std::size_t kPreviewChars = 250;

using payload::flag_member;
using payload::member;
using payload::string_member;
using store::Statement;
using store::Store;

// A JSON integer >= 0 that SQLite can hold.
std::optional<std::int64_t> non_negative(const json* value) {
  auto n = payload::non_negative(value);
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> message_key(const json* id) {
  if (!id || !id->is_string()) return std::nullopt;
  return parse_message_key(id->get_ref<const std::string&>());
}

bool kept_in_preview(const std::string& name) {
  return name != "body" && name != "calendar" && name != "bodyHtml" && name != "read" && name != "starred";
}

// The first 250 characters of the message's body (the empty text when it has none).
std::string_view preview_body(const json& message) {
  const json* body = member(message, "body");
  if (!body || !body->is_string()) return {};
  const std::string& text = body->get_ref<const std::string&>();
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kPreviewChars && pos < text.size(); ++count)
    if (!core::next_code_point(text, pos)) ++pos;
  return std::string_view(text).substr(0, pos);
}

// The message as a list shows it: the body cut to its first 250 characters, no long parts, and
// flags that live in their own columns.
json preview_of(const json& message) {
  // Built member by member: copying the whole message would copy its long parts only to drop them.
  json preview = json::object();
  if (message.is_object())
    for (const auto& [name, value] : message.items())
      if (kept_in_preview(name)) preview.emplace(name, value);
  preview["body"] = std::string(preview_body(message));
  preview["read"] = false;
  preview["starred"] = false;
  return preview;
}

// stored == preview_of(message), decided without building the preview.
bool same_preview(const json& stored, const json& message) {
  if (!stored.is_object()) return false;
  const json* body = member(stored, "body");
  const json* read = member(stored, "read");
  const json* starred = member(stored, "starred");
  if (!body || !body->is_string() || body->get_ref<const std::string&>() != preview_body(message)) return false;
  if (!read || *read != false || !starred || *starred != false) return false;
  std::size_t kept = 0;
  if (message.is_object()) {
    for (const auto& [name, value] : message.items()) {
      if (!kept_in_preview(name)) continue;
      const json* same = member(stored, name);
      if (!same || *same != value) return false;
      ++kept;
    }
  }
  return stored.size() == kept + 3;
}

// The part of a list answer's `_sync` named `key`, when it is an array.
const json* sync_set(const json& answer, std::string_view key) {
  const json* sync = member(answer, "_sync");
  const json* set = sync ? member(*sync, key) : nullptr;
  return set && set->is_array() ? set : nullptr;
}

std::string trimmed_query(const json& payload) {
  return std::string(core::trim_white_space(string_member(payload, "query")));
}

// The set's usable UIDs, ascending, without repeats.
std::vector<std::int64_t> sorted_uids(const json& set) {
  std::vector<std::int64_t> uids;
  uids.reserve(set.size());
  for (const json& uid : set.get_ref<const json::array_t&>())
    if (const auto value = non_negative(&uid)) uids.push_back(*value);
  // The executor hands the set over newest first: reversing it is all the sorting it needs.
  if (std::is_sorted(uids.begin(), uids.end(), std::greater<>())) std::reverse(uids.begin(), uids.end());
  else std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// Runs a prepared statement once with its bindings; rewound after, whatever the outcome.
template <class Bind>
core::Status run_prepared(Store& store, std::string_view sql, Bind&& bind) {
  auto statement = store.prepared(sql);
  if (!statement) return core::fail(statement.error());
  bind(**statement);
  auto done = (*statement)->run();
  (*statement)->reset();
  return done;
}

// Runs one statement for every usable id of the payload's `ids`; `flag`, when given, is bound
// as ?4.
core::Status per_id(Store& store, const std::string& folder, const json& payload, std::string_view sql,
                    const json* flag) {
  const json* ids = member(payload, "ids");
  if (!ids || !ids->is_array()) return core::ok();
  auto statement = store.prepare(sql);
  if (!statement) return core::fail(statement.error());
  const std::string digest = hashed_name(folder);
  for (const json& id : *ids) {
    const auto key = message_key(&id);
    if (!key) continue;
    statement->reset();
    statement->bind(1, digest).bind(2, std::int64_t{key->first}).bind(3, std::int64_t{key->second});
    if (flag) statement->bind(4, std::int64_t{flag->get<bool>() ? 1 : 0});
    if (auto done = statement->run(); !done) return done;
  }
  return core::ok();
}

// Deletes the folder's rows of `validity` whose UIDs the complete set does not hold. The set is
// walked as runs of consecutive UIDs and the stored rows are found by seeking through the key:
// each seek lands on a stored row, and a row inside a run skips to that run's end, a row in a
// gap takes the whole gap's rows with one range delete. The cost follows the runs the stored
// rows touch and the rows that go, not the size of the folder.
struct Run {
  std::int64_t first, last;
};

// The set's usable UIDs as ascending runs of consecutive UIDs. The executor hands the set over
// newest first without repeats: the runs then come straight from it, without a sorted copy.
std::vector<Run> runs_of(const json& set) {
  std::vector<Run> runs;
  std::optional<std::int64_t> previous;
  bool descending = true;
  for (const json& entry : set.get_ref<const json::array_t&>()) {
    const auto uid = non_negative(&entry);
    if (!uid) continue;
    if (previous && *uid >= *previous) {
      descending = false;
      break;
    }
    if (!runs.empty() && runs.back().first == *uid + 1) runs.back().first = *uid;
    else runs.push_back({*uid, *uid});
    previous = uid;
  }
  if (descending) {
    std::reverse(runs.begin(), runs.end());
    return runs;
  }
  runs.clear();
  for (const std::int64_t uid : sorted_uids(set)) {
    if (!runs.empty() && runs.back().last + 1 == uid) runs.back().last = uid;
    else runs.push_back({uid, uid});
  }
  return runs;
}

core::Status drop_missing(Store& store, const std::string& digest, std::int64_t validity, const json& all) {
  const std::vector<Run> runs = runs_of(all);

  auto next = store.prepared(
      "SELECT uid FROM messages WHERE folder=?1 AND validity=?2 AND uid>?3 ORDER BY uid LIMIT 1");
  if (!next) return core::fail(next.error());
  Statement& seek = **next;
  constexpr std::int64_t kBelowEveryUid = -1;
  std::int64_t after = kBelowEveryUid;
  for (;;) {
    seek.reset();
    seek.bind(1, digest).bind(2, validity).bind(3, after);
    auto row = seek.step();
    if (!row) {
      seek.reset();
      return core::fail(row.error());
    }
    if (!*row) break;
    const std::int64_t uid = seek.column_int(0);
    seek.reset();
    // The first run that does not end below this row.
    const auto run = std::lower_bound(runs.begin(), runs.end(), uid, [](const Run& r, std::int64_t u) {
      return r.last < u;
    });
    if (run != runs.end() && run->first <= uid) {
      after = run->last;
      continue;
    }
    // In a gap: every stored row from here up to the next run goes.
    const bool bounded = run != runs.end();
    auto gone = run_prepared(store,
                             bounded ? "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid>=?3 AND uid<?4"
                                     : "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid>=?3",
                             [&](Statement& s) {
                               s.bind(1, digest).bind(2, validity).bind(3, uid);
                               if (bounded) s.bind(4, run->first);
                             });
    if (!gone) return gone;
    if (!bounded) break;
    after = run->last;
  }
  return core::ok();
}

// An unread-only list without a search: the stored rows of `validity` become unread exactly
// when the server's selection holds them. Only rows whose state differs are touched: the
// stored unread rows outside the selection, and the selection's rows stored as read.
core::Status mirror_unread(Store& store, const std::string& digest, std::int64_t validity, const json& selected) {
  const std::vector<std::int64_t> unread = sorted_uids(selected);

  auto stored_unread = store.prepare(
      "SELECT uid FROM messages INDEXED BY unread_messages WHERE folder=?1 AND is_read=0 AND validity=?2");
  if (!stored_unread) return core::fail(stored_unread.error());
  stored_unread->bind(1, digest).bind(2, validity);
  std::vector<std::int64_t> now_read;
  for (;;) {
    auto row = stored_unread->step();
    if (!row) return core::fail(row.error());
    if (!*row) break;
    const std::int64_t uid = stored_unread->column_int(0);
    if (!std::binary_search(unread.begin(), unread.end(), uid)) now_read.push_back(uid);
  }
  stored_unread->reset();

  auto update = store.prepare("UPDATE messages SET is_read=?4 WHERE folder=?1 AND validity=?2 AND uid=?3 AND is_read<>?4");
  if (!update) return core::fail(update.error());
  const auto set = [&](std::int64_t uid, std::int64_t read) -> core::Status {
    update->reset();
    update->bind(1, digest).bind(2, validity).bind(3, uid).bind(4, read);
    return update->run();
  };
  for (const std::int64_t uid : now_read)
    if (auto done = set(uid, 1); !done) return done;
  for (const std::int64_t uid : unread)
    if (auto done = set(uid, 0); !done) return done;
  return core::ok();
}

core::Status record_list(Store& store, const std::string& folder, const json& payload, const json& answer) {
  const auto validity = non_negative(member(answer, "validity"));
  if (!validity || *validity > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return core::ok();
  const std::string digest = hashed_name(folder);

  // Two ranges of the primary key: with validity<>?2 SQLite walks the folder's rows through the
  // unread index and reads every row of the folder.
  for (const char* sql : {"DELETE FROM messages WHERE folder=?1 AND validity<?2",
                          "DELETE FROM messages WHERE folder=?1 AND validity>?2"}) {
    if (auto done = run_prepared(store, sql, [&](Statement& s) { s.bind(1, digest).bind(2, *validity); }); !done)
      return done;
  }

  const json* all = sync_set(answer, "all");
  if (all)
    if (auto done = drop_missing(store, digest, *validity, *all); !done) return done;

  const std::string query = trimmed_query(payload);
  const bool unread_only = flag_member(payload, "unreadOnly");
  const json* selected = sync_set(answer, "selected");
  if (unread_only && query.empty() && selected)
    if (auto done = mirror_unread(store, digest, *validity, *selected); !done) return done;

  const json* messages = member(answer, "messages");
  if (messages && messages->is_array())
    for (const json& message : *messages)
      if (auto done = store.upsert_message(folder, message, false); !done) return done;

  const std::int64_t now = core::now_ms();
  json folder_meta = {{"validity", *validity}, {"savedAt", now}};
  if (all)
    folder_meta["total"] = all->size();
  else
    folder_meta["total"] = non_negative(member(answer, "total")).value_or(0);
  const std::string meta_name = "folder:" + folder;
  const bool searched = !string_member(payload, "query").empty();
  if (all || (!searched && !unread_only)) {
    if (auto done = store.put_meta(meta_name, folder_meta); !done) return done;
  } else {
    // A filtered list without the whole folder's UIDs knows nothing of the folder's total.
    auto exists = store.prepare("SELECT 1 FROM meta WHERE name=?1");
    if (!exists) return core::fail(exists.error());
    auto row = exists->bind(1, hashed_name(meta_name)).step();
    if (!row) return core::fail(row.error());
    if (!*row) {
      folder_meta["total"] = nullptr;
      if (auto done = store.put_meta(meta_name, folder_meta); !done) return done;
    }
  }

  if (!query.empty()) {
    json ids = json::array();
    if (selected) {
      ids = *selected;
    } else if (messages && messages->is_array()) {
      for (const json& message : *messages)
        if (const auto key = message_key(member(message, "id"))) ids.push_back(key->second);
    }
    const json* total = member(answer, "total");
    const json selection = {
        {"validity", *validity}, {"ids", std::move(ids)}, {"total", total ? *total : json()}, {"savedAt", now}};
    if (auto done = store.put_meta(Store::selection_key(payload), selection); !done) return done;
  }
  return core::ok();
}

core::Status record_attachment(Store& store, const std::string& folder, const json& payload, const json& answer) {
  const auto key = message_key(member(payload, "id"));
  if (!key) return core::fail(kBadMessageId);
  const json* index_value = member(payload, "index");
  const auto index = non_negative(index_value);
  if (!index) return core::fail(kBadAttachment);
  auto sealed =
      store.seal(store::row_name(folder, key->first, key->second, "attachment:" + std::to_string(*index)), answer);
  if (!sealed) return core::fail(sealed.error());
  // A message without a row has nowhere to keep its attachment; that is no failure.
  auto insert = store.prepare(
      "INSERT INTO attachments SELECT ?1,?2,?3,?4,?5 WHERE EXISTS "
      "(SELECT 1 FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3) "
      "ON CONFLICT(folder,validity,uid,part) DO UPDATE SET value=excluded.value");
  if (!insert) return core::fail(insert.error());
  return insert->bind(1, hashed_name(folder))
      .bind(2, std::int64_t{key->first})
      .bind(3, std::int64_t{key->second})
      .bind(4, *index)
      .bind_blob(5, *sealed)
      .run();
}

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& before_commit() {
  static std::function<void()> hook;
  return hook;
}

void run_before_commit() {
  std::function<void()> hook;
  {
    std::lock_guard held(hook_mutex());
    hook = before_commit();
  }
  if (hook) hook();
}

}  // namespace

namespace store {

core::Status Store::record(std::string_view operation, const json& payload, const json& answer) {
  const std::string folder = string_member(payload, "folder");
  if (operation == "get") return upsert_message(folder, answer, true);
  if (operation == "list") return record_list(*this, folder, payload, answer);
  if (operation == "folders") return put_meta("folders", json{{"value", answer}, {"savedAt", core::now_ms()}});
  if (operation == "attachment") return record_attachment(*this, folder, payload, answer);
  if (operation == "move")
    return per_id(*this, folder, payload, "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3", nullptr);
  if (operation == "flags") {
    const json* read = member(payload, "read");
    if (read && read->is_boolean())
      if (auto done = per_id(*this, folder, payload,
                             "UPDATE messages SET is_read=?4 WHERE folder=?1 AND validity=?2 AND uid=?3", read);
          !done)
        return done;
    const json* starred = member(payload, "starred");
    if (starred && starred->is_boolean())
      return per_id(*this, folder, payload, "UPDATE messages SET starred=?4 WHERE folder=?1 AND validity=?2 AND uid=?3",
                    starred);
  }
  return core::ok();
}

core::Status Store::upsert_message(std::string_view folder, const json& message, bool with_body) {
  const auto key = message_key(member(message, "id"));
  if (!key) return core::ok();
  const auto [validity, uid] = *key;
  const std::string digest = hashed_name(folder);
  const std::string preview_row = row_name(folder, validity, uid, "preview");
  const bool read = flag_member(message, "read");
  const bool starred = flag_member(message, "starred");

  // A list page upserts many messages in a row: both statements are prepared once per connection.
  // Nothing here reads the body: asking for it, even `body IS NOT NULL`, loads all of it.
  auto existing = prepared(kStoredPreview);
  if (!existing) return core::fail(existing.error());
  bool unchanged = false;
  bool same_flags = false;
  std::vector<std::uint8_t> stored_preview;
  {
    Statement& select = **existing;
    select.bind(1, digest).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto row = select.step();
    if (row && *row) {
      same_flags = (select.column_int(0) != 0) == read && (select.column_int(1) != 0) == starred;
      const auto blob = select.column_blob(2);
      stored_preview.assign(blob.begin(), blob.end());
    }
    // Rewound at once, so the open statement holds no read lock.
    select.reset();
    if (!row) return core::fail(row.error());
    if (*row) {
      // A lookup or an earlier recording usually knows these very bytes; otherwise they are
      // opened here. A preview that no longer opens is simply written again.
      const auto known = remembered_preview_is(preview_row, stored_preview,
                                               [&](const json& value) { return same_preview(value, message); });
      if (known) {
        unchanged = *known;
      } else {
        auto old = unseal(preview_row, stored_preview);
        unchanged = old && same_preview(old->get(), message);
      }
    }
  }

  std::optional<std::vector<std::uint8_t>> body;
  if (with_body) {
    auto sealed = seal(row_name(folder, validity, uid, "body"), message);
    if (!sealed) return core::fail(sealed.error());
    body = std::move(*sealed);
  }
  if (unchanged && !with_body && same_flags) return core::ok();

  std::vector<std::uint8_t> preview_bytes;
  std::optional<json> written_preview;
  if (unchanged) {
    preview_bytes = std::move(stored_preview);
  } else {
    written_preview = preview_of(message);
    auto sealed = seal(preview_row, *written_preview);
    if (!sealed) return core::fail(sealed.error());
    preview_bytes = std::move(*sealed);
  }

  auto written = run_prepared(*this,
                      "INSERT INTO messages VALUES (?1,?2,?3,?4,?5,?6,?7,?8) "
                      "ON CONFLICT(folder,validity,uid) DO UPDATE SET preview=excluded.preview,"
                      "body=COALESCE(excluded.body,messages.body),is_read=excluded.is_read,starred=excluded.starred,"
                      "saved_at=excluded.saved_at",
                      [&](Statement& upsert) {
                        upsert.bind(1, digest)
                            .bind(2, std::int64_t{validity})
                            .bind(3, std::int64_t{uid})
                            .bind_blob(4, preview_bytes);
                        if (body) upsert.bind_blob(5, *body);
                        else upsert.bind_null(5);
                        upsert.bind(6, std::int64_t{read ? 1 : 0})
                            .bind(7, std::int64_t{starred ? 1 : 0})
                            .bind(8, core::now_ms());
                      });
  // The next refresh of this page then knows the row without unsealing it. Should the
  // transaction roll back, the stored bytes differ and nothing matches them.
  if (written && written_preview) remember_preview(preview_row, preview_bytes, *written_preview);
  return written;
}

}  // namespace store

core::Status record_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         std::string_view operation, const json& payload, const json& answer) {
  auto held = state.store_lock.lock();
  if (!held) return core::fail(kStoreBusy);
  auto current = state.account();
  if (!current) return core::fail(current.error());
  // The account was changed or replaced while the request was online.
  if (account_digest(*current) != account_digest(account)) return core::ok();
  auto location = cache_location(state, true);
  if (!location) return core::fail(location.error());
  auto opened = store::Store::kept(state, *location);
  if (!opened) return core::fail(opened.error());
  auto transaction = opened->begin();
  if (!transaction) return core::fail(transaction.error());
  if (auto recorded = opened->record(operation, payload, answer); !recorded) return recorded;
  run_before_commit();
  return transaction->commit();
}

namespace testing {

void set_before_commit(std::function<void()> hook) {
  std::lock_guard held(hook_mutex());
  before_commit() = std::move(hook);
}

}  // namespace testing

}  // namespace mail_cache
