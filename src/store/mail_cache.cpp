// Mail requests through the store: stored messages and attachments first, then one IMAP
// session that reuses stored previews, then the live answer recorded into the store.
#include "store/mail_cache.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "mail/contacts.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "mail/send.hpp"
#include "mail/token_refresh.hpp"
#include "store/cache_file.hpp"
#include "store/key_lending.hpp"
#include "store/payload.hpp"
#include "store/prefetch.hpp"
#include "store/store.hpp"

namespace mail_cache {

namespace {

using mail::MailOp;
using nlohmann::json;

constexpr const char* kNotOffline = " Neue Nachrichten sind noch nicht offline gespeichert.";

bool is_recorded(MailOp operation) {
  switch (operation) {
    case MailOp::list:
    case MailOp::move:
    case MailOp::flags:
    case MailOp::folders:
    case MailOp::get:
    case MailOp::attachment:
      return true;
    default:
      return false;
  }
}

std::string folder_of(const json& p) { return payload::string_member(p, "folder"); }

// Step 1 of a request: a stored attachment answers; a stored message answers when it is a full
// record (it has `bodyHtml`), else it is kept for when the server cannot be reached.
struct StoreFirst {
  std::optional<core::json::Value> answer;
  std::optional<core::json::Value> fallback;
};

StoreFirst ask_store_first(const core_state::AppState& state, MailOp operation, const json& payload) {
  StoreFirst out;
  if (operation != MailOp::get && operation != MailOp::attachment) return out;
  if (!payload.is_null() && !payload.is_object()) return out;  // the executor refuses it
  json question = payload.is_null() ? json::object() : payload;
  question["kind"] = std::string(mail::mail_op_name(operation));
  auto stored = cached(state, core::json::Value(std::move(question)));
  if (!stored || stored->get().is_null()) return out;
  json value = nullptr;
  if (auto it = stored->get().find("value"); stored->get().is_object() && it != stored->get().end()) value = *it;
  if (operation == MailOp::attachment || (value.is_object() && value.contains("bodyHtml")))
    out.answer = core::json::Value(std::move(value));
  else
    out.fallback = core::json::Value(std::move(value));
  return out;
}

// The store a list's lookup would open, opened on a thread of its own while the IMAP session
// runs, so that its synced writes cost the page nothing it waits for; joined before the
// recording. Two lists know ahead what that lookup would find:
// - one that finds neither the account's store file nor an old cache file of it, under a store
//   key the vault already holds, knows before it connects that no preview is stored;
// - one whose store key is being made ahead (KeyAhead) and still not saved when the lookup
//   comes knows that no row is sealed under it. The key's vault save, which the lookup owes,
//   then runs on this thread too, with the key and sealing made ahead, beside the page's fetch.
// Either way the lookup looks nothing up.
class StoreAhead {
 public:
  StoreAhead() = default;
  StoreAhead(const StoreAhead&) = delete;
  StoreAhead& operator=(const StoreAhead&) = delete;
  ~StoreAhead() { join(); }

  void start_if_nothing_stored(const core_state::AppState& state, const mail::AccountConfig& account) {
    {
      // Without a key the list makes one ahead instead, and saves it where the store is needed.
      auto guard = state.vault.lock();
      if (!guard || !**guard || (**guard)->data.mail_cache_key.empty()) return;
    }
    const auto directory = state.data_dir / kCacheDirectory;
    const std::string name = account_digest(account);
    std::error_code error;
    for (const char* extension : {".sqlite3", ".cache"})
      if (std::filesystem::symlink_status(directory / (name + extension), error).type() !=
          std::filesystem::file_type::not_found)
        return;
    start(state, {});
  }

  // The lookup's own work (the key's save, then the store) for the key this thread made ahead;
  // false when no thread could be started, and the caller then owes it.
  bool start_for_key(const core_state::AppState& state) {
    start(state, lend_key_ahead());
    return started();
  }

  bool started() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void start(const core_state::AppState& state, LentKey key) {
    try {
      thread_ = std::thread([state, key = std::move(key)] {
        const auto open = [&state] {
          auto held = state.store_lock.lock();
          if (!held) return;
          if (auto location = cache_location(state, true)) (void)store::Store::open(*location);
        };
        try {
          if (key) key(open);
          else open();
        } catch (...) {
          // The recording opens the store itself and answers what fails there.
        }
      });
    } catch (const std::system_error&) {
      // No thread: the lookup does this work as it always does.
    }
  }

