/*
 * Counts rings under a mutex and wakes all sleepers; each sleeps on only while the count equals
 * its note.
 */
#include "core/bell.hpp"

namespace core {

std::uint64_t Bell::rung() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void Bell::ring() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

void Bell::wait_past(std::uint64_t seen) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return count_ != seen; });
}

}  // namespace core
