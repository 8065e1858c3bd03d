#include "store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "store/payload.hpp"
#include "vault/durable.hpp"

namespace mail_cache {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNoDirectory = "Mailablage konnte nicht angelegt werden.";
constexpr const char* kNoFile = "Mailablage konnte nicht geöffnet werden.";
constexpr const char* kOldFileStays = "Alter Mail-Zwischenspeicher konnte nicht entfernt werden.";
constexpr const char* kBadData = "Ungültige Maildaten.";
constexpr const char* kBadKey = "Ungültiger Mailschlüssel.";
constexpr const char* kNotSealed = "Maildaten konnten nicht verschlüsselt werden.";
constexpr const char* kShortBlob = "Beschädigter Eintrag in der Mailablage.";
constexpr const char* kNotOpened = "Eintrag in der Mailablage konnte nicht entschlüsselt werden.";
constexpr const char* kBadPlain = "Beschädigte Maildaten.";

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Connections one thread keeps open at most; the least recently used goes first.
constexpr std::size_t kKeptPerThread = 8;
// Previews remembered per store at most: a few of the largest listed pages (1,000 each).
constexpr std::size_t kRememberedPreviews = 3'000;

// The schema script: the pragmas, which cannot run inside a transaction, then the tables and
// indexes. These are made inside a transaction: the take-over's, when the connection opens for
// it, else one of their own; a new file then costs one synced commit for all of it.
// `message_flags` answers a row's flags without its record: they sit behind the body, and
// reading them from the row walks every overflow page of the body. A file made before it
// existed gains it on its next open.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages ("
    "folder TEXT NOT NULL, validity INTEGER NOT NULL, uid INTEGER NOT NULL,"
    "preview BLOB NOT NULL, body BLOB, is_read INTEGER NOT NULL, starred INTEGER NOT NULL,"
    "saved_at INTEGER NOT NULL, PRIMARY KEY(folder,validity,uid));"
    "CREATE INDEX IF NOT EXISTS unread_messages ON messages(folder,is_read,uid DESC);"
    "CREATE INDEX IF NOT EXISTS message_flags ON messages(folder,validity,uid,is_read,starred);"
    "CREATE TABLE IF NOT EXISTS attachments ("
    "folder TEXT NOT NULL, validity INTEGER NOT NULL, uid INTEGER NOT NULL, part INTEGER NOT NULL,"
    "value BLOB NOT NULL, PRIMARY KEY(folder,validity,uid,part),"
    "FOREIGN KEY(folder,validity,uid) REFERENCES messages(folder,validity,uid) ON DELETE CASCADE);";

using core::parse_u32;

using payload::member;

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

// ---- Connection

// One SQLite connection with the statements prepared on it, used only by the thread that
// opened it. It holds no key: every Store that uses it brings its own location.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    prepared_.clear();
    for (auto& statement : control_) statement = Statement();
    sqlite3_close_v2(db);
  }

  core::Result<Statement> prepare(std::string_view sql) const {
    if (!db || sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return core::fail(storage_error());
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK ||
        !statement) {
      sqlite3_finalize(statement);
      return core::fail(storage_error());
    }
    return Statement(statement);
  }

  core::Result<Statement*> prepared(std::string_view sql) {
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

  // Back to the state a next user expects: no statement holding a read lock, no transaction.
  void settle() {
    for (auto& [text, statement] : prepared_) statement.reset();
    if (db && !sqlite3_get_autocommit(db)) (void)control(Control::rollback);
  }

  // BEGIN, COMMIT and ROLLBACK, each prepared once: parsing them anew for every transaction
  // costs more than a warm refresh's reads.
  enum class Control { begin, commit, rollback };
  bool control(Control which) {
    static constexpr const char* kText[] = {"BEGIN DEFERRED", "COMMIT", "ROLLBACK"};
    Statement& statement = control_[static_cast<int>(which)];
    if (!statement.statement_) {
      auto made = prepare(kText[static_cast<int>(which)]);
      if (!made) return false;
      statement = std::move(*made);
    }
    const int rc = sqlite3_step(statement.statement_);
    sqlite3_reset(statement.statement_);
    return rc == SQLITE_DONE;
  }

  sqlite3* db = nullptr;
  bool has_tables = false;  // the tables and indexes were made, or found, on this connection
  bool taken_over = false;  // the take-over of the old cache file ran on this connection
  dev_t device = 0;         // the store file it was opened on
  ino_t inode = 0;

 private:
  // Finalised before the connection closes; a list keeps handed-out addresses.
  std::list<std::pair<std::string, Statement>> prepared_;
  Statement control_[3];
};

