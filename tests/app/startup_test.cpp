#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "dispatch_support.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for a condition the code under test brings about; the bound only keeps a broken
// test from hanging.
template <class F>
bool eventually(F done) {
  const auto give_up = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the tick did, in order: "start", "end" and "pause <ms>".
class Log {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(Tick, StepsFollowOneAnotherWithAPauseAndSurviveFailures) {
  qv_test::TempDir dir;
  Log log;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::atomic<int> steps = 0;
  auto step = [&](core_state::AppState state) {
    EXPECT_EQ(state.data_dir, dir.path());
    if (++running > 1) overlapped = true;
    log.add("start");
    const int n = ++steps;
    if (n % 3 == 1) std::this_thread::sleep_for(20ms);
    struct End {
      Log& log;
      std::atomic<int>& running;
      ~End() {
        log.add("end");
        --running;
      }
    } end{log, running};
    if (n % 3 == 2) throw std::runtime_error("step failed");
  };
  {
    app::Tick tick(core_state::AppState(dir.path()), step, core::Pool::shared(),
                   [&](std::chrono::milliseconds pause) { log.add("pause " + std::to_string(pause.count())); });
    ASSERT_TRUE(eventually([&] { return log.count("start") >= 7; }));
    EXPECT_TRUE(tick.running());
  }
  EXPECT_FALSE(overlapped);
  const std::vector<std::string> events = log.events();
  ASSERT_GE(events.size(), 3u * 6);
  // start, end, pause 2000, start, ...: each step begins after the previous one ended and paused.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const char* expected[] = {"start", "end", "pause 2000"};
    EXPECT_EQ(events[i], expected[i % 3]) << "event " << i;
  }
}

TEST(Tick, NextStepStartsTwoSecondsAfterTheLastEnded) {
  qv_test::TempDir dir;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  std::atomic<int> count = 0;
  auto step = [&](core_state::AppState) {
    const auto start = Clock::now();
    const int n = ++count;
    if (n == 1) std::this_thread::sleep_for(300ms);
    {
      std::lock_guard lock(mutex);
      runs.emplace_back(start, Clock::now());
    }
    if (n == 2) throw std::runtime_error("step failed");
  };
  {
    app::Tick tick(core_state::AppState(dir.path()), step);
    ASSERT_TRUE(eventually([&] { return count >= 3; }));
  }
  std::lock_guard lock(mutex);
  ASSERT_GE(runs.size(), 3u);
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].first - runs[i - 1].second, 2s) << i;
}

TEST(Tick, SleepsOnTheBellWhileItsStepHasNoWork) {
  qv_test::TempDir dir;
  core_state::AppState state(dir.path());
  std::atomic<bool> work = false;
  std::atomic<int> steps = 0;
  std::atomic<int> pauses = 0;
  app::Tick tick(state, [&](core_state::AppState) { ++steps; }, core::Pool::shared(),
                 [&](std::chrono::milliseconds) { ++pauses; }, [&](const core_state::AppState&) { return work.load(); });
  // Asleep at once: neither a step nor a pause.
  ASSERT_TRUE(eventually([&] { return tick.napping(); }));
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(pauses, 0);
  // A ring that brought no work: it looks, and sleeps again.
  state.background_bell->ring();
  ASSERT_TRUE(eventually([&] { return tick.naps() == 2 && tick.napping(); }));
  EXPECT_EQ(steps, 0);
  // Work: steps with their pauses between them.
  work = true;
  state.background_bell->ring();
  ASSERT_TRUE(eventually([&] { return steps >= 3 && pauses >= 2; }));
  EXPECT_FALSE(tick.napping());
  // None left: asleep after the step under way, and no step comes of a ring alone.
  work = false;
  ASSERT_TRUE(eventually([&] { return tick.napping(); }));
  const int ran = steps;
  const int naps = tick.naps();
  state.background_bell->ring();
  ASSERT_TRUE(eventually([&] { return tick.naps() == naps + 1 && tick.napping(); }));
  EXPECT_EQ(steps, ran);
  // Leaving the scope stops a tick that sleeps on the bell.
}

