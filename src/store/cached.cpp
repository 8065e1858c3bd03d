// Offline answers: folders, list pages, messages and attachments from the account's store
// alone, under the store lock for the whole call and without any network.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/mail_cache.hpp"
#include "store/payload.hpp"
#include "store/prefetch.hpp"
#include "store/store.hpp"

namespace mail_cache {

namespace {

using nlohmann::json;
using store::Store;

constexpr const char* kBadKind = "Ungültiger Mailablage-Zugriff.";
constexpr const char* kStoreBusy = "Mailablage ist beschäftigt.";
constexpr const char* kBadId = "Ungültige Nachrichtenkennung.";
constexpr const char* kBadAttachment = "Ungültiger Anhang.";

// Used when the payload has no limit or one that is not a non-negative number.
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 10'000;
// 2^32, one more than the largest 32-bit uid, so the exclusive test uid<?3 lets even 4294967295
// through when there is no cursor.
constexpr std::int64_t kAboveEveryUid = std::int64_t{1} << 32;

using payload::member;

std::string folder_of(const json& p) { return payload::string_member(p, "folder"); }
std::optional<std::uint64_t> non_negative(const json& value) { return payload::non_negative(&value); }

// A limit outside the range is moved into it rather than refused: 0 becomes 1, 250 stays, 50000
// becomes 10000. With at least one row allowed, a page that has matching rows is never empty.
std::int64_t page_size(const json& payload) {
  const json* limit = member(payload, "limit");
  if (!limit) return kDefaultLimit;
  auto n = non_negative(*limit);
  if (!n) return kDefaultLimit;
  if (*n == 0) return 1;
  // Compared while still unsigned, so that a huge value cannot turn negative in the cast.
  return *n > static_cast<std::uint64_t>(kMaxLimit) ? kMaxLimit : static_cast<std::int64_t>(*n);
}

// The pair is validity first, then uid. A missing id, one that is not a string and one that does
// not parse all give the same error.
core::Result<std::pair<std::uint32_t, std::uint32_t>> message_key(const json& payload) {
  const json* id = member(payload, "id");
  if (!id || !id->is_string()) return core::fail(kBadId);
  auto key = parse_message_key(id->get_ref<const std::string&>());
  if (!key) return core::fail(kBadId);
  return *key;
}

// A JSON null is a successful answer meaning that nothing is stored; errors are kept for a store
// that could not be read. The other readers here use null the same way.
core::Result<json> stored_folders(Store& store) {
  auto value = store.meta("folders");
  if (!value) return core::fail(value.error());
  if (!*value) return json(nullptr);
  return (*value)->get();
}

core::Result<json> stored_message(Store& store, const json& payload) {
  auto key = message_key(payload);
  if (!key) return core::fail(key.error());
  const auto [validity, uid] = *key;
  const std::string folder = folder_of(payload);
  // The folder column is matched by the hashed name, while row_name below is given the folder's
  // own name. Mixing the two up would find no row or ask for the wrong sealed name.
  const std::string digest = hashed_name(folder);
  // A row can exist without a body; it then counts as not stored and the answer is null.
  auto statement = store.prepare(
      "SELECT body,is_read,starred,saved_at FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3 "
      "AND body IS NOT NULL");
  if (!statement) return core::fail(statement.error());
  statement->bind(1, std::string_view(digest)).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
  auto row = statement->step();
  if (!row) return core::fail(row.error());
  if (!*row) return json(nullptr);
  auto message = store.unseal(store::row_name(folder, validity, uid, "body"), statement->column_blob(0));
  if (!message) return core::fail(message.error());
  json value = std::move(message->get());
  // The row's columns decide both flags, over whatever the sealed body says. The statement has not
  // been stepped again, so its columns still belong to this row.
  if (value.is_object()) {
    value["read"] = statement->column_int(1) != 0;
    value["starred"] = statement->column_int(2) != 0;
  }
  return json{{"value", std::move(value)}, {"savedAt", statement->column_int(3)}};
}

core::Result<json> stored_attachment(Store& store, const json& payload) {
  auto key = message_key(payload);
  if (!key) return core::fail(key.error());
  const json* index_value = member(payload, "index");
  // An absent index ends up as an empty optional too, so it gets the same error as an unusable
  // one.
  auto index = index_value ? non_negative(*index_value) : std::nullopt;
  if (!index) return core::fail(kBadAttachment);
  // No message has that many parts; nothing can be stored under it.
  if (*index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return json(nullptr);
  const auto [validity, uid] = *key;
  const std::string folder = folder_of(payload);
  const std::string digest = hashed_name(folder);
  auto statement =
      store.prepare("SELECT value FROM attachments WHERE folder=?1 AND validity=?2 AND uid=?3 AND part=?4");
  if (!statement) return core::fail(statement.error());
  statement->bind(1, std::string_view(digest))
      .bind(2, std::int64_t{validity})
      .bind(3, std::int64_t{uid})
      .bind(4, static_cast<std::int64_t>(*index));
  auto row = statement->step();
  if (!row) return core::fail(row.error());
  if (!*row) return json(nullptr);
  // The part number belongs to the sealed name, as in "attachment:2" for index 2, and must be the
  // same number that the query was bound to.
  auto value = store.unseal(store::row_name(folder, validity, uid, "attachment:" + std::to_string(*index)),
                            statement->column_blob(0));
  if (!value) return core::fail(value.error());
  // The query reads no stored time, so savedAt is the moment of this answer.
  return json{{"value", std::move(value->get())}, {"savedAt", core::now_ms()}};
}

// Builds one page, newest uid first. The folder's record gives the validity, which the cursor and
// any stored search selection must share; then the rows are walked, counted and turned into total
// and next. A folder without a record answers null, not an empty page.
core::Result<json> stored_page(Store& store, const json& payload) {
  const mail::ListRequest request = mail::read_list_request(payload);
  const std::string& folder = request.folder;
  auto folder_meta = store.meta("folder:" + folder);
  if (!folder_meta) return core::fail(folder_meta.error());
  if (!*folder_meta) return json(nullptr);
  const json& state = (*folder_meta)->get();
  std::uint32_t validity = 0;
  if (const json* v = member(state, "validity")) {
    if (auto n = non_negative(*v)) validity = static_cast<std::uint32_t>(*n);
  }

  std::int64_t bound = kAboveEveryUid;
  if (request.cursor) {
    auto key = parse_message_key(*request.cursor);
    if (!key) return core::fail(kBadId);
    // Uids can only be compared within one validity, so a cursor from another one has no place in
    // this folder's order.
    if (key->first != validity) return json(nullptr);
    // The bound is exclusive: a cursor naming uid 50 continues with 49 or lower, so the last
    // message of the previous page is not repeated.
    bound = key->second;
  }
  const std::int64_t limit = page_size(payload);
  const bool unread_only = request.unread_only_as_key();
  const std::string query = request.query_trimmed();

  std::optional<std::set<std::uint64_t>> selection;
  std::optional<std::uint64_t> selection_total;
  // A search is answered only from a selection stored for the same request; without one the answer
  // is null.
  if (!query.empty()) {
    auto selected = store.meta(Store::selection_key_of(request));
    if (!selected) return core::fail(selected.error());
    if (!*selected) return json(nullptr);
    const json& found = (*selected)->get();
    const json* found_validity = member(found, "validity");
    auto same = found_validity ? non_negative(*found_validity) : std::nullopt;
    if (!same || *same != validity) return json(nullptr);
    // Set before the ids are read: a selection without ids must match no row, whereas an unset one
    // would let every row through.
    selection.emplace();
    if (const json* ids = member(found, "ids"); ids && ids->is_array()) {
      for (const json& id : *ids)
        if (auto n = non_negative(id)) selection->insert(*n);
    }
    if (const json* total = member(found, "total")) selection_total = non_negative(*total);
  }

  const std::string digest = hashed_name(folder);
  // The rows of "folder, validity below the bound (unread only), newest first". An unread-only
  // walk goes through the unread index: in a mostly read folder the key order would read every
  // read row's body pages just to find its flag. The full walk goes through the flags index,
  // which holds both flags, so that of each row only the preview is read.
  auto rows = store.prepare(
      unread_only ? "SELECT uid,is_read,starred,preview FROM messages INDEXED BY unread_messages "
                    "WHERE folder=?1 AND is_read=0 AND uid<?3 AND validity=?2 ORDER BY uid DESC"
                  : "SELECT uid,is_read,starred,preview FROM messages INDEXED BY message_flags "
                    "WHERE folder=?1 AND validity=?2 AND uid<?3 ORDER BY uid DESC");
  if (!rows) return core::fail(rows.error());
  rows->bind(1, std::string_view(digest)).bind(2, std::int64_t{validity}).bind(3, bound);
  json messages = json::array();
  bool more = false;
  for (;;) {
    auto row = rows->step();
    if (!row) return core::fail(row.error());
    if (!*row) break;
    const std::int64_t uid = rows->column_int(0);
    // Skipped before the limit is looked at, so rows outside the selection neither fill the page
    // nor count as more.
    if (selection && !selection->contains(static_cast<std::uint64_t>(uid))) continue;
    // Reached only with a further matching row in hand: with a limit of 2, the third match sets
    // more and is not unsealed.
    if (static_cast<std::int64_t>(messages.size()) == limit) {
      more = true;
      break;
    }
    const auto u = static_cast<std::uint32_t>(uid);
    const bool read = rows->column_int(1) != 0;
    const bool starred = rows->column_int(2) != 0;
    auto preview = store.unseal(store::row_name(folder, validity, u, "preview"), rows->column_blob(3));
    // One preview that cannot be unsealed fails the whole page instead of leaving a gap in it.
    if (!preview) return core::fail(preview.error());
    json record = std::move(preview->get());
    if (record.is_object()) {
      record["read"] = read;
      record["starred"] = starred;
    }
    messages.push_back(std::move(record));
  }

  // The folder's stored rows of this validity (unread only). Both forms count from an index alone:
  // the unread count takes the folder's unread rows and subtracts those of other validities,
  // which are found by key ranges and are almost always none.
  auto counter = store.prepare(
      unread_only ? "SELECT (SELECT COUNT(*) FROM messages INDEXED BY unread_messages WHERE folder=?1 AND is_read=0)"
                    " - (SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity<?2 AND +is_read=0)"
                    " - (SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity>?2 AND +is_read=0)"
                  : "SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity=?2");
  if (!counter) return core::fail(counter.error());
  counter->bind(1, std::string_view(digest)).bind(2, std::int64_t{validity});
  auto counted = counter->step();
  if (!counted) return core::fail(counted.error());
  // Counts the whole folder, regardless of the cursor and the selection.
  const std::uint64_t count = *counted ? static_cast<std::uint64_t>(counter->column_int(0)) : 0;

  // A selection's own total wins when it has one. For a full listing the folder's recorded total
  // may only raise the count: 40 stored rows and a recorded 900 give 900, a recorded 30 leaves 40.
  // An unread-only listing keeps the count.
  std::uint64_t total = count;
  if (selection) {
    if (selection_total) total = *selection_total;
  } else if (!unread_only) {
    if (const json* t = member(state, "total"))
      if (auto n = non_negative(*t); n && *n > total) total = *n;
  }

  json next = nullptr;
  // With 40 rows stored of 900, the last stored page still gets a next, as the folder goes on
  // beyond the store. An empty page has no last message to continue from, so its next stays null.
  if (!messages.empty() && (more || total > count)) {
    const json& last = messages.back();
    if (const json* id = member(last, "id")) next = *id;
  }
  json saved_at = nullptr;
  if (const json* s = member(state, "savedAt")) saved_at = *s;
  return json{{"value",
               {{"messages", std::move(messages)},
                {"total", total},
                {"next", std::move(next)},
                {"validity", validity},
                {"completeLoaded", true}}},
              {"savedAt", std::move(saved_at)}};
}

}  // namespace

// The kind is checked before any lock is taken; a missing or non-string kind is refused like an
// unknown one.
core::Result<core::json::Value> cached(const core_state::AppState& state, const core::json::Value& payload) {
  const json& p = payload.get();
  using mail::MailOp;
  const json* kind_value = member(p, "kind");
  const MailOp kind = kind_value && kind_value->is_string() ? mail::read_mail_op(kind_value->get_ref<const std::string&>())
                                                            : MailOp::unknown;
  switch (kind) {
    case MailOp::folders:
    case MailOp::list:
    case MailOp::get:
    case MailOp::attachment:
      break;
    default:
      return core::fail(kBadKind);
  }

  // Declared ahead of the lock guard, so it already exists while the lock is waited for and goes
  // only after the lock is released.
  const prefetch::PageInFlight page;
  auto held = state.store_lock.lock();
  if (!held) return core::fail(kStoreBusy);
  // Although this call only reads mail, the first use of a vault without a store key makes and
  // saves one here, and a locked vault fails here.
  auto location = cache_location(state, true);
  if (!location) return core::fail(location.error());
  auto store = Store::kept(state, *location);
  if (!store) return core::fail(store.error());

  // The last branch takes attachment for granted because the switch above let only four kinds
  // through; a kind added there needs its own branch here.
  core::Result<json> answer = kind == MailOp::folders ? stored_folders(*store)
                              : kind == MailOp::list  ? stored_page(*store, p)
                              : kind == MailOp::get   ? stored_message(*store, p)
                                                      : stored_attachment(*store, p);
  if (!answer) return core::fail(answer.error());
  return core::json::Value(std::move(*answer));
}

}  // namespace mail_cache