// ---- Transaction

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_) (void)connection_->control(Connection::Control::rollback);
}

core::Status Transaction::commit() {
  if (!connection_) return core::fail(storage_error());
  // A failed COMMIT leaves the transaction open; dropping it then rolls it back.
  if (!connection_->control(Connection::Control::commit)) return core::fail(storage_error());
  connection_ = nullptr;
  return core::ok();
}

namespace {

// Makes the tables and indexes in a transaction of their own, once per connection.
core::Status make_tables(Connection& connection) {
  if (connection.has_tables) return core::ok();
  const std::string script = std::string("BEGIN;") + kTables + "COMMIT;";
  if (sqlite3_exec(connection.db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return core::fail(storage_error());
  }
  connection.has_tables = true;
  return core::ok();
}

// Creates the directory (0700) and the file (0600), opens it and sets the pragmas; the tables are
// made by the caller, alone or inside the take-over.
core::Result<std::shared_ptr<Connection>> connect(const fs::path& file) {
  std::error_code error;
  const fs::path directory = file.parent_path();
  if (!directory.empty() && !vault::make_private_directories(directory, error)) return core::fail(kNoDirectory);
  // SQLite then opens a file that was made private from the start.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(kNoFile);
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!known) return core::fail(kNoFile);

  // An absolute name never starts with "file:", so the URI flag cannot reinterpret it.
  const fs::path absolute = fs::absolute(file, error);
  if (error) return core::fail(storage_error());
  auto connection = std::make_shared<Connection>();
  connection->device = status.st_dev;
  connection->inode = status.st_ino;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(absolute.c_str(), &connection->db, flags, nullptr) != SQLITE_OK)
    return core::fail(storage_error());
  if (sqlite3_busy_timeout(connection->db, 5000) != SQLITE_OK) return core::fail(storage_error());
  if (sqlite3_exec(connection->db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) return core::fail(storage_error());
  return connection;
}

// Every open retries this until the leftover file is gone.
core::Status remove_old_file(const CacheLocation& location) {
  std::error_code error;
  const auto status = fs::symlink_status(location.path, error);
  if (error && status.type() != fs::file_type::not_found) return core::fail(kOldFileStays);
  if (status.type() != fs::file_type::not_found) {
    fs::remove(location.path, error);
    if (error) return core::fail(kOldFileStays);
  }
  return core::ok();
}

// The connections this thread keeps, most recently used last. Each remembers the epoch of the
// state it was opened for; an epoch that ended or moved on retires it at the next use.
struct Kept {
  std::string file;
  std::weak_ptr<std::atomic<std::uint64_t>> epoch_of;
  std::uint64_t epoch = 0;
  std::shared_ptr<Connection> connection;
};

std::vector<Kept>& kept_here() {
  thread_local std::vector<Kept> kept;
  return kept;
}

bool retired(const Kept& kept, const core_state::AppState& state) {
  const auto owner = kept.epoch_of.lock();
  return !owner || (owner == state.store_epoch && kept.epoch != owner->load());
}

// Still the file the connection was opened on: neither removed nor replaced.
bool same_file(const Connection& connection, const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && status.st_dev == connection.device && status.st_ino == connection.inode;
}

// Previews once unsealed or sealed, with their sealed bytes, for each store file and name: a
// warm refresh finds its page here and unseals nothing. Shared by every thread, since each
// request may run on another, and bound to the state's store epoch as kept connections are.
// Only the very bytes a value came from find it, so a row written anew is unsealed again.
class PreviewMemory {
 public:
  struct Remembered {
    std::vector<std::uint8_t> sealed;
    json value;
  };
  using Rows = std::unordered_map<std::string, Remembered>;