// The application's step has work only with knowledge settings in the unlocked vault; every
// command rings the bell unless the step certainly has none, and a busy vault rings.
TEST(Tick, TheApplicationsStepHasWorkOnlyWithKnowledgeSettings) {
  struct Case {
    const char* name;
    std::optional<vault::Data> vault;  // absent: locked
    bool busy;                         // the vault held while the command ends
    bool work;
  };
  vault::Data with_settings;
  with_settings.norvash = qv_test::norvash_settings();
  const Case cases[] = {
      {"locked", std::nullopt, false, false},
      {"no knowledge settings", vault::Data{}, false, false},
      {"knowledge settings", with_settings, false, true},
      {"busy vault", vault::Data{}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::TempDir dir;
    core_state::AppState state(dir.path());
    if (c.vault) qv_test::hold_unlocked(state, *c.vault);
    EXPECT_EQ(app::background_has_work(state), c.work);
    const bool rings = c.work || c.busy;

    std::uint64_t before = state.background_bell->rung();
    {
      decltype(state.vault.lock()) held;
      if (c.busy) held.emplace(std::move(*state.vault.lock()));
      app::nudge_background(state);
    }
    EXPECT_EQ(state.background_bell->rung(), before + (rings ? 1 : 0));

    // The dispatcher nudges before each answer, here of a command whose body does nothing.
    app::Table table = app::command_table();
    table.find("account_status")->body = [](core_state::AppState, app::Args) -> app::Answer {
      return core::json::Value();
    };
    app::Dispatcher dispatcher(state, std::move(table), core::Pool::shared());
    before = state.background_bell->rung();
    decltype(state.vault.lock()) held;
    if (c.busy) held.emplace(std::move(*state.vault.lock()));
    EXPECT_TRUE(qv_test::answer_of(dispatcher, "account_status").ok);
    held.reset();
    EXPECT_EQ(state.background_bell->rung(), before + (rings ? 1 : 0));
  }
}

TEST(Tick, EndsWhenThePoolCannotStartAThread) {
  qv_test::TempDir dir;
  core::Pool pool(2);
  pool.fail_thread_starts_for_tests(true);
  std::atomic<int> steps = 0;
  app::Tick tick(core_state::AppState(dir.path()), [&](core_state::AppState) { ++steps; }, pool,
                 [](std::chrono::milliseconds) {});
  EXPECT_TRUE(eventually([&] { return !tick.running(); }));
  EXPECT_EQ(steps, 0);
}

class DataDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_xdg = v;
    if (const char* v = std::getenv("HOME")) saved_home = v;
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", saved_xdg);
    restore("HOME", saved_home);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::optional<std::string> saved_xdg, saved_home;
};

TEST_F(DataDirectory, FollowsXdgDataHomeElseHome) {
  setenv("HOME", "/home/max", 1);
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(app::data_directory(), std::filesystem::path("/data/xdg/org.quiravelle.desktop"));
  // A relative or empty value is not a valid base directory.
  for (const char* ignored : {"", "relative/dir"}) {
    setenv("XDG_DATA_HOME", ignored, 1);
    EXPECT_EQ(app::data_directory(), std::filesystem::path("/home/max/.local/share/org.quiravelle.desktop"));
  }
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(app::data_directory(), std::filesystem::path("/home/max/.local/share/org.quiravelle.desktop"));
  unsetenv("HOME");
  EXPECT_FALSE(app::data_directory());
}

// The directory for setup, held by this test; a claim that fails fails the test.
app::DataDirectory claimed(const std::filesystem::path& dir) {
  auto claim = app::claim_data_directory(dir);
  if (!claim) throw std::runtime_error(claim.error().sentence);
  return std::move(*claim);
}

TEST(Setup, CreatesTheDirectoryWithItsParentsAndLeavesAnExistingOneAlone) {
  qv_test::TempDir dir;
  const auto deep = dir / "a" / "b" / "org.quiravelle.desktop";
  // The tick outlives the test: its step owns what it touches.
  auto steps = std::make_shared<std::atomic<int>>(0);
  {
    const app::DataDirectory claim = claimed(deep);
    auto state = app::setup(claim, [steps](core_state::AppState) { ++*steps; });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->data_dir, deep);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // The tick runs its first step at once.
    EXPECT_TRUE(eventually([&] { return *steps >= 1; }));
  }

  qv_test::write_file(deep / "credentials.json", "stored");
  const app::DataDirectory again = claimed(deep);
  ASSERT_TRUE(app::setup(again, [](core_state::AppState) {}));
  EXPECT_EQ(qv_test::read_file(deep / "credentials.json"), "stored");
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Setup, TheDirectoriesItMakesAreOwnerOnly) {
  qv_test::TempDir dir;
  const mode_t umask_before = ::umask(022);  // the usual one, whatever the runner's
  const auto deep = dir / "a" / "org.quiravelle.desktop";
  const bool made = static_cast<bool>(app::claim_data_directory(deep));
  // One an earlier version made open to others loses that access, and only that.
  const auto older = dir / "older";
  std::filesystem::create_directories(older);
  ::chmod(older.c_str(), 0755);
  const bool kept = static_cast<bool>(app::claim_data_directory(older));
  ::umask(umask_before);
  ASSERT_TRUE(made && kept);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(older), 0700u);
}

