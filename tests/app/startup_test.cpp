#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Setup, CreatesTheDirectoryWithItsParentsAndLeavesAnExistingOneAlone) {
  qv_test::TempDir dir;
  const auto deep = dir / "a" / "b" / "org.quiravelle.desktop";
  // The tick outlives the test: its step owns what it touches.
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto state = app::setup(deep, [steps](core_state::AppState) { ++*steps; });
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->data_dir, deep);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // The tick runs its first step at once.
  EXPECT_TRUE(eventually([&] { return *steps >= 1; }));

  qv_test::write_file(deep / "credentials.json", "stored");
  ASSERT_TRUE(app::setup(deep, [](core_state::AppState) {}));
  EXPECT_EQ(qv_test::read_file(deep / "credentials.json"), "stored");
}

TEST(Setup, PlainFileInThePlaceFails) {
  qv_test::TempDir dir;
  qv_test::write_file(dir / "org.quiravelle.desktop", "not a directory");
  bool stepped = false;
  EXPECT_FALSE(app::setup(dir / "org.quiravelle.desktop", [&](core_state::AppState) { stepped = true; }));
  EXPECT_FALSE(app::setup(dir / "org.quiravelle.desktop" / "below", [&](core_state::AppState) { stepped = true; }));
  EXPECT_FALSE(stepped);
  EXPECT_EQ(qv_test::read_file(dir / "org.quiravelle.desktop"), "not a directory");
}

}  // namespace
