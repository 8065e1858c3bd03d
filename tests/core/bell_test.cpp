// The bell: a count that only moves on, a ring between noting the count and sleeping that is
// not lost, and one ring that wakes every sleeper.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bell.hpp"
#include "support/wait.hpp"

namespace {

// A sleeper on a thread of its own: it waits past `seen`, then notes the count it woke to.
// The bell is shared, so that a sleeper that never wakes can be left behind (detached) and the
// test fails at its guard instead of hanging.
class Sleeper {
 public:
  Sleeper(std::shared_ptr<core::Bell> bell, std::uint64_t seen) {
    thread_ = std::thread([bell, seen, tid = tid_, woke = woke_, done = std::move(promise_)]() mutable {
      tid->store(::gettid());
      bell->wait_past(seen);
      woke->store(bell->rung());
      done.set_value();
    });
  }
  ~Sleeper() {
    if (!thread_.joinable()) return;
    if (ended()) thread_.join();
    else thread_.detach();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Whether it woke within the guard.
  bool awake() const { return ended_.wait_for(qv_test::wait_limit()) == std::future_status::ready; }
  // Whether it has woken by now.
  bool ended() const { return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Whether it is asleep now: its thread blocked in the kernel.
  bool asleep() const {
    const pid_t tid = tid_->load();
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
  }
  std::uint64_t woke_to() const { return woke_->load(); }

 private:
  std::shared_ptr<std::atomic<pid_t>> tid_ = std::make_shared<std::atomic<pid_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> woke_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::promise<void> promise_;
  std::shared_future<void> ended_ = promise_.get_future().share();
  std::thread thread_;
};

TEST(Bell, CountsEveryRing) {
  core::Bell bell;
  EXPECT_EQ(bell.rung(), 0u);
  bell.ring();
  EXPECT_EQ(bell.rung(), 1u);
  bell.ring();
  bell.ring();
  EXPECT_EQ(bell.rung(), 3u);
}

// The promise the background tick relies on: whoever notes the count, then finds nothing to do
// and goes to sleep, wakes for a ring that came in between.
TEST(Bell, ARingBetweenTheNoteAndTheSleepIsNotLost) {
  auto bell = std::make_shared<core::Bell>();
  const std::uint64_t seen = bell->rung();
  bell->ring();
  Sleeper sleeper(bell, seen);
  ASSERT_TRUE(sleeper.awake()) << "the ring before the sleep was lost";
  EXPECT_EQ(sleeper.woke_to(), seen + 1);
}

TEST(Bell, ACountNotedLongAgoDoesNotSleep) {
  auto bell = std::make_shared<core::Bell>();
  bell->ring();
  bell->ring();
  Sleeper sleeper(bell, 0);
  ASSERT_TRUE(sleeper.awake());
  EXPECT_EQ(sleeper.woke_to(), 2u);
}

TEST(Bell, OneRingWakesEverySleeper) {
  auto bell = std::make_shared<core::Bell>();
  bell->ring();
  const std::uint64_t seen = bell->rung();
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (int i = 0; i < 4; ++i) sleepers.push_back(std::make_unique<Sleeper>(bell, seen));
  // Every sleeper blocked before the ring, so it must be woken rather than find the count moved.
  ASSERT_TRUE(qv_test::wait_until([&] {
    for (const auto& sleeper : sleepers)
      if (!sleeper->asleep() && !sleeper->ended()) return false;
    return true;
  })) << "the sleepers never went to sleep";
  for (std::size_t i = 0; i < sleepers.size(); ++i) EXPECT_FALSE(sleepers[i]->ended()) << "sleeper " << i << " woke without a ring";
  bell->ring();
  for (std::size_t i = 0; i < sleepers.size(); ++i) {
    ASSERT_TRUE(sleepers[i]->awake()) << "sleeper " << i << " slept through the ring";
    EXPECT_EQ(sleepers[i]->woke_to(), seen + 1) << i;
  }
}

// A sleeper sleeps until the ring: it is found asleep, not woken, before anything rang.
TEST(Bell, ASleeperSleepsUntilTheRing) {
  auto bell = std::make_shared<core::Bell>();
  Sleeper sleeper(bell, bell->rung());
  ASSERT_TRUE(qv_test::wait_until([&] { return sleeper.asleep() || sleeper.ended(); }));
  EXPECT_FALSE(sleeper.ended()) << "woke without a ring";
  bell->ring();
  ASSERT_TRUE(sleeper.awake()) << "the sleeper slept through the ring";
  EXPECT_EQ(sleeper.woke_to(), 1u);
}

}  // namespace
