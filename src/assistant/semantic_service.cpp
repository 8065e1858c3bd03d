#include "assistant/semantic_service.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "assistant/embedding.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "state/vault_changes.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace semantic_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDamaged = "Der Passwortspeicher ist beschädigt.";
constexpr const char* kReadFailed = "Die gespeicherte Datei konnte nicht gelesen werden.";
constexpr std::uint64_t kMaxDimensions = 8192;

std::mutex clock_mutex;
std::function<Instant()> clock_override;

// The identity of a task as one text: each member with its length in front.
std::string identity(const Task& task) {
  std::string key;
  for (const std::string* member : {&task.email, &task.folder, &task.id}) {
    key.append(std::to_string(member->size()));
    key.push_back(':');
    key.append(*member);
  }
  return key;
}

enum class Presence { present, absent, unknown };

// Only the file system's own "does not exist" counts as absent: an index whose status cannot be
// read may still be there, and a fresh one must never be saved over it.
Presence presence(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Presence::present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::absent : Presence::unknown;
}

Loaded failed(Found found, std::string sentence) { return Loaded{found, core::fail(std::move(sentence))}; }

}  // namespace

Instant now() {
  std::lock_guard lock(clock_mutex);
  return clock_override ? clock_override() : std::chrono::steady_clock::now();
}

void testing::set_clock(std::function<Instant()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

Runtime& runtime(std::shared_ptr<Runtime>& slot) {
  if (!slot) slot = std::make_shared<Runtime>();
  return *slot;
}

core::Result<norvash::Config> require_norvash(const core_state::AppState& state) {
  if (auto on = core_api::require_ai(state); !on) return core::fail(std::move(on.error()));
  auto guard = state.vault.lock();
  if (!guard) return core::fail(vault::kVaultBusy);
  const std::optional<vault::Unlocked>& held = **guard;
  if (!held || !held->data.norvash) return core::fail(kNoNorvash);
  return *held->data.norvash;
}

core::Status enqueue(vault::Data& data, std::vector<Task> tasks) {
  std::unordered_set<std::string> queued;
  queued.reserve(data.embedding_pending.size() + tasks.size());
  for (const Task& task : data.embedding_pending) queued.insert(identity(task));
  std::vector<Task> kept;
  for (Task& task : tasks)
    if (queued.insert(identity(task)).second) kept.push_back(std::move(task));
  if (data.embedding_pending.size() + kept.size() > kMaxQueue) return core::fail(kQueueFull);
  std::erase_if(data.embedding_failures, [&](const Failure& failure) {
    for (const Task& task : kept)
      if (task.same_mail(failure.task)) return true;
    return false;
  });
  for (Task& task : kept) data.embedding_pending.push_back(std::move(task));
  return core::ok();
}

core::Status enqueue_and_save(const core_state::AppState& state, Task task) {
  if (auto on = core_api::require_ai(state); !on) return on;
  std::vector<Task> tasks;
  tasks.push_back(std::move(task));
  return vault::mutate(state.vault, state.data_dir,
                       [&](vault::Data& data) { return enqueue(data, std::move(tasks)); });
}

core::Result<core::Secret> search_key(const core_state::AppState& state) {
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(vault::kVaultBusy);
    const std::optional<vault::Unlocked>& held = **guard;
    if (held && !held->data.search_key.empty()) return held->data.search_key;
  }
  // A second look under the lock: a key another caller stored in between is kept.
  return vault::mutate(state.vault, state.data_dir, [](vault::Data& data) -> core::Result<core::Secret> {
    if (data.search_key.empty())
      data.search_key = core::Secret(core::crypto::random_uuid_v4() + core::crypto::random_uuid_v4());
    return data.search_key;
  });
}

fs::path index_path(const fs::path& data_dir) { return data_dir / semantic::kIndexFile; }

Loaded load_index(const core_state::AppState& state, std::string_view api_key, const semantic_text::Reading& reading) {
  const fs::path path = index_path(state.data_dir);
  const Presence file = presence(path);
  const Presence backup = file == Presence::present ? Presence::present : presence(vault::backup_path(path));
  if (file == Presence::absent && backup == Presence::absent) {
    semantic::Space space = index_space(api_key);
    if (core::trim_white_space(space.model).empty() || core::trim_white_space(space.version).empty() ||
        space.dimensions < 1 || space.dimensions > kMaxDimensions)
      return failed(Found::unreadable, kNoSpace);
    return Loaded{Found::new_index, semantic::Index{std::move(space)}};
  }
  if (file != Presence::present && backup != Presence::present) return failed(Found::unreadable, kReadFailed);

  auto key = search_key(state);
  if (!key) return failed(Found::unreadable, std::move(key.error()));
  // In pieces from the file: neither the sealed text nor the plaintext is ever held whole, and
  // the plaintext is read only after its tag verified (and counts only once it verified again).
  auto sealed = vault::SealedFile::open(path, key->view());
  if (!sealed) {
    const Found found = sealed.error() == vault::kWrongSecret ? Found::wrong_key : Found::unreadable;
    return failed(found, std::move(sealed.error()));
  }
  auto index = semantic_text::read_pieces(
      [&](char* out, std::size_t max) { return sealed->read(out, max); }, reading);
  if (!index) {
    if (sealed->error().empty()) return failed(Found::unreadable, kDamaged);
    const Found found = sealed->error() == vault::kWrongSecret ? Found::wrong_key : Found::unreadable;
    return failed(found, sealed->error());
  }
  const Found found = index->space == index_space(api_key) ? Found::stored : Found::other_space;
  return Loaded{found, std::move(*index)};
}

}  // namespace semantic_service
