#include "core/pool.hpp"

#include <system_error>
#include <thread>

namespace core {

Pool::Pool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

Pool::~Pool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Idle* idle : idle_) idle->wake.notify_one();
  finished_.wait(lock, [this] { return threads_ == 0; });
}

bool Pool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    queue_.push_back(std::move(job));
    Idle* latest = idle_.back();
    idle_.pop_back();
    latest->called = true;
    latest->wake.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) {
    // At the cap the job waits for the next free thread.
    queue_.push_back(std::move(job));
    return true;
  }
  queue_.push_back(std::move(job));
  try {
    if (fail_starts_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(&Pool::run, this).detach();
  } catch (const std::system_error&) {
    // With threads running the job waits for one of them; with none it cannot run at all.
    if (threads_ > 0) return true;
    queue_.pop_back();
    return false;
  }
  ++threads_;
  return true;
}

void Pool::run() {
  std::unique_lock lock(mutex_);
  Idle self;
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) goto done;
      self.called = false;
      idle_.push_back(&self);
      const bool woke = self.wake.wait_for(lock, keep_alive_, [&] { return self.called || stopping_; });
      // A thread nobody called is still on the list, and must not be called once it is gone.
      if (!self.called) std::erase(idle_, &self);
      if (!woke) goto done;
    }
    {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        if (job) job();
      } catch (...) {
        // A failed job is dropped; the pool keeps serving.
      }
      job = nullptr;
      lock.lock();
    }
  }
done:
  --threads_;
  if (threads_ == 0) finished_.notify_all();
}

std::size_t Pool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t Pool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Pool& Pool::shared() {
  // Never destroyed: detached jobs may still run while static destructors do.
  static Pool* pool = new Pool();
  return *pool;
}

void Pool::fail_thread_starts_for_tests(bool fail) {
  std::lock_guard lock(mutex_);
  fail_starts_ = fail;
}

}  // namespace core
