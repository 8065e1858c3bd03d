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
  for (std::size_t count = 0; count < kPreviewChars && pos < text.size(); ++count) {
    // Most characters of a mail are ASCII: those need no decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    else if (!core::next_code_point(text, pos)) ++pos;
  }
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

// stored == preview_of(message), decided without building the preview. Both are maps in key
// order, so they are walked side by side: the stored preview holds the message's kept members
// and its own body, read and starred, nothing else.
bool same_preview(const json& stored, const json& message) {
  if (!stored.is_object()) return false;
  const json::object_t& kept = stored.get_ref<const json::object_t&>();
  auto at = kept.begin();
  int own = 0;  // body, read and starred met in the stored preview
  const auto own_member = [&](const json::object_t::value_type& entry) {
    ++own;
    if (entry.first == "body")
      return entry.second.is_string() && entry.second.get_ref<const std::string&>() == preview_body(message);
    if (entry.first == "read" || entry.first == "starred") return entry.second == false;
    return false;
  };
  if (message.is_object()) {
    for (const auto& [name, value] : message.get_ref<const json::object_t&>()) {
      // The stored members before this one can only be its own.
      for (; at != kept.end() && at->first < name; ++at)
        if (!own_member(*at)) return false;
      if (!kept_in_preview(name)) continue;
      if (at == kept.end() || at->first != name || at->second != value) return false;
      ++at;
    }
  }
  for (; at != kept.end(); ++at)
    if (!own_member(*at)) return false;
  return own == 3;
}

// The part of a list answer's `_sync` named `key`, when it is an array.
const json* sync_set(const json& answer, std::string_view key) {
  const json* sync = member(answer, "_sync");
  const json* set = sync ? member(*sync, key) : nullptr;
  return set && set->is_array() ? set : nullptr;
}

// A UID of a set, or -1 for an element that is none (a fraction, a negative, another kind).
std::int64_t uid_of(const json& element) {
  if (const auto* u = element.get_ptr<const json::number_unsigned_t*>())
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(*u)
                                                                                    : -1;
  if (const auto* i = element.get_ptr<const json::number_integer_t*>()) return *i >= 0 ? *i : -1;
  return -1;
}

// A UID set (an answer's `_sync` member) in ascending order, read where it lies: the executor
// hands the folder's set over newest first and a server's search answers oldest first, each
// without repeats, and such a set is only checked, never copied, so that its size costs one
// pass and the comparisons with the stored rows cost a binary search each. Any other array
// (repeats, other elements, no order) is read into a sorted copy of its UIDs instead.
class UidSet {
 public:
  explicit UidSet(const json& set) : array_(&set.get_ref<const json::array_t&>()) {
    const json::array_t& a = *array_;
    const std::size_t n = a.size();
    int direction = 0;  // 1 ascending, -1 descending
    std::int64_t previous = n ? uid_of(a[0]) : 0;
    bool ordered = previous >= 0;
    for (std::size_t i = 1; ordered && i < n; ++i) {
      const std::int64_t uid = uid_of(a[i]);
      if (direction == 0) direction = uid > previous ? 1 : -1;
      ordered = uid >= 0 && uid != previous && (uid > previous) == (direction > 0);
      previous = uid;
    }
    if (ordered) {
      descending_ = direction < 0;
      size_ = n;
      return;
    }
    array_ = nullptr;
    copy_.reserve(n);
    for (const json& element : a)
      if (const std::int64_t uid = uid_of(element); uid >= 0) copy_.push_back(uid);
    std::sort(copy_.begin(), copy_.end());
    copy_.erase(std::unique(copy_.begin(), copy_.end()), copy_.end());
    size_ = copy_.size();
  }

  std::size_t size() const { return size_; }
  // The i-th smallest UID.
  std::int64_t operator[](std::size_t i) const {
    if (!array_) return copy_[i];
    return uid_of((*array_)[descending_ ? size_ - 1 - i : i]);
  }
  // The position of the first UID not below `uid` (size() when there is none).
  std::size_t lower_bound(std::int64_t uid) const {
    std::size_t low = 0, high = size_;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if ((*this)[middle] < uid) low = middle + 1;
      else high = middle;
    }
    return low;
  }
  bool contains(std::int64_t uid) const {
    const std::size_t at = lower_bound(uid);
    return at < size_ && (*this)[at] == uid;
  }
  // The last position of the run of consecutive UIDs that holds position `at`: UIDs rising by
  // exactly one from `at` on end where the distance of UIDs first exceeds that of positions.
  std::size_t run_end(std::size_t at) const {
    const std::int64_t first = (*this)[at];
    std::size_t low = at, high = size_ - 1;
    while (low < high) {
      const std::size_t middle = low + (high - low + 1) / 2;
      if ((*this)[middle] - first == static_cast<std::int64_t>(middle - at)) low = middle;
      else high = middle - 1;
    }
    return low;
  }

 private:
  const json::array_t* array_;
  bool descending_ = false;
  std::size_t size_ = 0;
  std::vector<std::int64_t> copy_;
};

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

