#include "store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "store/payload.hpp"

namespace mail_cache {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStoreBusy = "Mailablage beschäftigt.";
constexpr const char* kNoDirectory = "Mailablage konnte nicht angelegt werden.";
constexpr const char* kNoFile = "Mailablage konnte nicht geöffnet werden.";
constexpr const char* kOldFileStays = "Alter Mail-Zwischenspeicher konnte nicht entfernt werden.";
constexpr const char* kBadData = "Ungültige Maildaten.";
constexpr const char* kBadKey = "Ungültiger Mailschlüssel.";
constexpr const char* kNotSealed = "Maildaten konnten nicht verschlüsselt werden.";
constexpr const char* kShortBlob = "Beschädigter Eintrag in der Mailablage.";
constexpr const char* kNotOpened = "Eintrag in der Mailablage konnte nicht entschlüsselt werden.";
constexpr const char* kBadPlain = "Beschädigte Maildaten.";
constexpr const char* kBadMessageId = "Ungültige Nachrichtenkennung.";
constexpr const char* kBadAttachment = "Ungültiger Anhang.";

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kPreviewChars = 250;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages ("
    "folder TEXT NOT NULL, validity INTEGER NOT NULL, uid INTEGER NOT NULL,"
    "preview BLOB NOT NULL, body BLOB, is_read INTEGER NOT NULL, starred INTEGER NOT NULL,"
    "saved_at INTEGER NOT NULL, PRIMARY KEY(folder,validity,uid));"
    "CREATE INDEX IF NOT EXISTS unread_messages ON messages(folder,is_read,uid DESC);"
    "CREATE TABLE IF NOT EXISTS attachments ("
    "folder TEXT NOT NULL, validity INTEGER NOT NULL, uid INTEGER NOT NULL, part INTEGER NOT NULL,"
    "value BLOB NOT NULL, PRIMARY KEY(folder,validity,uid,part),"
    "FOREIGN KEY(folder,validity,uid) REFERENCES messages(folder,validity,uid) ON DELETE CASCADE);";

using core::parse_u32;

using payload::flag_member;
using payload::member;
using payload::string_member;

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

// The message as a list shows it: the body cut to its first 250 characters, no long parts, and
// flags that live in their own columns.
json preview_of(const json& message) {
  // Built member by member: copying the whole message would copy its long parts only to drop them.
  json preview = json::object();
  if (message.is_object())
    for (const auto& [name, value] : message.items())
      if (name != "body" && name != "calendar" && name != "bodyHtml" && name != "read" && name != "starred")
        preview.emplace(name, value);
  std::string body = string_member(message, "body");
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kPreviewChars && pos < body.size(); ++count)
    if (!core::next_code_point(body, pos)) ++pos;
  body.resize(pos);
  preview["body"] = std::move(body);
  preview["read"] = false;
  preview["starred"] = false;
  return preview;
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

}  // namespace

std::string hashed_name(std::string_view text) { return core::crypto::sha256_hex(text); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_message_key(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto validity = parse_u32(text.substr(0, colon));
  auto uid = parse_u32(text.substr(colon + 1));
  if (!validity || !uid) return std::nullopt;
  return std::pair{*validity, *uid};
}

namespace store {

std::string row_name(std::string_view folder, std::uint32_t validity, std::uint32_t uid, std::string_view last) {
  std::string name(folder);
  name += ':';
  name += std::to_string(validity);
  name += ':';
  name += std::to_string(uid);
  name += ':';
  name += last;
  return name;
}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), failed_(std::exchange(other.failed_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    failed_ = std::exchange(other.failed_, false);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (!statement_ || sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) failed_ = true;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL instead of the empty text.
  const char* data = text.data() ? text.data() : "";
  if (!statement_ || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      sqlite3_bind_text(statement_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    failed_ = true;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kNone = 0;
  const void* data = bytes.data() ? static_cast<const void*>(bytes.data()) : &kNone;
  if (!statement_ || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      sqlite3_bind_blob(statement_, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    failed_ = true;
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (!statement_ || sqlite3_bind_null(statement_, index) != SQLITE_OK) failed_ = true;
  return *this;
}

core::Result<bool> Statement::step() {
  if (!statement_ || failed_) return core::fail(storage_error());
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(storage_error());
}

core::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return core::fail(row.error());
    if (!*row) return core::ok();
  }
}

void Statement::reset() {
  if (!statement_) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  failed_ = false;
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(statement_, column); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (!data || size <= 0) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::string Statement::column_text(int column) const {
  const unsigned char* data = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (!data || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// ---- Transaction

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
}

core::Status Transaction::commit() {
  if (!connection_) return core::fail(storage_error());
  // A failed COMMIT leaves the transaction open; dropping it then rolls it back.
  if (sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return core::fail(storage_error());
  connection_ = nullptr;
  return core::ok();
}

// ---- Store

Store::Store(Store&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      prepared_(std::move(other.prepared_)),
      location_(std::move(other.location_)),
      file_(std::move(other.file_)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    prepared_.clear();
    sqlite3_close_v2(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
    prepared_ = std::move(other.prepared_);
    location_ = std::move(other.location_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Store::~Store() {
  prepared_.clear();
  sqlite3_close_v2(connection_);
}

namespace {

// Replays the old cache file's answers, oldest first, and marks the store as having done so.
core::Status migrate_old_cache(Store& store, const CacheLocation& location) {
  const Cache old = Cache::load(location);
  std::vector<const Entry*> entries;
  entries.reserve(old.entries.size());
  for (const auto& [key, entry] : old.entries) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry* a, const Entry* b) { return a->saved_at < b->saved_at; });
  for (const Entry* entry : entries) {
    // Older versions kept only these answers complete enough to replay.
    if (entry->kind != "get" && entry->kind != "list" && entry->kind != "folders") continue;
    const json* id = member(entry->value.get(), "id");
    const json payload = {{"folder", entry->folder}, {"unreadOnly", entry->unread_only}, {"id", id ? *id : json()}};
    auto recorded = store.record(entry->kind, payload, entry->value.get());
    if (!recorded) {
      // An entry our own checks refuse cannot be replayed; it must not block the store forever.
      if (recorded.error() == kBadMessageId || recorded.error() == kBadAttachment) continue;
      return recorded;
    }
  }
  return store.put_meta("format", json{{"version", 1}});
}

}  // namespace

core::Result<Store> Store::open(const CacheLocation& location) { return open_file(location, true); }

core::Result<Store> Store::open_without_migration(const CacheLocation& location) { return open_file(location, false); }

core::Result<Store> Store::open_file(const CacheLocation& location, bool migrate) {
  Store store;
  store.location_ = location;
  store.file_ = fs::path(location.path).replace_extension("sqlite3");
  // The C calls below would cut such a path short and open another file.
  if (store.file_.native().find('\0') != std::string::npos) return core::fail(storage_error());

  std::error_code error;
  const fs::path directory = store.file_.parent_path();
  if (!directory.empty()) {
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory, error)) return core::fail(kNoDirectory);
  }
  // SQLite then opens a file that was made private from the start.
  const int fd = ::open(store.file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(kNoFile);
  ::close(fd);

  // An absolute name never starts with "file:", so the URI flag cannot reinterpret it.
  const fs::path absolute = fs::absolute(store.file_, error);
  if (error) return core::fail(storage_error());
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(absolute.c_str(), &store.connection_, flags, nullptr) != SQLITE_OK)
    return core::fail(storage_error());
  if (sqlite3_busy_timeout(store.connection_, 5000) != SQLITE_OK) return core::fail(storage_error());
  if (auto schema = store.exec(kSchema); !schema) return core::fail(schema.error());
  if (!migrate) return store;

  auto transaction = store.begin();
  if (!transaction) return core::fail(transaction.error());
  auto format = store.meta("format");
  if (!format) return core::fail(format.error());
  if (!*format) {
    if (auto migrated = migrate_old_cache(store, location); !migrated) return core::fail(migrated.error());
  }
  if (auto committed = transaction->commit(); !committed) return core::fail(committed.error());

  // Every open retries this until the leftover file is gone.
  const auto status = fs::symlink_status(location.path, error);
  if (error && status.type() != fs::file_type::not_found) return core::fail(kOldFileStays);
  if (status.type() != fs::file_type::not_found) {
    fs::remove(location.path, error);
    if (error) return core::fail(kOldFileStays);
  }
  return store;
}

core::Result<std::vector<std::uint8_t>> Store::seal(std::string_view row, const json& value) const {
  core::SecureBuffer text;
  try {
    std::string dumped = value.dump();
    text.append(dumped);
    core::secure_zero(dumped);
  } catch (const std::exception&) {
    return core::fail(kBadData);
  }
  auto nonce = core::crypto::random_bytes(kNonceBytes);
  if (!nonce) return core::fail(kNotSealed);
  if (location_.key.size() != kKeyBytes) return core::fail(kBadKey);
  const std::string associated = location_.name + ":" + std::string(row);
  auto sealed = core::crypto::seal(location_.key.view(), *nonce, text.view(), associated);
  text.clear();
  if (!sealed) return core::fail(kNotSealed);
  std::vector<std::uint8_t> blob;
  blob.reserve(nonce->size() + sealed->size());
  blob.insert(blob.end(), nonce->begin(), nonce->end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

core::Result<core::json::Value> Store::unseal(std::string_view row, std::span<const std::uint8_t> blob) const {
  if (blob.size() < kNonceBytes + kTagBytes) return core::fail(kShortBlob);
  if (location_.key.size() != kKeyBytes) return core::fail(kBadKey);
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  const std::string associated = location_.name + ":" + std::string(row);
  auto plain =
      core::crypto::open(location_.key.view(), bytes.substr(0, kNonceBytes), bytes.substr(kNonceBytes), associated);
  if (!plain) return core::fail(kNotOpened);
  try {
    json value = json::parse(plain->view(), nullptr, false);
    if (value.is_discarded()) return core::fail(kBadPlain);
    return core::json::Value(std::move(value));
  } catch (const std::exception&) {
    return core::fail(kBadPlain);
  }
}

core::Result<std::optional<core::json::Value>> Store::meta(std::string_view name) {
  auto select = prepare("SELECT value FROM meta WHERE name=?1");
  if (!select) return core::fail(select.error());
  select->bind(1, hashed_name(name));
  auto row = select->step();
  if (!row) return core::fail(row.error());
  if (!*row) return std::optional<core::json::Value>();
  auto value = unseal(name, select->column_blob(0));
  if (!value) return core::fail(value.error());
  return std::optional<core::json::Value>(std::move(*value));
}

core::Status Store::put_meta(std::string_view name, const json& value) {
  auto sealed = seal(name, value);
  if (!sealed) return core::fail(sealed.error());
  auto insert = prepare("INSERT INTO meta VALUES (?1,?2) ON CONFLICT(name) DO UPDATE SET value=excluded.value");
  if (!insert) return core::fail(insert.error());
  return insert->bind(1, hashed_name(name)).bind_blob(2, *sealed).run();
}

std::string Store::selection_key(const json& payload) {
  core::json::Writer out;
  out.begin_array().string("selection");
  if (const json* folder = member(payload, "folder"))
    out.value(*folder);
  else
    out.null();
  const json* unread = member(payload, "unreadOnly");
  out.boolean(unread && unread->is_boolean() && unread->get<bool>());
  out.string(trimmed_query(payload));
  out.end_array();
  return out.take_string();
}

core::Result<Statement> Store::prepare(std::string_view sql) {
  if (!connection_ || sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return core::fail(storage_error());
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK ||
      !statement) {
    sqlite3_finalize(statement);
    return core::fail(storage_error());
  }
  return Statement(statement);
}

core::Result<Statement*> Store::prepared(std::string_view sql) {
  for (auto& [text, statement] : prepared_) {
    if (text != sql) continue;
    statement.reset();
    return &statement;
  }
  auto statement = prepare(sql);
  if (!statement) return core::fail(statement.error());
  prepared_.emplace_back(std::string(sql), std::move(*statement));
  return &prepared_.back().second;
}

core::Status Store::exec(std::string_view sql) {
  if (!connection_) return core::fail(storage_error());
  const std::string text(sql);
  if (text.find('\0') != std::string::npos) return core::fail(storage_error());
  if (sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return core::fail(storage_error());
  return core::ok();
}

core::Result<Transaction> Store::begin() {
  if (auto begun = exec("BEGIN DEFERRED"); !begun) return core::fail(begun.error());
  return Transaction(connection_);
}

// ---- Recording

namespace {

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

core::Status record_list(Store& store, const std::string& folder, const json& payload, const json& answer) {
  const auto validity = non_negative(member(answer, "validity"));
  if (!validity || *validity > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return core::ok();
  const std::string digest = hashed_name(folder);

  // Two ranges of the primary key: with validity<>?2 SQLite walks the folder's rows through the
  // unread index and reads every row of the folder.
  for (const char* sql : {"DELETE FROM messages WHERE folder=?1 AND validity<?2",
                          "DELETE FROM messages WHERE folder=?1 AND validity>?2"}) {
    auto outdated = store.prepare(sql);
    if (!outdated) return core::fail(outdated.error());
    if (auto done = outdated->bind(1, digest).bind(2, *validity).run(); !done) return done;
  }

  const json* all = sync_set(answer, "all");
  if (all) {
    // The set goes through a table of the connection, never into the statement's text.
    if (auto made = store.exec("CREATE TEMP TABLE IF NOT EXISTS alive(uid INTEGER PRIMARY KEY); DELETE FROM alive;");
        !made)
      return made;
    auto insert = store.prepare("INSERT OR IGNORE INTO alive VALUES (?1)");
    if (!insert) return core::fail(insert.error());
    for (const json& uid : *all) {
      const auto value = non_negative(&uid);
      if (!value) continue;
      insert->reset();
      if (auto done = insert->bind(1, *value).run(); !done) return done;
    }
    auto gone =
        store.prepare("DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid NOT IN (SELECT uid FROM alive)");
    if (!gone) return core::fail(gone.error());
    if (auto done = gone->bind(1, digest).bind(2, *validity).run(); !done) return done;
  }

  const std::string query = trimmed_query(payload);
  const bool unread_only = flag_member(payload, "unreadOnly");
  const json* selected = sync_set(answer, "selected");
  if (unread_only && query.empty() && selected) {
    std::set<std::int64_t> unread;
    for (const json& uid : *selected)
      if (const auto value = non_negative(&uid)) unread.insert(*value);
    auto stored = store.prepare("SELECT uid FROM messages WHERE folder=?1 AND validity=?2");
    if (!stored) return core::fail(stored.error());
    stored->bind(1, digest).bind(2, *validity);
    std::vector<std::int64_t> uids;
    for (;;) {
      auto row = stored->step();
      if (!row) return core::fail(row.error());
      if (!*row) break;
      uids.push_back(stored->column_int(0));
    }
    auto update = store.prepare("UPDATE messages SET is_read=?4 WHERE folder=?1 AND validity=?2 AND uid=?3");
    if (!update) return core::fail(update.error());
    for (const std::int64_t uid : uids) {
      update->reset();
      update->bind(1, digest).bind(2, *validity).bind(3, uid).bind(4, std::int64_t{unread.contains(uid) ? 0 : 1});
      if (auto done = update->run(); !done) return done;
    }
  }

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
  auto sealed = store.seal(row_name(folder, key->first, key->second, "attachment:" + std::to_string(*index)), answer);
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

}  // namespace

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
  const json preview = preview_of(message);
  const bool read = flag_member(message, "read");
  const bool starred = flag_member(message, "starred");

  // A list page upserts many messages in a row: both statements are prepared once per store.
  auto existing = prepared(
      "SELECT preview,body IS NOT NULL,is_read,starred FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3");
  if (!existing) return core::fail(existing.error());
  bool unchanged = false;
  bool same_flags = false;
  std::vector<std::uint8_t> stored_preview;
  {
    Statement& select = **existing;
    select.bind(1, digest).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto row = select.step();
    if (row && *row) {
      const auto blob = select.column_blob(0);
      stored_preview.assign(blob.begin(), blob.end());
      same_flags = (select.column_int(2) != 0) == read && (select.column_int(3) != 0) == starred;
    }
    // Rewound at once, so the open statement holds no read lock.
    select.reset();
    if (!row) return core::fail(row.error());
    if (*row) {
      // A preview that no longer opens is simply written again.
      auto old = unseal(preview_row, stored_preview);
      unchanged = old && old->get() == preview;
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
  if (unchanged) {
    preview_bytes = std::move(stored_preview);
  } else {
    auto sealed = seal(preview_row, preview);
    if (!sealed) return core::fail(sealed.error());
    preview_bytes = std::move(*sealed);
  }

  auto prepared_upsert = prepared(
      "INSERT INTO messages VALUES (?1,?2,?3,?4,?5,?6,?7,?8) "
      "ON CONFLICT(folder,validity,uid) DO UPDATE SET preview=excluded.preview,"
      "body=COALESCE(excluded.body,messages.body),is_read=excluded.is_read,starred=excluded.starred,"
      "saved_at=excluded.saved_at");
  if (!prepared_upsert) return core::fail(prepared_upsert.error());
  Statement& upsert = **prepared_upsert;
  upsert.bind(1, digest).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid}).bind_blob(4, preview_bytes);
  if (body)
    upsert.bind_blob(5, *body);
  else
    upsert.bind_null(5);
  auto done = upsert.bind(6, std::int64_t{read ? 1 : 0})
                  .bind(7, std::int64_t{starred ? 1 : 0})
                  .bind(8, core::now_ms())
                  .run();
  upsert.reset();
  return done;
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
  auto opened = store::Store::open(*location);
  if (!opened) return core::fail(opened.error());
  auto transaction = opened->begin();
  if (!transaction) return core::fail(transaction.error());
  if (auto recorded = opened->record(operation, payload, answer); !recorded) return recorded;
  return transaction->commit();
}

}  // namespace mail_cache
