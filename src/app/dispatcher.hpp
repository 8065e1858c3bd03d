#pragma once
// The single handler of the page's commands: picks a command by its exact name, runs quick
// commands one at a time on one serial IPC thread, long-running ones as jobs on the pool and
// the platform commands as tasks of their own.
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "state/core_state.hpp"
#include "core/pool.hpp"

namespace app {

// Reply, Responder: app/commands.hpp.

class Dispatcher {
 public:
  explicit Dispatcher(core_state::AppState state);
  // Test seam: another table (bodies that throw or wait) and another pool.
  Dispatcher(core_state::AppState state, Table table, core::Pool& pool);
  // Answers the calls already handed in, then stops the IPC thread; jobs still running on the
  // pool answer later through their own responder.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Called from any thread with the argument object's JSON text as the page sent it (an
  // empty text counts as {}). `reply` is called exactly once, from the IPC thread, a pool
  // thread or the task thread, never from inside invoke.
  void invoke(std::string command, std::string args_json, Responder reply);

  const core_state::AppState& state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
