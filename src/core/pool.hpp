#pragma once
// The blocking worker pool: jobs that may block (network, key derivation, disk) run here.
// It grows a thread whenever no idle one is waiting, up to a cap, and idle threads leave
// after a keep-alive period, so a burst of slow jobs never queues behind one another. A job
// goes to the thread that went idle last: its caches and its kept store connections are the
// warm ones, and the threads idle longest are the ones the keep-alive lets go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace core {

class Pool {
 public:
  using Job = std::move_only_function<void()>;

  explicit Pool(std::size_t max_threads = 512,
                std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~Pool();  // waits for running and queued jobs
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // False when the job could not be taken (no thread could be started, or the pool is stopping);
  // the job is then dropped unrun. A job that throws is dropped; the thread lives on.
  bool submit(Job job);

  std::size_t threads() const;
  // Threads waiting for a job now.
  std::size_t idle_threads() const;

  // The process-wide pool.
  static Pool& shared();

  // Test seam: makes thread starts fail, as when the system refuses new threads.
  void fail_thread_starts_for_tests(bool fail);

 private:
  // One waiting thread; `called` is set by the submitter that handed it a job.
  struct Idle {
    std::condition_variable wake;
    bool called = false;
  };
  void run();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Job> queue_;
  std::vector<Idle*> idle_;  // threads waiting for a job, the latest last
  std::size_t threads_ = 0;
  bool stopping_ = false;
  bool fail_starts_ = false;
};

}  // namespace core
