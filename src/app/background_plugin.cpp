#include "app/background_plugin.hpp"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "state/preferences.hpp"
#include "net/url.hpp"

extern char** environ;

namespace background_plugin {

namespace {

std::mutex opener_mutex;
std::filesystem::path& opener_slot() {
  static std::filesystem::path program = QV_OPENER;
  return program;
}

core::json::Value flag(const char* name, bool value) { return nlohmann::json{{name, value}}; }

// The child is never waited for by the caller, but it must not stay a zombie.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until the process ends.
  }
}

// Exactly one argument, no shell. The child keeps standard input, output and error only (no
// socket or file of ours reaches the browser) and starts with default signal handling and an
// empty mask whatever this thread has blocked or ignored.
bool spawn(const std::filesystem::path& program, std::string_view argument) {
  std::string path = program.string();
  std::string arg(argument);
  char* argv[] = {path.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  bool ready = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
               posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
               posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  if (ready) ready = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!ready) return false;
  reap_later(pid);
  return true;
}

}  // namespace

std::filesystem::path opener() {
  std::lock_guard lock(opener_mutex);
  return opener_slot();
}

void testing::set_opener(std::filesystem::path program) {
  std::lock_guard lock(opener_mutex);
  opener_slot() = std::move(program);
}

core::Result<core::json::Value> badge(const core_state::AppState& state, std::string_view account_id) {
  if (account_id.empty() || account_id.size() > kMaxAccountIdBytes) return core::fail(kBadAccount);
  auto prefs = preferences::load(state);
  if (!prefs) return core::fail(std::move(prefs.error()));
  return prefs->background_enabled ? flag("supported", false) : flag("enabled", false);
}

core::Result<core::json::Value> configure(const core_state::AppState& state) {
  auto prefs = preferences::load(state);
  if (!prefs) return core::fail(std::move(prefs.error()));
  return flag("enabled", prefs->background_enabled);
}

core::json::Value battery_settings() { return flag("supported", false); }

core::json::Value notification_settings() { return flag("supported", false); }

core::json::Value status() { return nlohmann::json{{"android", false}, {"supported", false}}; }

core::Result<core::json::Value> qr_scan() { return core::fail(kQrScan); }

core::Result<core::json::Value> open_external(std::string_view url) {
  // The opener gets the text as received, so it must be the text the parser read: nothing
  // the parser would strip first, and no NUL that would cut the argument short.
  if (net::url::would_strip(url) || url.find('\0') != std::string_view::npos) return core::fail(kBadUrl);
  auto parsed = net::url::parse(url);
  if (!parsed) return core::fail(kBadUrl);
  if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || parsed->has_credentials() ||
      url.size() > kMaxUrlBytes)
    return core::fail(kNotAllowed);
  if (!spawn(opener(), url)) return core::fail(kNotStarted);
  return flag("opened", true);
}

}  // namespace background_plugin
