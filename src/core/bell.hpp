#pragma once
// A count to sleep on: a sleeper notes the count, tests what it waits for, and sleeps until the
// count moves on; whoever may have brought that about rings. A ring between the note and the
// sleep is not lost.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace core {

class Bell {
 public:
  std::uint64_t rung() const;
  void ring();
  // Blocks until the count is no longer `seen`.
  void wait_past(std::uint64_t seen) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

}  // namespace core
