#include "assistant/semantic_service.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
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

Found found_of(const core::Failure& failure) {
  return failure.kind == core::Kind::wrong_key ? Found::wrong_key : Found::unreadable;
}

// The plaintext of a sealed file opened with the tag checked at the end, decrypted on a second
// thread while this one reads what it already gave: the file is decrypted once, and the two
// halves of the work run side by side. What it gave is trusted only once `finish` answered
// true (the whole file read and its tag verified); a reader that stops early `abandon`s it,
// and the thread still decrypts to the end, so that the tag decides the answer.
class ReadAhead {
 public:
  explicit ReadAhead(vault::SealedFile& sealed) : sealed_(sealed) {
    for (core::SecureBuffer& slot : slots_) slot.resize(kSlot);
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The source of the plaintext reader: the next bytes, 0 at the verified end, absent when
  // the file failed.
  std::optional<std::size_t> read(char* out, std::size_t max) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) return std::nullopt;
      if (filled_ > 0) {
        Piece& piece = pieces_[head_];
        const std::size_t size = std::min(max, piece.size - piece.at);
        std::memcpy(out, slots_[head_].data() + piece.at, size);
        piece.at += size;
        if (piece.at == piece.size) {
          head_ = (head_ + 1) % kSlots;
          --filled_;
          changed_.notify_all();
        }
        if (size) return size;
        continue;
      }
      if (verified_) return 0;
      changed_.wait(lock);
    }
  }

  // No more bytes are wanted; the decryption goes on to the tag.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the decryption to end: true when the whole file was read and its tag verified;
  // else `error()` holds the file's sentence.
  bool finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return verified_ || failed_; });
    return verified_;
  }
  const core::Failure& error() const { return sealed_.failure(); }

 private:
  static constexpr std::size_t kSlots = 4, kSlot = std::size_t{1} << 20;
  struct Piece {
    std::size_t size = 0, at = 0;
  };

  void run() {
    std::size_t tail = 0;
    for (;;) {
      bool keep = true;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || abandoned_ || filled_ < kSlots; });
        if (stopped_) return;
        keep = !abandoned_;
      }
      // Fills one slot outside the lock; an abandoned reading reuses the same slot.
      char* const out = slots_[tail].data();
      std::size_t size = 0;
      bool end = false, fail = false;
      while (size < kSlot) {
        const auto got = sealed_.read(out + size, kSlot - size);
        if (!got) fail = true;
        else if (*got == 0) end = true;
        else size += *got;
        if (fail || end) break;
      }
      std::lock_guard lock(mutex_);
      if (keep && !abandoned_ && size) {
        pieces_[tail] = Piece{size, 0};
        tail = (tail + 1) % kSlots;
        ++filled_;
      }
      if (fail) failed_ = true;
      if (end) verified_ = true;
      changed_.notify_all();
      if (fail || end) return;
    }
  }

  vault::SealedFile& sealed_;
  std::array<core::SecureBuffer, kSlots> slots_;
  std::array<Piece, kSlots> pieces_{};
  std::size_t head_ = 0, filled_ = 0;
  bool verified_ = false, failed_ = false, abandoned_ = false, stopped_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// The index of a sealed file: decrypted on a second thread where one can be had, else with the
// tag checked before the reading. Either way an index read from plaintext whose tag did not
// verify is dropped, and the file's sentence is the answer.
Loaded read_index(const fs::path& path, std::string_view key, const semantic_text::Reading& reading,
                  std::string_view api_key) {
  auto sealed = vault::SealedFile::open(path, key, vault::SealedFile::Check::at_end);
  if (!sealed) return failed(found_of(sealed.error()), std::move(sealed.error()));
  std::optional<ReadAhead> ahead;
  try {
    ahead.emplace(*sealed);
  } catch (const std::system_error&) {
  }
  std::optional<semantic::Index> index;
  if (ahead) {
    index = semantic_text::read_pieces([&](char* out, std::size_t max) { return ahead->read(out, max); }, reading);
    ahead->abandon();
    if (!ahead->finish()) return failed(found_of(ahead->error()), ahead->error());
  } else {
    sealed = vault::SealedFile::open(path, key);
    if (!sealed) return failed(found_of(sealed.error()), std::move(sealed.error()));
    index = semantic_text::read_pieces([&](char* out, std::size_t max) { return sealed->read(out, max); }, reading);
    if (!index && !sealed->error().empty()) return failed(found_of(sealed->failure()), sealed->error());
  }
  if (!index) return failed(Found::unreadable, kDamaged);
  const Found found = index->space == index_space(api_key) ? Found::stored : Found::other_space;
  return Loaded{found, std::move(*index)};
}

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
  // In pieces from the file: neither the sealed text nor the plaintext is ever held whole.
  return read_index(path, key->view(), reading, api_key);
}

}  // namespace semantic_service
