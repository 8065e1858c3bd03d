#include "app/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/frame.hpp"
#include "app/startup.hpp"

namespace app {

namespace {

// One thread that runs its work items one at a time, in the order they were posted.
class SerialThread {
 public:
  SerialThread() : thread_([this] { run(); }) {}
  ~SerialThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(std::move_only_function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything posted has run
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        // Every item answers its own call; a failure here must not stop the others.
      }
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace

struct Dispatcher::Impl {
  Impl(core_state::AppState s, Table t, core::Pool& p) : state(std::move(s)), table(std::move(t)), pool(p) {}

  void dispatch(const std::string& name, const std::string& args_json, Responder reply) {
    const Command* command = table.find(name);
    if (!command) return reply(Reply{false, unknown_command_error(name)});
    auto args = Args::read(command->name, args_json, command->args);
    if (!args) return reply(Reply{false, args.error()});
    switch (command->kind) {
      case Kind::Quick:
      case Kind::Autostart: return reply(frame::run_here(*command, state, std::move(*args)));
      case Kind::Job: return frame::submit(*command, state, std::move(*args), pool, std::move(reply));
      case Kind::Task:
        // The task thread holds its own copy of the command: the table may go first.
        tasks.post([command = *command, state = state, args = std::move(*args), reply = std::move(reply)]() mutable {
          frame::OnceReply once(std::move(reply), failed_command_error(command.name));
          once(frame::run_here(command, std::move(state), std::move(args)));
        });
        return;
    }
  }

  core_state::AppState state;
  Table table;
  core::Pool& pool;
  // Declared last, so they stop (answering what they hold) before the table goes away.
  SerialThread tasks;
  SerialThread ipc;
};

Dispatcher::Dispatcher(core_state::AppState state) : Dispatcher(std::move(state), command_table(), core::Pool::shared()) {}

Dispatcher::Dispatcher(core_state::AppState state, Table table, core::Pool& pool)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(table), pool)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::invoke(std::string command, std::string args_json, Responder reply) {
  Impl* impl = impl_.get();
  impl->ipc.post([impl, command = std::move(command), args_json = std::move(args_json), reply = std::move(reply)]() mutable {
    // Whoever holds the last reference (this thread, a job or a task) answers a call that got none.
    auto once = std::make_shared<frame::OnceReply>(std::move(reply), failed_command_error(command));
    impl->dispatch(command, args_json, [once, state = impl->state](Reply answer) {
      // Before the answer, so that whoever has it finds the background tick woken already.
      nudge_background(state);
      (*once)(std::move(answer));
    });
  });
}

const core_state::AppState& Dispatcher::state() const { return impl_->state; }

}  // namespace app
