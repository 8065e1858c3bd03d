#include "state/password.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "records/account.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace password {
namespace fs = std::filesystem;

namespace testing {
namespace {
std::mutex hook_mutex;
std::function<void()> swap_hook;
std::atomic<bool> backup_fails{false};
}  // namespace

void before_unlock_swap(std::function<void()> hook) {
  std::lock_guard<std::mutex> held(hook_mutex);
  swap_hook = std::move(hook);
}

void fail_backup_renewal() { backup_fails.store(true); }
}  // namespace testing

namespace {

void run_swap_hook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> held(testing::hook_mutex);
    hook = std::exchange(testing::swap_hook, nullptr);
  }
  if (hook) hook();
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool read_regular(const fs::path& path, std::string& out, mode_t& mode) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mode = st.st_mode & 07777;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// Copies the freshly sealed file over its backup. The copy goes to the temporary sibling
// first and is renamed into place, so the backup is the old file or the new one, never a
// part of either. The caller holds the vault lock, the only writer of these names.
bool renew_backup(const fs::path& file) {
  if (testing::backup_fails.exchange(false)) return false;
  std::string bytes;
  mode_t mode = 0600;
  if (!read_regular(file, bytes, mode)) return false;
  const fs::path backup = vault::backup_path(file);
  const fs::path temporary = vault::temporary_path(backup);
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return false;
  struct stat st;
  bool done = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              ::ftruncate(fd.get(), 0) == 0 && ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), bytes) &&
              sync(fd.get());
  done = fd.close() && done;
  done = done && ::rename(temporary.c_str(), backup.c_str()) == 0;
  if (!done) {
    ::unlink(temporary.c_str());
    return false;
  }
  fs::path parent = backup.parent_path();
  if (parent.empty()) parent = ".";
  Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) sync(dir.get());  // the rename itself; the file is already in place
  return true;
}

}  // namespace

core::Result<core::json::Value> unlock(const core_state::AppState& state, core::Secret password) {
  // The derivation runs without the lock; other vault users go on meanwhile.
  auto opened = vault::open(vault::vault_path(state.data_dir), password.view());
  if (!opened) return core::fail(opened.error());
  run_swap_hook();

  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  std::optional<vault::Unlocked>& held = **guard;
  if (held) {
    // The held record may carry saves made since the file was read, or a new password: keep it.
    if (!same_secret(held->password.view(), password.view())) return core::fail(kWrongPassword);
    return mail::public_view(held->data.account);
  }
  core::json::Value answer = mail::public_view(opened->account);
  held.emplace(vault::Unlocked{std::move(*opened), std::move(password)});
  state.end_store_connections();
  return answer;
}

core::Result<core::json::Value> change(const core_state::AppState& state, const core::Secret& current,
                                       const core::Secret& next) {
  if (next.size() > kMaxNewPasswordBytes || core::count_code_points(next.view()) < vault::kMinPasswordChars)
    return core::fail(kNewPasswordSize);

  // Held across both derivations: no mutation can land between the check, the save and the swap.
  auto guard = state.vault.lock();
  if (!guard) return core::fail(kChangeBusy);
  std::optional<vault::Unlocked>& held = **guard;
  if (!held) return core::fail(kUnlockFirst);

  const fs::path file = vault::vault_path(state.data_dir);
  if (!vault::open(file, current.view())) return core::fail(kWrongCurrent);
  if (auto saved = vault::save(file, held->data, next.view()); !saved) return core::fail(saved.error());
  held->password = next;
  state.end_store_connections();

  // The save moved the old file, sealed under the old password, to the backup.
  nlohmann::json answer = nlohmann::json::object();
  answer["changed"] = true;
  answer["warning"] = renew_backup(file) ? nlohmann::json() : nlohmann::json(kBackupNotRenewed);
  return core::json::Value(std::move(answer));
}

}  // namespace password