// What a kill during a durable write leaves: the temporary siblings of our own files go at
// the next start, everything else stays.
TEST(Setup, LeftoverTemporariesOfOurWritesGoAndNothingElse) {
  namespace fs = std::filesystem;
  qv_test::TempDir dir;
  const auto data = dir / "org.quiravelle.desktop";
  const std::string store(64, 'a');
  const std::string mailbox = "mailbox-" + std::string(64, '0');
  fs::create_directories(data / "mail-cache");
  fs::create_directories(data / "mail" / mailbox);
  fs::create_directories(data / "mail" / "notes");
  const std::vector<std::string> ours = {
      "calendar.tmp", "credentials.tmp", "calendar-preferences.tmp", "preferences.tmp", "search-index.tmp",
      "norvash-mailboxes-id.tmp", "mail-cache/" + store + ".tmp", "mail-cache/view-state.tmp",
      "mail/" + mailbox + "/send-receipts.tmp"};
  const std::vector<std::string> others = {
      "calendar.json", "calendar.bak", "credentials.json", "credentials.bak", "notizen.tmp", "calendar.tmp.1",
      "mail-cache/" + store + ".sqlite3", "mail-cache/" + store + ".cache", "mail-cache/fremd.tmp",
      "mail-cache/" + std::string(64, 'A') + ".tmp", "mail/" + mailbox + "/send-receipts.json",
      "mail/" + mailbox + "/andere.tmp", "mail/notes/send-receipts.tmp"};
  for (const auto& name : ours) qv_test::write_file(data / name, "partial");
  for (const auto& name : others) qv_test::write_file(data / name, "kept");
  // Under one of our names but no plain file: not a leftover of ours.
  fs::create_directory(data / "updates.tmp");
  fs::create_symlink(data / "calendar.json", data / "mail-cache" / (std::string(64, 'b') + ".tmp"));

  const app::DataDirectory claim = claimed(data);
  ASSERT_TRUE(app::setup(claim, [](core_state::AppState) {}));
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
  for (const auto& name : others) EXPECT_EQ(qv_test::read_file(data / name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(data / "updates.tmp"));
  EXPECT_TRUE(fs::is_symlink(data / "mail-cache" / (std::string(64, 'b') + ".tmp")));
}

TEST(Setup, PlainFileInThePlaceFails) {
  qv_test::TempDir dir;
  qv_test::write_file(dir / "org.quiravelle.desktop", "not a directory");
  for (const auto& place : {dir / "org.quiravelle.desktop", dir / "org.quiravelle.desktop" / "below"}) {
    const auto claim = app::claim_data_directory(place);
    ASSERT_FALSE(claim) << place;
    EXPECT_EQ(claim.error().kind, core::Kind::other) << claim.error();
  }
  EXPECT_EQ(qv_test::read_file(dir / "org.quiravelle.desktop"), "not a directory");
}

// The lock is held per open file, so a second claim in this process stands for a second
// process: refused while the first lives (also after the handle moved), had once it let go.
TEST(Claim, OneHolderAtATimeUntilItLetsGo) {
  namespace fs = std::filesystem;
  qv_test::TempDir dir;
  const auto data = dir / "org.quiravelle.desktop";
  const mode_t umask_before = ::umask(0);  // the lock file's mode is ours, not the umask's
  auto first = app::claim_data_directory(data);
  ::umask(umask_before);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path(), data);
  ASSERT_TRUE(fs::is_regular_file(data / app::kLockFile));
  EXPECT_EQ(mode_of(data / app::kLockFile), 0600u);

  const auto refused = [&] {
    const auto second = app::claim_data_directory(data);
    return !second && second.error().kind == core::Kind::in_use &&
           second.error().sentence == app::kAlreadyRunning;
  };
  EXPECT_TRUE(refused());
  std::optional<app::DataDirectory> moved(std::move(*first));
  first = core::fail(core::Kind::other, "moved away");  // the moved-from handle is gone
  EXPECT_TRUE(refused()) << "a moved handle let go";
  app::DataDirectory assigned = claimed(dir / "elsewhere");
  assigned = std::move(*moved);
  moved.reset();
  EXPECT_TRUE(refused()) << "a handle assigned over let go";
  EXPECT_TRUE(app::claim_data_directory(dir / "elsewhere")) << "the handle assigned over kept its old lock";

  { app::DataDirectory gone = std::move(assigned); }
  auto after = app::claim_data_directory(data);
  EXPECT_TRUE(after) << after.error();
}

// Whatever stands in the lock file's place that is no plain file of ours is refused and left
// as it is: a link is never followed.
TEST(Claim, NoPlainFileAtTheLockFileIsRefusedAndLeftAlone) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> make;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](const fs::path& lock, const fs::path& outside) {
         qv_test::write_file(outside, "not ours");
         fs::create_symlink(outside, lock);
       }},
      {"dangling link", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
      {"fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    qv_test::TempDir dir;
    const auto data = dir / "data";
    const auto outside = dir / "outside";
    fs::create_directories(data);
    c.make(data / app::kLockFile, outside);
    const fs::file_type before = fs::symlink_status(data / app::kLockFile).type();
    const auto claim = app::claim_data_directory(data);
    ASSERT_FALSE(claim) << c.name;
    EXPECT_EQ(claim.error().kind, core::Kind::other) << c.name;
    EXPECT_EQ(fs::symlink_status(data / app::kLockFile).type(), before) << c.name;
    if (fs::exists(outside)) {
      EXPECT_EQ(qv_test::read_file(outside), "not ours") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name << ": the link was followed";
    }
  }
}

}  // namespace