// Deletes the folder's rows of `validity` whose UIDs the complete set does not hold. The stored
// rows are found by seeking through the key, and each is looked up in the set where it lies:
// a row inside a run of consecutive UIDs of the set skips to that run's end, a row in a gap
// takes the whole gap's rows with one range delete. The cost follows the runs the stored rows
// touch and the rows that go, not the size of the folder.
core::Status drop_missing(Store& store, const std::string& digest, std::int64_t validity, const json& all) {
  const UidSet set(all);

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
    // The first UID of the set not below this row.
    const std::size_t at = set.lower_bound(uid);
    if (at < set.size() && set[at] == uid) {
      after = set[set.run_end(at)];
      continue;
    }
    // In a gap: every stored row from here up to the set's next UID goes.
    const bool bounded = at < set.size();
    auto gone = run_prepared(store,
                             bounded ? "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid>=?3 AND uid<?4"
                                     : "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid>=?3",
                             [&](Statement& s) {
                               s.bind(1, digest).bind(2, validity).bind(3, uid);
                               if (bounded) s.bind(4, set[at]);
                             });
    if (!gone) return gone;
    if (!bounded) break;
    after = set[set.run_end(at)];
  }
  return core::ok();
}

// An unread-only list without a search: the stored rows of `validity` become unread exactly
// when the server's selection holds them. Only rows whose state differs are touched: the
// stored unread rows outside the selection, and the selection's rows stored as read.
core::Status mirror_unread(Store& store, const std::string& digest, std::int64_t validity, const json& selected) {
  const UidSet unread(selected);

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
    if (!unread.contains(uid)) now_read.push_back(uid);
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
  for (std::size_t i = 0; i < unread.size(); ++i)
    if (auto done = set(unread[i], 0); !done) return done;
  return core::ok();
}

// A list answer's UIDVALIDITY, when it is one.
std::optional<std::int64_t> list_validity(const json& answer) {
  const auto validity = non_negative(member(answer, "validity"));
  if (!validity || *validity > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  return validity;
}

core::Status record_list(Store& store, const std::string& folder, const json& payload, const json& answer) {
  const mail::ListRequest request = mail::read_list_request(payload);
  const auto validity = list_validity(answer);
  if (!validity) return core::ok();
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

  const std::string query = request.query_trimmed();
  const bool unread_only = request.unread_only_as_key();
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
  const bool searched = !request.query_raw().empty();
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
    if (auto done = store.put_meta(Store::selection_key_of(request), selection); !done) return done;
  }
  return core::ok();
}

