#pragma once
// An account's encrypted mail store: one SQLite file per store name beside its cache file.
// Every stored value is sealed (AES-256-GCM, bound to the store name and the row name); folder
// and meta names are kept only as SHA-256 digests.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/core_state.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mail/list_request.hpp"
#include "mail/mail_op.hpp"
#include "mail/message_ref.hpp"
#include "records/account.hpp"
#include "store/cache_file.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace mail_cache {

inline constexpr const char* kStorageError =
    "Die lokale Mailablage konnte nicht gelesen oder gespeichert werden.";

// Lower-case hex SHA-256 of the text's bytes: the stored form of folder and meta names.
std::string hashed_name(std::string_view text);

// "<validity>:<uid>", each an optional "+" and decimal digits fitting 32 bits (0 allowed).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_message_key(std::string_view text);

// What a recorded list leaves for the body prefetch: the ids of the listed messages whose rows
// hold no body, as the recording's transaction left them. `known` is false when nothing was
// recorded (the account changed meanwhile, or the operation is no list).
struct WithoutBody {
  bool known = false;
  std::vector<std::string> ids;
};

// The recording step of a live request: under the store lock, and only while the state's
// account is still the one the request ran for, writes the whole answer in one transaction.
core::Status record_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         mail::MailOp operation, const nlohmann::json& payload,
                         const nlohmann::json& answer, WithoutBody* without_body = nullptr);
// The same for the operation of that name.
core::Status record_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         std::string_view operation, const nlohmann::json& payload,
                         const nlohmann::json& answer, WithoutBody* without_body = nullptr);
// The recording step for a message the server no longer holds (a removed draft): its row and
// attachments go, as a move of that message would take them.
core::Status forget_live(const core_state::AppState& state, const mail::AccountConfig& account,
                         const mail::MessageRef& message);

namespace store {

// Any SQLite failure, its detail dropped.
inline std::string storage_error() { return kStorageError; }

// "<folder>:<validity>:<uid>:<last>", last being "preview", "body" or "attachment:<index>".
std::string row_name(std::string_view folder, std::uint32_t validity, std::uint32_t uid,
                     std::string_view last);

// A stored message's flags and sealed preview (columns 0, 1, 2) by folder digest, validity and
// UID. The flags come from the index, ahead of the row: the row is read only up to its preview.
inline constexpr const char* kStoredPreview =
    "SELECT is_read,starred,preview FROM messages INDEXED BY message_flags "
    "WHERE folder=?1 AND validity=?2 AND uid=?3";

// One prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Statement& bind_null(int index);

  // true while a row is available, false when done; a failure is the storage sentence.
  core::Result<bool> step();
  // Runs to completion, rows ignored.
  core::Status run();
  // Clears the bindings and rewinds, for the next row of a loop.
  void reset();

  std::int64_t column_int(int column) const;
  bool column_is_null(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;  // valid until the next step
  std::string column_text(int column) const;

 private:
  friend class Store;
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  friend class Connection;
  sqlite3_stmt* statement_ = nullptr;
  bool failed_ = false;  // a bind failed; step answers the storage sentence
};

class Store;
class Connection;  // one SQLite connection with its prepared statements

// Whether the take-over of an old cache file passes over an entry that failed to record: only
// one the store's own checks refuse, which would be refused on every later try.
bool skipped_on_replay(const core::Failure& failure);

// A deferred transaction; dropping it uncommitted rolls it back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  core::Status commit();

 private:
  friend class Store;
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

// One open store for one operation, used only by the thread that opened it. `open` gives it a
// connection of its own that closes when it goes; `kept` lends it the calling thread's kept
// connection to the store file, which stays open for the thread's next operation on that file.
class Store {
 public:
  // Creates the directory and the file (0600), applies the schema, takes over the old cache
  // file when the store has not yet done so, and deletes that file.
  static core::Result<Store> open(const CacheLocation& location);
  // The same without the take-over and the deletion, for readers that hold no store lock and
  // must not race a writer; a store that has not yet taken over its old cache file still opens.
  static core::Result<Store> open_without_migration(const CacheLocation& location);

