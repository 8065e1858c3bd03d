/*
 * Resolves which mail account a state stands for and makes clones narrowed to one account. Both
 * account_in overloads go through one lookup. account() runs it under the vault lock and hands out
 * a copy, and scoped() and mail_dir() build on account(), so they fail whenever it does.
 */
#include "state/core_state.hpp"

#include <utility>

namespace core_state {

AppState::AppState(std::filesystem::path dir) : data_dir(std::move(dir)) {}

namespace {
template <class DataT>
auto find_account(const std::optional<std::string>& scope, DataT& data) -> decltype(&*data.account) {
  if (!scope) return data.account ? &*data.account : nullptr;
  if (auto it = data.accounts.find(*scope); it != data.accounts.end()) return &it->second;
  // The single account counts only when its own key equals the scope, so a scoped state never
  // falls back to a different mailbox.
  if (data.account && mailbox_key(data.account->email) == *scope) return &*data.account;
  return nullptr;
}
}  // namespace

const mail::AccountConfig* AppState::account_in(const vault::Data& data) const { return find_account(scope, data); }
mail::AccountConfig* AppState::account_in(vault::Data& data) const { return find_account(scope, data); }

core::Result<mail::AccountConfig> AppState::account() const {
  auto guard = vault.lock();
  if (!guard) return core::fail(kVaultPoisoned);
  const std::optional<vault::Unlocked>& slot = **guard;
  if (!slot) return core::fail(kNoAccount);
  const mail::AccountConfig* found = account_in(slot->data);
  if (!found) return core::fail(kNoAccount);
  return *found;
}

std::vector<AppState> AppState::account_states() const {
  std::vector<AppState> states;
  auto guard = vault.lock();
  if (!guard || !**guard) return states;
  vault::Data copy = (**guard)->data;
  // Normalizing touches the copy only, not the held record.
  copy.normalize_accounts();
  states.reserve(copy.accounts.size());
  for (const auto& [key, _] : copy.accounts) {
    AppState clone = *this;
    clone.scope = key;
    states.push_back(std::move(clone));
  }
  return states;
}

core::Result<AppState> AppState::scoped(const std::optional<std::string>& id) const {
  AppState clone = *this;
  if (!id) return clone;
  clone.scope = *id;
  // Only success matters here; the copied account is dropped. With a locked vault an id fails with
  // kNoAccount, while a call without one still succeeds.
  if (auto found = clone.account(); !found) return core::fail(found.error());
  return clone;
}

core::Result<std::filesystem::path> AppState::mail_dir() const {
  std::filesystem::path dir = data_dir / "mail";
  auto found = account();
  if (!found) return core::fail(found.error());
  return dir / mailbox_key(found->email);
}

}  // namespace core_state
