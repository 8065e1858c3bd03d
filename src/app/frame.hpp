#pragma once
// The frame of a long-running call once its arguments are read: the body runs as one job on
// the blocking worker pool with its own state clone, is never cancelled, and the call gets
// exactly one answer: the body's, or the command's own sentence when the job is lost.
#include <string>

#include "app/commands.hpp"
#include "core/pool.hpp"

namespace app::frame {

// The page's form of a body's answer: a value as JSON text, a sentence as the error.
Reply to_reply(const Answer& answer);

// A responder that is used exactly once: a second answer is dropped, and one that was never
// given is answered with `unanswered` when the holder goes away (a job dropped unrun).
class OnceReply {
 public:
  OnceReply(Responder reply, std::string unanswered);
  OnceReply(OnceReply&& other) noexcept;
  OnceReply& operator=(OnceReply&&) = delete;
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;
  ~OnceReply();
  void operator()(Reply reply);

 private:
  Responder reply_;
  std::string unanswered_;
};

// Submits the body of `command` (kind Job) with the state clone and the arguments moved in.
// Lost job: the body threw, or the pool could not take or run the job.
void submit(const Command& command, core_state::AppState state, Args args, core::Pool& pool, Responder reply);

// Runs the body of `command` right here, as quick commands and tasks do. A body that throws
// gets the shell's error for a command that failed without an answer.
Reply run_here(const Command& command, core_state::AppState state, Args args);

}  // namespace app::frame
