#include "app/startup.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "app/updater.hpp"
#include "assistant/semantic.hpp"
#include "assistant/semantic_service.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_preferences.hpp"
#include "cloud/customer_mail.hpp"
#include "core/text.hpp"
#include "mail/incoming.hpp"
#include "mail/send.hpp"
#include "knowledge/norvash_service.hpp"
#include "net/tls.hpp"
#include "state/preferences.hpp"
#include "store/cache_file.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace app {

void init_process() { net::tls::init(); }

core::Result<std::filesystem::path> data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return core::fail("cannot resolve the application data directory: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
}

namespace {

// The monitors' hand-overs to the knowledge service and the semantic queue.
incoming::Services monitor_services() {
  incoming::Services services;
  services.start_analysis = [](const norvash::MailInput& input, const core_state::AppState& state) {
    return norvash_service::start(state, input);
  };
  services.poll_job = [](const std::string& job_key, const core_state::AppState& state) {
    return norvash_service::action(job_key, "poll", core::json::Value(nlohmann::json::object()), state);
  };
  services.enqueue_semantic = [](const core_state::AppState& state, const core::json::Value& task) -> core::Status {
    auto typed = semantic_service::read_task(core::json::from_value(task.get()));
    if (!typed) return core::fail(semantic_service::kQueueRefused);
    return semantic_service::enqueue_and_save(state, std::move(*typed));
  };
  return services;
}

namespace fs = std::filesystem;

bool is_lower_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A temporary sibling left by a durable write that a kill cut short; the next write would
// truncate it anyway. Only a plain file under that name goes.
void remove_if_plain_file(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::regular) fs::remove(path, error);
}

// The subdirectories whose temporary siblings we look for, never through a link.
std::vector<fs::path> plain_subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code error;
  if (fs::symlink_status(dir, error).type() != fs::file_type::directory) return out;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    if (it->symlink_status(error).type() == fs::file_type::directory) out.push_back(it->path());
  return out;
}

// The temporary siblings of the files this program writes durably in the data directory, and
// nothing else: the stored files themselves, their backups, the mail stores and anything a
// user put there stay.
void remove_leftover_temporaries(const fs::path& data_dir) {
  for (std::string_view name : {vault::kVaultFile, std::string_view(core_api::kCalendarFile),
                                std::string_view(calendar_preferences::kFile), preferences::kFile, updater::kFileName,
                                semantic::kIndexFile, customer_mail::kIdFile})
    remove_if_plain_file(vault::temporary_path(data_dir / name));

  // The cache files of mail-cache: one per store name (64 hex digits) and the view state's.
  const fs::path caches = data_dir / mail_cache::kCacheDirectory;
  std::error_code error;
  if (fs::symlink_status(caches, error).type() == fs::file_type::directory) {
    for (fs::directory_iterator it(caches, error), end; !error && it != end; it.increment(error)) {
      const fs::path& entry = it->path();
      const std::string stem = entry.stem().string();
      if (entry.extension() == ".tmp" && (stem == mail_cache::kViewStateName || is_lower_hex(stem, 64)))
        remove_if_plain_file(entry);
    }
  }

  // Each account's send log, in mail/<mailbox key>/.
  for (const fs::path& dir : plain_subdirectories(data_dir / "mail")) {
    const std::string name = dir.filename().string();
    if (core::starts_with(name, "mailbox-") && is_lower_hex(std::string_view(name).substr(8), 64))
      remove_if_plain_file(vault::temporary_path(dir / mail::kSendLogName));
  }
}

}  // namespace

Step background_step() {
  return [services = monitor_services()](core_state::AppState state) {
    customer_mail::Runtime::run_once(state, services);
  };
}

namespace {

bool knowledge_settings(const std::optional<vault::Unlocked>& held) { return held && held->data.norvash; }

}  // namespace

bool background_has_work(const core_state::AppState& state) {
  auto guard = state.vault.lock();
  return guard && knowledge_settings(**guard);
}

void nudge_background(const core_state::AppState& state) {
  {
    auto guard = state.vault.try_lock();
    if (guard && !knowledge_settings(**guard)) return;
  }
  state.background_bell->ring();
}

