#pragma once
// The semantic index's runtime: when it started and whether an indexing task runs.
#include <chrono>

namespace semantic_service {

struct Runtime {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool task_running = false;
};

}  // namespace semantic_service