  // Runs `use` on the rows of `file` and `name` for this epoch, under the memory's lock.
  template <class Use>
  auto with_rows(const std::string& file, const std::string& name,
                 const std::shared_ptr<std::atomic<std::uint64_t>>& epoch_of, std::uint64_t epoch, Use&& use) {
    std::lock_guard held(mutex_);
    std::erase_if(stores_, [&](const Entry& e) {
      const auto owner = e.epoch_of.lock();
      return !owner || (owner == epoch_of && e.epoch != owner->load());
    });
    auto found = std::find_if(stores_.begin(), stores_.end(), [&](const Entry& e) {
      return e.file == file && e.name == name && e.epoch_of.lock() == epoch_of && e.epoch == epoch;
    });
    if (found == stores_.end()) {
      if (stores_.size() >= kKeptPerThread) stores_.erase(stores_.begin());
      stores_.push_back(Entry{file, name, epoch_of, epoch, {}});
      found = stores_.end() - 1;
    }
    return use(found->rows);
  }

 private:
  struct Entry {
    std::string file;
    std::string name;
    std::weak_ptr<std::atomic<std::uint64_t>> epoch_of;
    std::uint64_t epoch = 0;
    Rows rows;
  };
  std::mutex mutex_;
  std::vector<Entry> stores_;
};

PreviewMemory& preview_memory() {
  // Never destroyed: detached workers may still open stores while the process ends.
  static auto* memory = new PreviewMemory();
  return *memory;
}

}  // namespace

// ---- Store

Store::Store(Store&& other) noexcept
    : connection_(std::move(other.connection_)),
      lent_(std::exchange(other.lent_, false)),
      location_(std::move(other.location_)),
      file_(std::move(other.file_)),
      digest_of_(std::move(other.digest_of_)),
      digest_(std::move(other.digest_)),
      epoch_of_(std::move(other.epoch_of_)),
      epoch_(other.epoch_) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    if (lent_ && connection_) connection_->settle();
    connection_ = std::move(other.connection_);
    lent_ = std::exchange(other.lent_, false);
    location_ = std::move(other.location_);
    file_ = std::move(other.file_);
    digest_of_ = std::move(other.digest_of_);
    digest_ = std::move(other.digest_);
    epoch_of_ = std::move(other.epoch_of_);
    epoch_ = other.epoch_;
  }
  return *this;
}

Store::~Store() {
  // A kept connection goes back to its thread ready for the next operation.
  if (lent_ && connection_) connection_->settle();
}

bool skipped_on_replay(const core::Failure& failure) {
  // An entry our own checks refuse cannot be replayed; it must not block the store forever.
  return failure.kind == core::Kind::refused;
}

namespace {

// Older versions kept only these answers complete enough to replay.
bool replayable(mail::MailOp op) {
  switch (op) {
    case mail::MailOp::get:
    case mail::MailOp::list:
    case mail::MailOp::folders:
      return true;
    default:
      return false;
  }
}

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
    const mail::MailOp op = mail::read_mail_op(entry->kind);
    if (!replayable(op)) continue;
    const json* id = member(entry->value.get(), "id");
    const json payload = {{"folder", entry->folder}, {"unreadOnly", entry->unread_only}, {"id", id ? *id : json()}};
    auto recorded = store.record_with_kind(op, payload, entry->value.get());
    if (!recorded) {
      if (skipped_on_replay(recorded.error())) continue;
      return core::fail(std::move(recorded.error().sentence));
    }
  }
  return store.put_meta("format", json{{"version", 1}});
}

}  // namespace

core::Status Store::take_over(const CacheLocation& location) {
  auto transaction = begin();
  if (!transaction) return core::fail(transaction.error());
  if (!connection_->has_tables)
    if (auto made = exec(kTables); !made) return made;
  auto format = meta("format");
  if (!format) return core::fail(format.error());
  if (!*format) {
    if (auto migrated = migrate_old_cache(*this, location); !migrated) return core::fail(migrated.error());
  }
  if (auto committed = transaction->commit(); !committed) return core::fail(committed.error());
  connection_->has_tables = true;
  connection_->taken_over = true;
  return core::ok();
}

