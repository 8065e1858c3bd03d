#pragma once
// Start-up of the core: the process-wide TLS policy, the application data directory, the one
// application state and the background tick.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "state/core_state.hpp"
#include "core/failure.hpp"
#include "core/pool.hpp"
#include "core/result.hpp"

namespace app {

inline constexpr std::string_view kIdentifier = "org.quiravelle.desktop";

// Before anything could open a connection: the TLS policy for the whole process.
void init_process();

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>. Errors are English lines for standard error.
core::Result<std::filesystem::path> data_directory();

// One process per data directory: two on one directory would each write their own copy of the
// vault over the other's, and one's clean-up would take the other's writes under way.
inline constexpr std::string_view kLockFile = "quiravelle.lock";
// What a second start on a held directory tells the user.
inline constexpr std::string_view kAlreadyRunning = "Quiravelle läuft bereits mit diesem Datenordner.";

// This process's exclusive lock on the lock file of its data directory. Closing it lets go; the
// kernel lets go when the process ends however it ends, so a killed one never blocks the next.
class DataDirectory {
 public:
  DataDirectory(DataDirectory&& other) noexcept;
  DataDirectory& operator=(DataDirectory&& other) noexcept;
  ~DataDirectory();
  DataDirectory(const DataDirectory&) = delete;
  DataDirectory& operator=(const DataDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend core::Failing<DataDirectory> claim_data_directory(const std::filesystem::path& data_dir);
  DataDirectory(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

// Before anything in the directory is read, cleaned or written: creates the directory with its
// parents, owner-only (an existing one keeps its content and loses only access for others; a
// plain file in its place fails), and takes the lock on its lock file (made 0600), without
// waiting. Held by another process: kind in_use with kAlreadyRunning, and nothing in the
// directory touched. Any other failure is an English line for standard error.
core::Failing<DataDirectory> claim_data_directory(const std::filesystem::path& data_dir);

// The setup hook, on a directory this process holds: removes the temporary siblings a killed
// durable write left, creates the one state and starts the background tick for the life of the
// process with the given step (the application's own by default).
using Step = std::function<void(core_state::AppState)>;
core::Result<core_state::AppState> setup(const DataDirectory& data_dir, Step step = {});

// The application's background step (customer mail, new-mail monitors, indexing).
Step background_step();

// Whether any part of the application's step can have work: each needs the knowledge
// service's settings in the unlocked vault.
bool background_has_work(const core_state::AppState& state);

// After each command: rings the state's background bell unless the step certainly still has no
// work. A busy vault may be taking the change that gives it some, so it rings then too.
void nudge_background(const core_state::AppState& state);

// The background tick: one step on the blocking worker pool, wait for it to end, pause, and
// again; steps never overlap and a failed or lost step is dropped. When the pool cannot take
// a step, the tick ends for good. With `ready`, a step starts only once `ready` holds: until
// then the tick sleeps on the state's background bell, without pausing or stepping.
class Tick {
 public:
  // Test seam: `pause` replaces the 2-second sleep between the end of a step and the next start.
  using Pause = std::function<void(std::chrono::milliseconds)>;
  using Ready = std::function<bool(const core_state::AppState&)>;
  static constexpr std::chrono::milliseconds kPause{2000};

  Tick(core_state::AppState state, Step step, core::Pool& pool = core::Pool::shared(), Pause pause = {},
       Ready ready = {});
  // Stops after the running step (tests; the application never stops its tick).
  ~Tick();
  Tick(const Tick&) = delete;
  Tick& operator=(const Tick&) = delete;

  bool running() const;
  // Test seam: how often the tick went to sleep on the bell, and whether it sleeps there now.
  int naps() const;
  bool napping() const;
  // The tick of the application, never stopped.
  static void start_detached(core_state::AppState state, Step step, Ready ready = {});

 private:
  void run();
  bool wait_ready();
  bool wait_pause();

  core_state::AppState state_;
  Step step_;
  core::Pool& pool_;
  Pause pause_;
  Ready ready_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;
  bool napping_ = false;
  int naps_ = 0;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace app
