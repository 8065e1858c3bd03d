#include "app/operations.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "assistant/ai.hpp"
#include "core/mailbox_key.hpp"
#include "core/text.hpp"
#include "mail/verify.hpp"
#include "records/account.hpp"
#include "state/preferences.hpp"
#include "state/vault_changes.hpp"
#include "store/mail_cache.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace operations {

namespace {

using nlohmann::json;

constexpr const char* kListLocked = "Bitte anmelden oder entsperren.";
constexpr const char* kUnknownMailbox = "Unbekanntes Postfach.";
constexpr const char* kNoModel = "Bitte gib ein Modell an.";
constexpr const char* kTooManyExamples = "Bitte höchstens 10 kurze Schreibbeispiele verwenden.";

// A change of the open vault; with `first`, a device without one gets it created.
template <class F>
auto change_vault(const AppState& state, const vault::FirstVault* first, F&& change) {
  return first ? vault::mutate_or_create(state.vault, state.data_dir, *first, change)
               : vault::mutate(state.vault, state.data_dir, change);
}

}  // namespace

Answer account_status(const AppState& state, const StatusForm& form) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  const std::optional<vault::Unlocked>& slot = **guard;
  const bool has_account = slot && slot->data.account;
  json answer = json::object();
  answer["account"] = has_account ? slot->data.account->public_view().get() : json();
  if (form.with_assistant) answer["aiConfigured"] = slot && slot->data.ai.has_value();
  if (form.from_vault_files) {
    // An entry that cannot be examined may still be a vault: the page then asks for the app
    // password rather than a new one.
    const bool configured = vault::entry_exists(state.data_dir / "credentials.json") ||
                            vault::entry_exists(state.data_dir / "credentials.bak");
    answer["configured"] = configured;
    answer["locked"] = configured && !slot;
  } else {
    answer["configured"] = has_account;
    answer["locked"] = false;
  }
  return Value(std::move(answer));
}

Answer account_list(const AppState& state) {
  vault::Data copy;
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(core_state::kVaultPoisoned);
    const auto& slot = **guard;
    if (!slot) return core::fail(kListLocked);
    copy = slot->data.clone();
  }
  copy.normalize_accounts();
  json view = json::object();
  view["activeId"] = copy.account ? json(core_state::mailbox_key(copy.account->email)) : json();
  view["accounts"] = std::move(core_api::public_accounts(copy.accounts).get());
  return Value(std::move(view));
}

Answer account_select(const AppState& state, const core::Result<std::string>& id) {
  auto selected = vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> Answer {
    // An active account missing from the map can still be chosen by its key.
    data.normalize_accounts();
    if (!id) return core::fail(id.error());
    const auto found = data.accounts.find(*id);
    if (found == data.accounts.end()) return core::fail(kUnknownMailbox);
    data.account = found->second;
    return found->second.public_view();
  });
  if (selected) state.end_store_connections();
  return selected;
}

Answer account_connect(const AppState& state, const mail::AccountConfig& config, const vault::FirstVault* first) {
  if (auto valid = config.validate(); !valid) return core::fail(std::move(valid.error()));
  // The servers are asked before the vault lock is taken, so a slow server holds up nobody.
  if (auto verified = mail::verify(config); !verified) return core::fail(std::move(verified.error()));
  auto stored = change_vault(state, first, [&](vault::Data& data) { return data.set_account(config); });
  if (!stored) return core::fail(std::move(stored.error()));
  state.end_store_connections();
  return config.public_view();
}

core::Status ai_configure(const AppState& state, const ai::AiConfig& config, const vault::FirstVault* first,
                          const ConfigureForm& form) {
  if (form.own_checks) {
    if (core::trim_white_space(config.model).empty()) return core::fail(kNoModel);
    if (config.examples.size() > ai::kMaxExamples) return core::fail(kTooManyExamples);
    for (const std::string& example : config.examples)
      if (example.size() > ai::kMaxExampleBytes) return core::fail(kTooManyExamples);
  }
  return change_vault(state, first, [&](vault::Data& data) -> core::Status {
    auto prepared = ai::prepare_config(config, data.ai);
    if (!prepared) return core::fail(std::move(prepared.error()));
    data.ai = std::move(*prepared);
    return core::ok();
  });
}

Answer ai_settings(const AppState& state) {
  auto guard = state.vault.lock();
  if (!guard) return core::fail(core_state::kVaultPoisoned);
  const std::optional<vault::Unlocked>& slot = **guard;
  return ai::config_view(slot ? slot->data.ai : std::nullopt);
}

// The gate and the copy of the settings take the vault lock briefly; the request itself runs
// with no lock held.
Answer ai_request(const AppState& state, const AiRequest& request, const AiRequestForm& form) {
  if (auto gate = core_api::require_ai(state); !gate) return core::fail(std::move(gate.error()));
  std::optional<ai::AiConfig> settings;
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(core_state::kVaultPoisoned);
    const std::optional<vault::Unlocked>& slot = **guard;
    if (slot) settings = slot->data.ai;
  }
  if (!settings) return core::fail(form.not_set_up);
  if (!request.mode) return core::fail(request.mode.error());
  auto text = ai::request(*settings, *request.mode, request.message, request.draft, request.instruction,
                          form.tell_knowledge_storage && state.knowledge_storage_known);
  if (!text) return core::fail(std::move(text.error()));
  return Value(json(std::move(*text)));
}

Answer add_example(const AppState& state, const core::Result<std::string>& text) {
  if (!text) return core::fail(text.error());
  // The cut runs before the vault lock is taken.
  auto example = core_api::cut_example(*text);
  if (!example) return core::fail(std::move(example.error()));
  if (auto added = core_api::add_writing_example(state, std::move(*example)); !added)
    return core::fail(std::move(added.error()));
  return Value();
}

Answer mail_request(const AppState& state, std::string operation, Value payload, const MailForm& form) {
  if (operation == "cached") return mail_cache::cached(state, payload);

  // The one reading of the operation's name on the page's road into the mail path.
  const mail::MailOp op = mail::read_mail_op(operation);
  auto held = state.mail_lock.lock();
  if (!held) return core::fail(form.busy);
  if (op == mail::MailOp::send) {
    // Whether a sent copy is kept is the device's choice, not the page's.
    auto prefs = preferences::load(state);
    if (!prefs) return core::fail(std::move(prefs.error()));
    if (payload->is_null()) payload = Value(json::object());
    // Another kind of payload goes on unchanged; the mail store refuses it.
    if (payload->is_object()) payload.get()["storeSentCopy"] = prefs->sent_copy;
  }
  return mail_cache::request(state, op, std::move(payload));
}

}  // namespace operations
