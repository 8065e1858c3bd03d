/*
 * Builds the index status of the current account from three sources. The AI view and the settings
 * decide whether there is anything to report, the index file gives the number of indexed entries,
 * and the vault's task lists give the failed and waiting ones. Each source is read on its own, so
 * the numbers can come from slightly different moments.
 */
#include "assistant/semantic_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "assistant/embedding.hpp"
#include "assistant/semantic_service.hpp"
#include "core/mailbox_key.hpp"
#include "state/vault_changes.hpp"
#include "vault/envelope.hpp"

namespace semantic_service {

namespace {

using nlohmann::json;

// A missing name or a value that is no boolean counts as false, so get<bool>() cannot throw here.
bool is_true(const json& view, const char* name) {
  auto found = view.find(name);
  return found != view.end() && found->is_boolean() && found->get<bool>();
}

// Counts under one short hold of the vault lock; 0 while the vault is locked.
template <class F>
core::Result<std::size_t> count_in_vault(const core_state::AppState& state, F&& count) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(vault::kVaultBusy);
  const std::optional<vault::Unlocked>& held = **guard;
  if (!held) return std::size_t{0};
  // The guard lives until this returns, so the callback must give back a number and keep no
  // reference into the data.
  return count(held->data);
}

}  // namespace

core::Result<core::json::Value> status(const core_state::AppState& state) {
  auto ai = core_api::ai_status(state);
  if (!ai) return core::fail(std::move(ai.error()));
  if (!is_true(ai->get(), "enabled") || !is_true(ai->get(), "norvash"))
    return core::json::Value(json{{"enabled", false}, {"indexed", 0}, {"pending", 0}});

  auto settings = require_norvash(state);
  if (!settings) return core::fail(std::move(settings.error()));
  auto account = state.account();
  if (!account) return core::fail(std::move(account.error()));
  const std::string email = account->email;
  // The index names accounts by this key, while the vault's task lists below are matched by the
  // plain email.
  const std::string account_id = core_state::mailbox_key(email);

  // Stays null both when there is no last error and when the lock is taken just now.
  json error = nullptr;
  if (auto slot = state.semantic.try_lock()) {
    const Runtime& held = runtime(**slot);
    if (held.last_error) error = *held.last_error;
  }

  semantic_text::Reading reading;
  reading.account = account_id;
  // Counting needs no vectors; under such a reading semantic_text checks their numbers without
  // converting them.
  reading.vectors = false;
  Loaded loaded = load_index(state, settings->api_key.view(), reading);
  if (!loaded.index) return core::fail(std::move(loaded.index.error()));
  const std::size_t indexed = loaded.index->entry_ids_for_account(account_id);

  auto failed = count_in_vault(state, [&](const vault::Data& data) {
    return static_cast<std::size_t>(std::ranges::count_if(
        data.embedding_failures, [&](const Failure& failure) { return failure.task.email == email; }));
  });
  if (!failed) return core::fail(std::move(failed.error()));
  // A second, separate hold: a task moved from pending to failed between the two counts appears in
  // neither.
  auto pending = count_in_vault(state, [&](const vault::Data& data) {
    return static_cast<std::size_t>(
        std::ranges::count_if(data.embedding_pending, [&](const Task& task) { return task.email == email; }));
  });
  if (!pending) return core::fail(std::move(pending.error()));

  return core::json::Value(json{{"dimensions", kDimensions},
                                {"enabled", true},
                                {"error", std::move(error)},
                                {"failed", *failed},
                                {"indexed", indexed},
                                {"model", std::string(kEmbeddingModel)},
                                {"pending", *pending}});
}

}  // namespace semantic_service
