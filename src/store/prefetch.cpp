#include "store/prefetch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/lock.hpp"
#include "mail/executor.hpp"
#include "mail/message.hpp"
#include "store/cache_file.hpp"
#include "store/store.hpp"

namespace mail_cache::prefetch {

namespace {

// Store key (cache-file path) -> folder -> pending message ids; std::string orders by bytes.
using Pending = std::map<std::string, std::set<std::string>>;
using Registry = std::map<std::string, Pending>;

// Kept for the life of the process: detached workers may still use it while it ends.
core::PoisonLock<Registry>& registry() {
  static auto* lock = new core::PoisonLock<Registry>();
  return *lock;
}

// Running workers per store key, so tests can wait for a detached worker to end. Its mutex
// is taken alone, never together with another lock.
struct Workers {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::string, int> running;
  testing::Opener opener;
};

Workers& workers() {
  static auto* w = new Workers();
  return *w;
}

void worker_started(const std::string& key) {
  std::lock_guard held(workers().mutex);
  ++workers().running[key];
}

void worker_ended(const std::string& key) {
  Workers& w = workers();
  {
    std::lock_guard held(w.mutex);
    if (auto it = w.running.find(key); it != w.running.end() && --it->second <= 0) w.running.erase(it);
  }
  w.ended.notify_all();
}

core::Result<mail::ImapSession> open_session(const mail::AccountConfig& account) {
  testing::Opener opener;
  {
    std::lock_guard held(workers().mutex);
    opener = workers().opener;
  }
  return opener ? opener(account) : mail::connect_imap(account);
}

// Page requests running now; its mutex is taken alone, never together with another lock.
struct Pages {
  std::mutex mutex;
  std::condition_variable none;
  int running = 0;
};

Pages& pages() {
  static auto* p = new Pages();
  return *p;
}

void let_pages_go_first() {
  Pages& p = pages();
  std::unique_lock held(p.mutex);
  p.none.wait_for(held, kPageFirst, [&] { return p.running == 0; });
}

void remove_entry(const std::string& key) {
  if (auto guard = registry().lock()) (*guard)->erase(key);
}

struct Batch {
  std::string folder;
  std::vector<std::string> ids;
};

// The next batch, or nothing when the worker is to end (its entry is then gone).
std::optional<Batch> take_batch(const std::string& key) {
  auto guard = registry().lock();
  if (!guard) return std::nullopt;
  Registry& all = **guard;
  auto entry = all.find(key);
  if (entry == all.end()) return std::nullopt;
  if (entry->second.empty()) {
    all.erase(entry);
    return std::nullopt;
  }
  auto first = entry->second.begin();
  Batch batch{first->first, {}};
  std::set<std::string>& ids = first->second;
  while (!ids.empty() && batch.ids.size() < kBatchSize) batch.ids.push_back(ids.extract(ids.begin()).value());
  if (ids.empty()) entry->second.erase(first);
  return batch;
}

bool same_account(const core_state::AppState& state, const std::string& digest) {
  auto current = state.account();
  return current && account_digest(*current) == digest;
}

// Writes one body into its row when the row exists and still has none. False abandons the
// rest of the batch.
bool store_body(const core_state::AppState& state, const std::string& digest, std::string_view folder,
                const core::json::Value& record) {
  const nlohmann::json& json = record.get();
  const auto id = json.find("id");
  if (id == json.end() || !id->is_string()) return true;
  const auto key = parse_message_key(id->get_ref<const std::string&>());
  if (!key) return true;
  // Sealed before the store lock: a large body takes a while, and the page may be waiting for
  // the lock. Should the account change meanwhile, the check under the lock drops these bytes.
  auto location = cache_location(state, true);
  if (!location) return false;
  auto sealed = store::Store::seal_for(*location, store::row_name(folder, key->first, key->second, "body"), json);
  if (!sealed) return false;

  let_pages_go_first();
  auto held = state.store_lock.lock();
  if (!held) return false;
  if (!same_account(state, digest)) return false;
  auto store = store::Store::kept(state, *location);
  if (!store) return false;
  auto update = store->prepared(
      "UPDATE messages SET body=?4 WHERE folder=?1 AND validity=?2 AND uid=?3 AND body IS NULL");
  if (!update) return false;
  (*update)
      ->bind(1, hashed_name(folder))
      .bind(2, static_cast<std::int64_t>(key->first))
      .bind(3, static_cast<std::int64_t>(key->second))
      .bind_blob(4, *sealed);
  const bool stored = (*update)->run().has_value();
  (*update)->reset();
  return stored;
}

const net::imap::FetchRecord* record_for(const std::vector<net::imap::FetchRecord>& records, std::uint32_t uid) {
  for (const auto& r : records) {
    if (r.uid == uid) return &r;
  }
  return nullptr;
}

enum class Cycle { next, end };

// One batch over one session. The sentences of the failures are of no use to anyone: the
// page never waits for this work.
Cycle run_batch(const core_state::AppState& state, const mail::AccountConfig& account, const std::string& digest,
                const Batch& batch) {
  auto session = open_session(account);
  if (!session) return Cycle::end;
  auto finish = [&](Cycle cycle) {
    (void)session->logout();
    return cycle;
  };

  auto examined = session->examine(batch.folder);
  if (!examined || !examined->uid_validity) return finish(Cycle::end);
  const std::uint32_t validity = *examined->uid_validity;

  std::vector<std::uint32_t> uids;
  for (const auto& id : batch.ids) {
    if (auto uid = mail::ensure_folder_unchanged(id, validity)) uids.push_back(*uid);
  }
  if (uids.empty()) return finish(Cycle::next);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  std::string set;
  for (auto uid : uids) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uid);
  }
  // Sizes first, so that no oversized body ever travels.
  auto sizes = session->uid_fetch(set, "(UID RFC822.SIZE FLAGS)");
  if (!sizes) return finish(Cycle::end);