core::Result<Store> Store::open(const CacheLocation& location) { return open_file(location, true); }

core::Result<Store> Store::open_without_migration(const CacheLocation& location) { return open_file(location, false); }

core::Result<Store> Store::kept(const core_state::AppState& state, const CacheLocation& location) {
  return open_kept(state, location, true);
}

core::Result<Store> Store::kept_without_migration(const core_state::AppState& state, const CacheLocation& location) {
  return open_kept(state, location, false);
}

core::Result<Store> Store::open_file(const CacheLocation& location, bool migrate) {
  Store store;
  store.location_ = location;
  store.file_ = fs::path(location.path).replace_extension("sqlite3");
  // The C calls below would cut such a path short and open another file.
  if (store.file_.native().find('\0') != std::string::npos) return core::fail(storage_error());
  auto connection = connect(store.file_);
  if (!connection) return core::fail(connection.error());
  store.connection_ = std::move(*connection);
  if (!migrate) {
    if (auto made = make_tables(*store.connection_); !made) return core::fail(made.error());
    return store;
  }
  if (auto taken = store.take_over(location); !taken) return core::fail(taken.error());
  if (auto removed = remove_old_file(location); !removed) return core::fail(removed.error());
  return store;
}

core::Result<Store> Store::open_kept(const core_state::AppState& state, const CacheLocation& location, bool migrate) {
  Store store;
  store.location_ = location;
  store.file_ = fs::path(location.path).replace_extension("sqlite3");
  if (store.file_.native().find('\0') != std::string::npos) return core::fail(storage_error());

  std::vector<Kept>& kept = kept_here();
  std::erase_if(kept, [&](const Kept& k) { return retired(k, state); });
  auto found = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.file == store.file_.native(); });
  if (found != kept.end() && found->connection.use_count() > 1) {
    // Lent out further up this thread's stack: this operation gets a connection of its own.
    auto connection = connect(store.file_);
    if (!connection) return core::fail(connection.error());
    store.connection_ = std::move(*connection);
  } else {
    if (found != kept.end() && !same_file(*found->connection, store.file_)) {
      kept.erase(found);
      found = kept.end();
    }
    if (found == kept.end()) {
      auto connection = connect(store.file_);
      if (!connection) return core::fail(connection.error());
      if (kept.size() >= kKeptPerThread) kept.erase(kept.begin());
      kept.push_back(Kept{store.file_.native(), state.store_epoch, state.store_epoch->load(), std::move(*connection)});
      found = kept.end() - 1;
    } else {
      std::rotate(found, found + 1, kept.end());
      found = kept.end() - 1;
    }
    store.connection_ = found->connection;
    store.lent_ = true;
  }
  store.epoch_of_ = state.store_epoch;
  store.epoch_ = state.store_epoch->load();
  if (!migrate) {
    if (auto made = make_tables(*store.connection_); !made) return core::fail(made.error());
    return store;
  }
  if (!store.connection_->taken_over)
    if (auto taken = store.take_over(location); !taken) return core::fail(taken.error());
  if (auto removed = remove_old_file(location); !removed) return core::fail(removed.error());
  return store;
}

const std::string& Store::folder_digest(std::string_view folder) {
  if (digest_.empty() || digest_of_ != folder) {
    digest_ = hashed_name(folder);
    digest_of_ = std::string(folder);
  }
  return digest_;
}

core::Result<std::vector<std::uint8_t>> Store::seal(std::string_view row, const json& value) const {
  return seal_for(location_, row, value);
}