DataDirectory::DataDirectory(DataDirectory&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DataDirectory& DataDirectory::operator=(DataDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirectory::~DataDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

core::Failing<DataDirectory> claim_data_directory(const std::filesystem::path& data_dir) {
  std::error_code error;
  if (!vault::make_private_directories(data_dir, error))
    return core::fail(core::Kind::other,
                      "cannot create the application data directory " + data_dir.string() + ": " + error.message());
  // Made open to others by an earlier version: the file names in it (the stores' account
  // digests) are nobody else's business. Best effort; a directory not ours stays as it is.
  struct stat status {};
  if (::stat(data_dir.c_str(), &status) == 0 && (status.st_mode & 077) != 0 && status.st_uid == ::geteuid())
    (void)::chmod(data_dir.c_str(), status.st_mode & 07700);

  const std::filesystem::path lock_path = data_dir / kLockFile;
  // Never through a link, and not handed on to the programs we start (an opener would hold it).
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0)
    return core::fail(core::Kind::other, "cannot open the lock file " + lock_path.string() + ": " +
                                             std::generic_category().message(errno));
  struct stat lock_status {};
  if (::fstat(fd, &lock_status) != 0 || !S_ISREG(lock_status.st_mode)) {
    ::close(fd);
    return core::fail(core::Kind::other, "the lock file " + lock_path.string() + " is no plain file");
  }
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) return core::fail(core::Kind::in_use, std::string(kAlreadyRunning));
    return core::fail(core::Kind::other,
                      "cannot lock " + lock_path.string() + ": " + std::generic_category().message(why));
  }
  return DataDirectory(data_dir, fd);
}

core::Result<core_state::AppState> setup(const DataDirectory& data_dir, Step step) {
  // Before anything can write: no durable write of this process is under way yet, and the lock
  // says no other process has one.
  remove_leftover_temporaries(data_dir.path());
  core_state::AppState state(data_dir.path());
  if (step) Tick::start_detached(state, std::move(step));
  else Tick::start_detached(state, background_step(), background_has_work);
  return state;
}

Tick::Tick(core_state::AppState state, Step step, core::Pool& pool, Pause pause, Ready ready)
    : state_(std::move(state)), step_(std::move(step)), pool_(pool), pause_(std::move(pause)),
      ready_(std::move(ready)), thread_([this] { run(); }) {}

Tick::~Tick() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  state_.background_bell->ring();
  thread_.join();
}

bool Tick::running() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

int Tick::naps() const {
  std::lock_guard lock(mutex_);
  return naps_;
}

bool Tick::napping() const {
  std::lock_guard lock(mutex_);
  return napping_;
}

void Tick::start_detached(core_state::AppState state, Step step, Ready ready) {
  // Lives as long as the process; nothing ever stops or awaits it.
  new Tick(std::move(state), std::move(step), core::Pool::shared(), {}, std::move(ready));
}

void Tick::run() {
  for (;;) {
    if (!wait_ready()) break;
    // Set when the job has ended, whether it ran to its end, failed, or was dropped unrun.
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    struct Signal {
      std::shared_ptr<Done> done;
      Signal(std::shared_ptr<Done> d) : done(std::move(d)) {}
      Signal(Signal&& other) noexcept = default;
      ~Signal() {
        if (!done) return;
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
      }
    };
    const bool taken = pool_.submit([step = step_, state = state_, signal = Signal(done)]() mutable {
      step(std::move(state));
    });
    if (!taken) break;
    {
      std::unique_lock lock(done->mutex);
      done->cv.wait(lock, [&] { return done->done; });
    }
    if (!wait_pause()) break;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
}

// False once the tick is stopping. The bell's count is noted before the stop and the test: a
// ring after either wakes the sleep.
bool Tick::wait_ready() {
  for (;;) {
    const std::uint64_t seen = state_.background_bell->rung();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    if (!ready_ || ready_(state_)) return true;
    {
      std::lock_guard lock(mutex_);
      napping_ = true;
      ++naps_;
    }
    state_.background_bell->wait_past(seen);
    std::lock_guard lock(mutex_);
    napping_ = false;
  }
}

bool Tick::wait_pause() {
  if (pause_) {
    pause_(kPause);
    std::lock_guard lock(mutex_);
    return !stopping_;
  }
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, kPause, [this] { return stopping_; });
}

}  // namespace app