  std::thread thread_;
};

// A list that finds the vault without a store key makes one ahead, beside its session. Its
// lookup looks nothing up while the vault still has no key: no store holds a row sealed under a
// key the vault does not have yet, so every listed message is new whatever the lookup found.
// The key's save and the store then follow on a thread of their own (StoreAhead), or, when none
// can be started, after the session.
struct ColdList {
  std::optional<KeyAhead> key;
  bool store_owed = false;
  StoreAhead store;
};

core::Result<core::json::Value> online(const core_state::AppState& state, const mail::AccountConfig& account,
                                       MailOp operation, const core::json::Value& payload,
                                       const std::filesystem::path& mail_dir, ColdList& cold,
                                       std::optional<mail::RemovedDraft>& removed) {
  if (operation == MailOp::contacts) {
    // A query that can never be searched costs no connection.
    auto query = mail::required_string_field(payload, "query");
    if (!query) return core::fail(query.error());
    if (auto valid = mail::contacts::validate_query(*query); !valid) return core::fail(valid.error());
  }
  if (operation == MailOp::send || operation == MailOp::draft)
    return mail::send_or_draft(account, operation, payload, mail_dir, &removed);
  if (operation == MailOp::list) cold.store.start_if_nothing_stored(state, account);
  auto session = mail::connect_imap(account);
  if (!session) return core::fail(session.error());
  // Only once the server answered: a list that cannot connect needs no key.
  if (operation == MailOp::list) cold.key.emplace(state);
  const json& raw = payload.get();
  const std::string folder = folder_of(raw);
  mail::mail_list::Lookup lookup = [&state, &folder, &cold](std::uint32_t validity,
                                                            const std::vector<std::uint32_t>& uids)
      -> core::Result<mail::mail_list::KnownMessages> {
    // Nothing was stored when the list began, or nothing is sealed under the key being saved,
    // and only the store's own opening writes now.
    if (cold.store.started()) return mail::mail_list::KnownMessages{};
    if (cold.key && cold.key->key_still_missing(state)) {
      // Only once the server has found the folder: a list that fails before needs no key.
      if (!cold.store.start_for_key(state)) cold.store_owed = true;
      return mail::mail_list::KnownMessages{};
    }
    return known_messages(state, folder, validity, uids);
  };
  auto answer = mail::mail_list::list_with_lookup(operation, *session, payload, account, lookup);
  // The answer to LOGOUT changes nothing, and a failed operation still ends the session.
  (void)session->logout();
  cold.store.join();
  return answer;
}

}  // namespace

mail::mail_list::KnownMessages known_messages(const core_state::AppState& state, std::string_view folder,
                                              std::uint32_t validity, const std::vector<std::uint32_t>& uids) {
  mail::mail_list::KnownMessages known;
  auto held = state.store_lock.lock();
  if (!held) return {};
  auto location = cache_location(state, true);
  if (!location) return {};
  auto store = store::Store::kept(state, *location);
  if (!store) return {};
  const std::string digest = hashed_name(folder);
  auto prepared = store->prepared(store::kStoredPreview);
  if (!prepared) return {};
  store::Statement& statement = **prepared;
  // One read transaction for the page: each lookup on its own would open and close one.
  auto reading = store->begin();
  for (std::uint32_t uid : uids) {
    statement.reset();
    statement.bind(1, std::string_view(digest)).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto row = statement.step();
    if (!row) return {};
    if (!*row) continue;
    // The flags first: reading them after the preview would seek the row's end.
    const bool read = statement.column_int(0) != 0;
    const bool starred = statement.column_int(1) != 0;
    auto preview = store->unseal_preview(store::row_name(folder, validity, uid, "preview"), statement.column_blob(2));
    if (!preview) return {};
    known.insert_or_assign(uid, mail::StoredPreview{std::move(*preview), read, starred});
  }
  statement.reset();
  return known;
}

core::Result<core::json::Value> request(const core_state::AppState& state, std::string operation_name,
                                        core::json::Value payload) {
  return request(state, mail::read_mail_op(operation_name), std::move(payload));
}

core::Result<core::json::Value> request(const core_state::AppState& state, MailOp operation,
                                        core::json::Value payload) {
  const prefetch::PageInFlight page;
  StoreFirst first = ask_store_first(state, operation, payload.get());
  if (first.answer) return std::move(*first.answer);
  auto fallback_or = [&](std::string sentence) -> core::Result<core::json::Value> {
    if (first.fallback) return std::move(*first.fallback);
    return core::fail(std::move(sentence));
  };

  auto account = outlook_auth::refresh(state);
  if (!account) return fallback_or(account.error());
  auto mail_dir = state.mail_dir();
  if (!mail_dir) return core::fail(mail_dir.error());

  ColdList cold;
  std::optional<mail::RemovedDraft> removed;
  auto answer = online(state, *account, operation, payload, *mail_dir, cold, removed);
  // What the lookup would have done to the store, whatever the session's outcome: the key saved
  // (with what was sealed ahead) and the store file made, under the store lock.
  if (cold.store_owed) (void)known_messages(state, folder_of(payload.get()), 0, {});
  if (!answer) return fallback_or(answer.error());
  if (removed) {
    // A draft the server no longer holds leaves the store as a moved message does; should that
    // fail, the folder's next list drops it.
    (void)forget_live(state, *account, *removed);
  }
  if (!is_recorded(operation)) return answer;

  WithoutBody without_body;
  auto recorded = record_live(state, *account, operation, payload.get(), answer->get(), &without_body);
  json& out = answer->get();
  if (recorded && operation == MailOp::list) {
    // The recording read every listed row: the rows it left without a body need no second look.
    if (without_body.known) {
      prefetch::schedule_without_body(state, *account, folder_of(payload.get()), without_body.ids);
    } else {
      static const json kNone;
      auto it = out.find("messages");
      prefetch::schedule(state, *account, folder_of(payload.get()), it != out.end() ? *it : kNone);
    }
  }
  if (out.is_object()) out.erase("_sync");
  if (!recorded && operation == MailOp::list && out.is_object()) out["warning"] = recorded.error() + kNotOffline;
  return answer;
}

}  // namespace mail_cache