core::Result<std::vector<std::uint8_t>> Store::seal_for(const CacheLocation& location, std::string_view row,
                                                        const json& value) {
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
  if (location.key.size() != kKeyBytes) return core::fail(kBadKey);
  const std::string associated = location.name + ":" + std::string(row);
  auto sealed = core::crypto::seal(location.key.view(), *nonce, text.view(), associated);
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


core::Result<core::json::Value> Store::unseal_preview(const std::string& row, std::span<const std::uint8_t> blob) {
  if (!epoch_of_) return unseal(row, blob);
  std::optional<json> known = preview_memory().with_rows(
      file_.native(), location_.name, epoch_of_, epoch_, [&](PreviewMemory::Rows& rows) -> std::optional<json> {
        auto found = rows.find(row);
        if (found == rows.end() || !std::ranges::equal(found->second.sealed, blob)) return std::nullopt;
        return found->second.value;
      });
  if (known) return core::json::Value(std::move(*known));
  auto value = unseal(row, blob);
  if (value) remember_preview(row, blob, value->get());
  return value;
}

void Store::remember_preview(const std::string& row, std::span<const std::uint8_t> blob, const json& value) {
  if (!epoch_of_) return;
  preview_memory().with_rows(file_.native(), location_.name, epoch_of_, epoch_, [&](PreviewMemory::Rows& rows) {
    if (rows.size() >= kRememberedPreviews) rows.clear();
    rows.insert_or_assign(row, PreviewMemory::Remembered{{blob.begin(), blob.end()}, value});
  });
}

std::optional<bool> Store::remembered_preview_is(const std::string& row, std::span<const std::uint8_t> blob,
                                                 const std::function<bool(const json&)>& same) const {
  if (!epoch_of_) return std::nullopt;
  return preview_memory().with_rows(
      file_.native(), location_.name, epoch_of_, epoch_, [&](PreviewMemory::Rows& rows) -> std::optional<bool> {
        auto found = rows.find(row);
        if (found == rows.end() || !std::ranges::equal(found->second.sealed, blob)) return std::nullopt;
        return same(found->second.value);
      });
}

core::Result<std::optional<core::json::Value>> Store::meta(std::string_view name) {
  auto prepared_select = prepared("SELECT value FROM meta WHERE name=?1");
  if (!prepared_select) return core::fail(prepared_select.error());
  Statement& select = **prepared_select;
  select.bind(1, hashed_name(name));
  auto row = select.step();
  if (!row) return core::fail(row.error());
  std::optional<core::json::Value> found;
  if (*row) {
    auto value = unseal(name, select.column_blob(0));
    if (!value) {
      select.reset();
      return core::fail(value.error());
    }
    found = std::move(*value);
  }
  select.reset();
  return found;
}

core::Status Store::put_meta(std::string_view name, const json& value) {
  auto sealed = seal(name, value);
  if (!sealed) return core::fail(sealed.error());
  auto insert = prepared("INSERT INTO meta VALUES (?1,?2) ON CONFLICT(name) DO UPDATE SET value=excluded.value");
  if (!insert) return core::fail(insert.error());
  auto done = (*insert)->bind(1, hashed_name(name)).bind_blob(2, *sealed).run();
  (*insert)->reset();
  return done;
}

std::string Store::selection_key_of(const mail::ListRequest& request) {
  core::json::Writer out;
  out.begin_array().string("selection");
  out.value(request.folder_given);
  out.boolean(request.unread_only_as_key());
  out.string(request.query_trimmed());
  out.end_array();
  return out.take_string();
}

std::string Store::selection_key(const json& payload) { return selection_key_of(mail::read_list_request(payload)); }

core::Result<Statement> Store::prepare(std::string_view sql) {
  if (!connection_) return core::fail(storage_error());
  return connection_->prepare(sql);
}

core::Result<Statement*> Store::prepared(std::string_view sql) {
  if (!connection_) return core::fail(storage_error());
  return connection_->prepared(sql);
}

core::Status Store::exec(std::string_view sql) {
  if (!connection_ || !connection_->db) return core::fail(storage_error());
  const std::string text(sql);
  if (text.find('\0') != std::string::npos) return core::fail(storage_error());
  if (sqlite3_exec(connection_->db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return core::fail(storage_error());
  return core::ok();
}

core::Result<Transaction> Store::begin() {
  if (!connection_ || !connection_->control(Connection::Control::begin)) return core::fail(storage_error());
  return Transaction(connection_.get());
}

}  // namespace store
}  // namespace mail_cache