  // As `open`, on the calling thread's kept connection: the schema and the take-over run once
  // per connection; the old cache file is looked for on every call. The thread opens a new one
  // when it has none for the file, when the state's store epoch moved on since, or when the
  // file was removed or replaced. While the kept connection is lent out, a nested call gets a
  // connection of its own.
  static core::Result<Store> kept(const core_state::AppState& state, const CacheLocation& location);
  // As `open_without_migration`, on the kept connection.
  static core::Result<Store> kept_without_migration(const core_state::AppState& state,
                                                    const CacheLocation& location);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // 12-byte nonce, ciphertext, 16-byte tag of the value's compact JSON text.
  core::Result<std::vector<std::uint8_t>> seal(std::string_view row, const nlohmann::json& value) const;
  // The same for the store at `location`, without a connection.
  static core::Result<std::vector<std::uint8_t>> seal_for(const CacheLocation& location, std::string_view row,
                                                          const nlohmann::json& value);
  core::Result<core::json::Value> unseal(std::string_view row, std::span<const std::uint8_t> blob) const;

  // unseal of a stored preview. A kept store remembers each preview it unsealed or wrote with
  // its sealed bytes while the state's store epoch holds, for every thread: the same bytes are
  // then answered without unsealing, and recording the same page knows an unchanged row.
  core::Result<core::json::Value> unseal_preview(const std::string& row, std::span<const std::uint8_t> blob);
  void remember_preview(const std::string& row, std::span<const std::uint8_t> blob, const nlohmann::json& value);
  // `same` of the value remembered for exactly these bytes of the row; nullopt when none is.
  std::optional<bool> remembered_preview_is(const std::string& row, std::span<const std::uint8_t> blob,
                                            const std::function<bool(const nlohmann::json&)>& same) const;

  // Absent (nullopt) when never written.
  core::Result<std::optional<core::json::Value>> meta(std::string_view name);
  core::Status put_meta(std::string_view name, const nlohmann::json& value);

  // Compact JSON of ["selection", folder as given or null, unreadOnly, trimmed query]
  // (unread_only_as_key, query_trimmed).
  static std::string selection_key_of(const mail::ListRequest& request);
  static std::string selection_key(const nlohmann::json& payload);

  // Applies one live answer; the caller holds a transaction. For a list that is written,
  // `without_body` (when given) is set to the ids of the listed messages whose rows then hold
  // no body.
  core::Status record(mail::MailOp operation, const nlohmann::json& payload, const nlohmann::json& answer,
                      std::optional<std::vector<std::string>>* without_body = nullptr);
  // The same for the operation of that name.
  core::Status record(std::string_view operation, const nlohmann::json& payload, const nlohmann::json& answer,
                      std::optional<std::vector<std::string>>* without_body = nullptr);
  // record with the failure's kind: a payload the store's own checks refuse is refused.
  core::FailingStatus record_with_kind(mail::MailOp operation, const nlohmann::json& payload,
                                       const nlohmann::json& answer,
                                       std::optional<std::vector<std::string>>* without_body = nullptr);
  core::Status upsert_message(std::string_view folder, const nlohmann::json& message, bool with_body);
  // Deletes the message's row; the caller holds a transaction.
  core::Status forget(const mail::MessageRef& message);

  core::Result<Statement> prepare(std::string_view sql);
  // A statement prepared once for the connection's life, rewound and unbound. The caller
  // rewinds it after use, so that it holds no read lock; the store rewinds all of them when it
  // goes. Never hand out the same text twice at once.
  core::Result<Statement*> prepared(std::string_view sql);
  core::Status exec(std::string_view sql);  // one or more statements without parameters
  core::Result<Transaction> begin();

  const std::string& name() const { return location_.name; }
  const std::filesystem::path& file() const { return file_; }

 private:
  Store() = default;
  static core::Result<Store> open_file(const CacheLocation& location, bool migrate);
  static core::Result<Store> open_kept(const core_state::AppState& state, const CacheLocation& location,
                                       bool migrate);
  core::Status take_over(const CacheLocation& location);
  // hashed_name of the folder, kept for the folder last asked for: a page's messages all ask.
  const std::string& folder_digest(std::string_view folder);
  std::shared_ptr<Connection> connection_;
  bool lent_ = false;  // the connection is the thread's kept one
  CacheLocation location_;
  std::filesystem::path file_;
  std::string digest_of_, digest_;
  std::vector<std::string>* bodiless_ = nullptr;  // while a list is recorded, see record
  // The state's store epoch for a kept store, which alone remembers previews.
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_of_;
  std::uint64_t epoch_ = 0;
};

}  // namespace store

namespace testing {
// Runs inside the recording step of a live request after its rows are written and before the
// commit; an empty function removes it.
void set_before_commit(std::function<void()> hook);
}  // namespace testing

}  // namespace mail_cache
