#include "cloud/customer_mail.hpp"

#include <optional>
#include <utility>

#include "assistant/semantic_service.hpp"
#include "assistant/semantic_step.hpp"
#include "state/core_state.hpp"
#include "vault/envelope.hpp"

namespace customer_mail {

namespace {

using semantic_service::Task;

// The queue changes after a step; a locked vault or a failed save leaves the task queued.
void remove_task(const core_state::AppState& state, const Task& task) {
  (void)vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    std::erase_if(data.embedding_pending, [&](const Task& queued) { return queued.same_mail(task); });
    return core::ok();
  });
}

core::Status record_failure(const core_state::AppState& state, const Task& task, const std::string& sentence) {
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Status {
    std::erase_if(data.embedding_pending, [&](const Task& queued) { return queued.same_mail(task); });
    std::erase_if(data.embedding_failures,
                  [&](const semantic_service::Failure& failure) { return failure.task.same_mail(task); });
    data.embedding_failures.push_back(semantic_service::Failure{task, sentence});
    return core::ok();
  });
}

}  // namespace

void semantic_step(const core_state::AppState& state) {
  auto settings = semantic_service::require_norvash(state);
  if (!settings || !state.scope) return;
  auto slot = state.semantic.try_lock();
  if (!slot) return;
  semantic_service::Runtime& runtime = semantic_service::runtime(**slot);
  const semantic_service::Instant now = semantic_service::now();
  if (now < runtime.not_before) return;
  const std::string& key = *state.scope;
  if (auto paused = runtime.account_not_before.find(key); paused != runtime.account_not_before.end()) {
    if (now < paused->second) return;
    runtime.account_not_before.erase(paused);
  }

  auto account = state.account();
  if (!account) return;
  std::optional<Task> task;
  {
    auto guard = state.vault.lock();
    if (!guard || !**guard) return;
    for (const Task& queued : (**guard)->data.embedding_pending)
      if (queued.email == account->email) {
        task = queued;
        break;
      }
  }
  if (!task) return;

  semantic_service::Blame blame = semantic_service::Blame::shared;
  auto indexed = semantic_service::index_message(state, *task, *settings, &blame);
  if (indexed) {
    runtime.last_error.reset();
    remove_task(state, *task);
    return;
  }
  const std::string& sentence = indexed.error();
  if (semantic_service::lasting(sentence)) {
    // A failure that cannot be recorded keeps the task queued, without a pause.
    if (record_failure(state, *task, sentence)) runtime.last_error = sentence;
    return;
  }
  const semantic_service::Instant until = semantic_service::now() + semantic_service::kPause;
  if (blame == semantic_service::Blame::account)
    runtime.account_not_before[key] = until;
  else
    runtime.not_before = until;
  runtime.last_error = sentence;
}

}  // namespace customer_mail
