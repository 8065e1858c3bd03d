#pragma once
// A mutex that is poisoned for good when a holder leaves it by an exception.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace core {

struct Unit {};

template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->holder_.store(std::thread::id());
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }
    // Marks the lock poisoned on purpose (a holder that found its data broken).
    void poison() { owner_->poisoned_.store(true); }

   private:
    friend class PoisonLock;
    Guard(PoisonLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {
      owner_->holder_.store(std::this_thread::get_id());
    }
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : data_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock; absent when the lock is poisoned (the caller answers its own sentence).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(held));
  }

  // Takes the lock only when it is free; absent when another holder has it or it is poisoned.
  // A thread that holds the lock already is answered "busy": trying a mutex one owns is
  // undefined.
  std::optional<Guard> try_lock() {
    if (holder_.load() == std::this_thread::get_id()) return std::nullopt;
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock() || poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<std::thread::id> holder_{};  // the thread holding the lock; empty while free
  T data_{};
};

// A reference-counted handle to a poisonable lock; copies share one lock.
template <class T>
class Shared {
 public:
  Shared() : lock_(std::make_shared<PoisonLock<T>>()) {}
  explicit Shared(T value) : lock_(std::make_shared<PoisonLock<T>>(std::move(value))) {}
  std::optional<typename PoisonLock<T>::Guard> lock() const { return lock_->lock(); }
  std::optional<typename PoisonLock<T>::Guard> try_lock() const { return lock_->try_lock(); }
  bool poisoned() const { return lock_->poisoned(); }
  long use_count() const { return lock_.use_count(); }

 private:
  std::shared_ptr<PoisonLock<T>> lock_;
};

using SharedLock = Shared<Unit>;

}  // namespace core