core::FailingStatus record_attachment(Store& store, const std::string& folder, const json& payload,
                                      const json& answer) {
  const auto key = message_key(member(payload, "id"));
  if (!key) return core::fail(core::Kind::refused, kBadMessageId);
  const json* index_value = member(payload, "index");
  const auto index = non_negative(index_value);
  if (!index) return core::fail(core::Kind::refused, kBadAttachment);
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

core::Status Store::record(mail::MailOp operation, const json& payload, const json& answer,
                           std::optional<std::vector<std::string>>* without_body) {
  return core::sentence_only(record_with_kind(operation, payload, answer, without_body));
}

core::FailingStatus Store::record_with_kind(mail::MailOp operation, const json& payload, const json& answer,
                                            std::optional<std::vector<std::string>>* without_body) {
  using mail::MailOp;
  const std::string folder = string_member(payload, "folder");
  switch (operation) {
    case MailOp::get:
      return upsert_message(folder, answer, true);
    case MailOp::list: {
      if (!list_validity(answer)) return core::ok();  // nothing at all is recorded
      std::vector<std::string> ids;
      bodiless_ = &ids;
      auto recorded = record_list(*this, folder, payload, answer);
      bodiless_ = nullptr;
      if (recorded && without_body) *without_body = std::move(ids);
      return recorded;
    }
    case MailOp::folders:
      return put_meta("folders", json{{"value", answer}, {"savedAt", core::now_ms()}});
    case MailOp::attachment:
      return record_attachment(*this, folder, payload, answer);
    case MailOp::move:
      return per_id(*this, folder, payload, "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3", nullptr);
    case MailOp::flags: {
      const json* read = member(payload, "read");
      if (read && read->is_boolean())
        if (auto done = per_id(*this, folder, payload,
                               "UPDATE messages SET is_read=?4 WHERE folder=?1 AND validity=?2 AND uid=?3", read);
            !done)
          return done;
      const json* starred = member(payload, "starred");
      if (starred && starred->is_boolean())
        return per_id(*this, folder, payload,
                      "UPDATE messages SET starred=?4 WHERE folder=?1 AND validity=?2 AND uid=?3", starred);
      return core::ok();
    }
    default:
      return core::ok();
  }
}

core::Status Store::record(std::string_view operation, const json& payload, const json& answer,
                           std::optional<std::vector<std::string>>* without_body) {
  return record(mail::read_mail_op(operation), payload, answer, without_body);
}

core::Status Store::forget(const mail::MessageRef& message) {
  auto statement = prepare("DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3");
  if (!statement) return core::fail(statement.error());
  return statement->bind(1, hashed_name(message.folder))
      .bind(2, std::int64_t{message.validity})
      .bind(3, std::int64_t{message.uid})
      .run();
}

core::Status Store::upsert_message(std::string_view folder, const json& message, bool with_body) {
  const auto key = message_key(member(message, "id"));
  if (!key) return core::ok();
  const auto [validity, uid] = *key;
  const std::string& digest = folder_digest(folder);
  const std::string preview_row = row_name(folder, validity, uid, "preview");
  const bool read = flag_member(message, "read");
  const bool starred = flag_member(message, "starred");

  // A list page upserts many messages in a row: both statements are prepared once per connection.
  // Nothing here reads the body: asking for it, even `body IS NOT NULL`, loads all of it; its
  // type alone is read from the row's header.
  auto existing = prepared(
      "SELECT is_read,starred,preview,typeof(body)='null' FROM messages INDEXED BY message_flags "
      "WHERE folder=?1 AND validity=?2 AND uid=?3");
  if (!existing) return core::fail(existing.error());
  bool unchanged = false;
  bool same_flags = false;
  bool stored_body = false;
  std::vector<std::uint8_t> stored_preview;
  {
    Statement& select = **existing;
    select.bind(1, digest).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto row = select.step();
    if (row && *row) {
      same_flags = (select.column_int(0) != 0) == read && (select.column_int(1) != 0) == starred;
      stored_body = select.column_int(3) == 0;
      const auto blob = select.column_blob(2);
      // A lookup or an earlier recording usually knows these very bytes; otherwise they are
      // opened here. A preview that no longer opens is simply written again.
      const auto known =
          remembered_preview_is(preview_row, blob, [&](const json& value) { return same_preview(value, message); });
      if (known) {
        unchanged = *known;
      } else {
        auto old = unseal(preview_row, blob);
        unchanged = old && same_preview(old->get(), message);
      }
      // The bytes are kept only where they are written again.
      if (unchanged && (!same_flags || with_body)) stored_preview.assign(blob.begin(), blob.end());
    }
    // Rewound at once, so the open statement holds no read lock.
    select.reset();
    if (!row) return core::fail(row.error());
  }
  if (bodiless_ && !with_body && !stored_body) bodiless_->push_back(member(message, "id")->get<std::string>());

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

namespace {

// Under the store lock, and only while the state's account is still the one the request ran
// for, runs `write` on the store in one transaction.
template <class Write>
core::Status in_one_transaction(const core_state::AppState& state, const mail::AccountConfig& account,
                                Write&& write) {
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
  if (auto written = write(*opened); !written) return written;
  run_before_commit();
  return transaction->commit();
}

}  // namespace

core::Status record_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         mail::MailOp operation, const json& payload, const json& answer,
                         WithoutBody* without_body) {
  if (without_body) *without_body = {};
  std::optional<std::vector<std::string>> bodiless;
  auto recorded = in_one_transaction(
      state, account, [&](store::Store& store) { return store.record(operation, payload, answer, &bodiless); });
  if (!recorded) return recorded;
  if (without_body && bodiless) *without_body = {true, std::move(*bodiless)};
  return core::ok();
}

core::Status forget_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         const mail::MessageRef& message) {
  return in_one_transaction(state, account, [&](store::Store& store) { return store.forget(message); });
}

core::Status record_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         std::string_view operation, const json& payload, const json& answer,
                         WithoutBody* without_body) {
  return record_live(state, account, mail::read_mail_op(operation), payload, answer, without_body);
}

namespace testing {

void set_before_commit(std::function<void()> hook) {
  std::lock_guard held(hook_mutex());
  before_commit() = std::move(hook);
}

}  // namespace testing

}  // namespace mail_cache
