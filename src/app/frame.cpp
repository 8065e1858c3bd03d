#include "app/frame.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace app::frame {

Reply to_reply(const Answer& answer) {
  if (!answer) return Reply{false, answer.error()};
  // A value that was written out already (a file it was stored as) answers with those bytes.
  if (const std::string* text = answer->text()) return Reply{true, *text};
  // Answers carry the page's own texts; a broken byte sequence must not lose the answer.
  return Reply{true, answer->get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

OnceReply::OnceReply(Responder reply, std::string unanswered)
    : reply_(std::move(reply)), unanswered_(std::move(unanswered)) {}

OnceReply::OnceReply(OnceReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), unanswered_(std::move(other.unanswered_)) {}

OnceReply::~OnceReply() {
  if (!reply_) return;
  try {
    (*this)(Reply{false, unanswered_});
  } catch (...) {
    // The shell's responder failed; nothing is left to tell.
  }
}

void OnceReply::operator()(Reply reply) {
  Responder once = std::exchange(reply_, nullptr);
  if (once) once(std::move(reply));
}

namespace {

Answer finish(const Command& command, Answer answer) {
  if (answer && command.after) return command.after(std::move(*answer));
  return answer;
}

}  // namespace

void submit(const Command& command, core_state::AppState state, Args args, core::Pool& pool, Responder reply) {
  OnceReply once(std::move(reply), std::string(command.interrupted));
  pool.submit([command, once = std::move(once), state = std::move(state), args = std::move(args)]() mutable {
    Reply answer;
    // The body's value is released after the answer went out: a large one takes a while.
    std::optional<Answer> value;
    try {
      value.emplace(finish(command, command.body(std::move(state), std::move(args))));
      answer = to_reply(*value);
    } catch (...) {
      // A lost job: whatever the body did stays done; locks it held are poisoned now.
      answer = Reply{false, std::string(command.interrupted)};
    }
    once(std::move(answer));
  });
  // A job the pool could not take was dropped with its responder, which answered the sentence.
}

Reply run_here(const Command& command, core_state::AppState state, Args args) {
  try {
    return to_reply(finish(command, command.body(std::move(state), std::move(args))));
  } catch (...) {
    return Reply{false, failed_command_error(command.name)};
  }
}

}  // namespace app::frame
