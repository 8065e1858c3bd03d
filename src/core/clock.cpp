/*
 * Gives the system time in milliseconds unless an override is set.
 */
#include "core/clock.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace core {
namespace {
std::mutex clock_mutex;
std::shared_ptr<std::function<std::int64_t()>> clock_override;
}  // namespace

std::int64_t now_ms() {
  // The pointer is copied under the lock and called after its release, so a replaced clock lives
  // until its call ends and may itself call set_clock_for_tests.
  std::shared_ptr<std::function<std::int64_t()>> override_copy;
  {
    std::lock_guard<std::mutex> hold(clock_mutex);
    override_copy = clock_override;
  }
  if (override_copy) return (*override_copy)();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void set_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard<std::mutex> hold(clock_mutex);
  if (clock) clock_override = std::make_shared<std::function<std::int64_t()>>(std::move(clock));
  else clock_override.reset();
}

}  // namespace core