  for (auto uid : uids) {
    const auto* info = record_for(*sizes, uid);
    if (!info || !info->rfc822_size || *info->rfc822_size > kMaxMessageBytes || info->has_flag("\\Deleted"))
      continue;
    // A page request asks the same server and wants the same processor: the next body, and
    // reading the one just fetched, wait until it is answered.
    let_pages_go_first();
    auto fetched = session->uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])");
    if (!fetched) return finish(Cycle::end);
    const auto* body = record_for(*fetched, uid);
    const auto* section = body ? body->section("") : nullptr;
    if (!section || !section->data) continue;
    let_pages_go_first();
    auto record = mail::message_to_json(*section->data, mail::message_id(validity, uid), batch.folder,
                                        info->has_flag("\\Seen"), info->has_flag("\\Flagged"), true);
    if (!record) continue;
    if (!store_body(state, digest, batch.folder, *record)) break;
  }
  return finish(Cycle::next);
}

void run_worker(const std::string& key, const core_state::AppState& state, const mail::AccountConfig& account) {
  const std::string digest = account_digest(account);
  while (auto batch = take_batch(key)) {
    if (!same_account(state, digest) || run_batch(state, account, digest, *batch) == Cycle::end) {
      remove_entry(key);
      return;
    }
  }
}

void worker(std::string key, core_state::AppState state, mail::AccountConfig account) {
  try {
    run_worker(key, state, account);
  } catch (...) {
    // A worker that stops early must not leave an entry behind: no later list would start one.
    try {
      remove_entry(key);
    } catch (...) {
    }
  }
  worker_ended(key);
}

// The listed ids whose rows exist without a body; nothing on any store failure.
std::optional<std::vector<std::string>> pending_ids(const core_state::AppState& state, const CacheLocation& location,
                                                    std::string_view folder, const std::vector<std::string>& candidates) {
  auto store = store::Store::kept_without_migration(state, location);
  if (!store) return std::nullopt;
  // typeof() reads only the body's type; `body IS NULL` would load the whole body.
  auto prepared =
      store->prepared("SELECT typeof(body)='null' FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3");
  if (!prepared) return std::nullopt;
  store::Statement* query = *prepared;
  const std::string hashed = hashed_name(folder);
  std::vector<std::string> pending;
  // One read transaction for the page: each lookup on its own would open and close one.
  auto reading = store->begin();
  for (const auto& id : candidates) {
    const auto parsed = parse_message_key(id);
    if (!parsed) continue;
    query->reset();
    query->bind(1, hashed)
        .bind(2, static_cast<std::int64_t>(parsed->first))
        .bind(3, static_cast<std::int64_t>(parsed->second));
    auto row = query->step();
    if (!row) return std::nullopt;
    if (*row && query->column_int(0) != 0) pending.push_back(id);
  }
  query->reset();
  return pending;
}

}  // namespace

PageInFlight::PageInFlight() {
  std::lock_guard held(pages().mutex);
  ++pages().running;
}

PageInFlight::~PageInFlight() {
  Pages& p = pages();
  {
    std::lock_guard held(p.mutex);
    --p.running;
  }
  p.none.notify_all();
}

std::vector<std::string> pick_ids(const nlohmann::json& messages) {
  std::vector<std::string> ids;
  if (!messages.is_array()) return ids;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    const auto id = message.find("id");
    if (id != message.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

namespace {

void register_pending(const core_state::AppState& state, const mail::AccountConfig& account, std::string_view folder,
                      const std::string& key, const std::vector<std::string>& pending) {
  bool existed = false;
  {
    auto guard = registry().lock();
    if (!guard) return;
    Registry& all = **guard;
    auto entry = all.find(key);
    existed = entry != all.end();
    if (!existed) entry = all.emplace(key, Pending{}).first;
    entry->second[std::string(folder)].insert(pending.begin(), pending.end());
  }
  if (existed) return;

  worker_started(key);
  try {
    std::thread(worker, key, state, account).detach();
  } catch (...) {
    // Without a worker the entry would only grow: drop it, so a later list starts one.
    remove_entry(key);
    worker_ended(key);
  }
}

}  // namespace

void schedule(const core_state::AppState& state, const mail::AccountConfig& account, std::string_view folder,
              const nlohmann::json& messages) {
  const auto candidates = pick_ids(messages);
  if (candidates.empty()) return;
  auto location = cache_location(state, true);
  if (!location) return;
  const auto pending = pending_ids(state, *location, folder, candidates);
  if (!pending || pending->empty()) return;
  register_pending(state, account, folder, location->path.string(), *pending);
}

void schedule_without_body(const core_state::AppState& state, const mail::AccountConfig& account,
                           std::string_view folder, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto location = cache_location(state, true);
  if (!location) return;
  register_pending(state, account, folder, location->path.string(), ids);
}

namespace testing {

bool has_entry(const std::filesystem::path& key) {
  auto guard = registry().lock();
  return guard && (*guard)->contains(key.string());
}

bool wait_until_idle(const std::filesystem::path& key, std::chrono::milliseconds limit) {
  Workers& w = workers();
  std::unique_lock held(w.mutex);
  return w.ended.wait_for(held, limit, [&] { return !w.running.contains(key.string()); });
}

void set_opener(Opener opener) {
  std::lock_guard held(workers().mutex);
  workers().opener = std::move(opener);
}

}  // namespace testing

}  // namespace mail_cache::prefetch
