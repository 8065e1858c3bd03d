#pragma once
// The command table: the 50 names the page can call, how each runs, its arguments in reading
// order and, for jobs, the sentence answered when the job is lost.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "state/core_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app {

// One answer to one call. ok: `json` is the answer's JSON text. Otherwise `json` is the error
// text the page's promise is rejected with: a German sentence of the core, or the shell's own
// English error for an unknown command or a bad argument.
struct Reply {
  bool ok = false;
  std::string json;
};

using Responder = std::function<void(Reply)>;

// What a body answers: a JSON value, or one German sentence.
using Answer = core::Result<core::json::Value>;

enum class Kind : std::uint8_t {
  Quick,      // runs on the IPC thread; no other call is dispatched meanwhile
  Autostart,  // answered by the dispatcher itself
  Job,        // long-running: one job on the blocking worker pool
  Task,       // long-running without a job: the body runs in the call's own task
};

// Bodies get their own clone of the state and the checked arguments.
using Body = std::function<Answer(core_state::AppState state, Args args)>;
// A command's own step after a job that answered a value.
using After = std::function<Answer(core::json::Value value)>;

struct Command {
  std::string_view name;
  Kind kind = Kind::Quick;
  std::vector<Param> args;
  std::string_view interrupted;  // Job only: the answer when the job is lost
  Body body;
  After after;  // optional
};

class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Command> commands);
  // Exact, case-sensitive match over the whole name.
  const Command* find(std::string_view name) const;
  Command* find(std::string_view name);
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// The application's table with the real (or not yet available) bodies.
Table command_table();

// The shell's English error texts.
std::string unknown_command_error(std::string_view name);
std::string failed_command_error(std::string_view name);

}  // namespace app
