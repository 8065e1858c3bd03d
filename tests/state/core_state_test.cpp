/*
 * Exercises how an AppState resolves mail accounts: unscoped, scoped to one mailbox key, and
 * listed by account_states. The tests fill the vault through `unlock` where they need one, then
 * ask the state or a copy of it. Copies share the vault lock, so a record put in through one is
 * visible through the other, and a lock poisoned through one fails for both. Refused lookups
 * answer one of the two German sentences below.
 */
#include "state/core_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/sample_account.hpp"

namespace {

using core_state::AppState;
using core_state::mailbox_key;

using qv_test::sample_account;

constexpr const char* kVaultPoisoned = "App-Speicher ist gesperrt.";
constexpr const char* kNoAccount = "Bitte verbinde oder entsperre dein Mailkonto.";

// Takes the record by value: a caller that passes its own variable keeps it, and only the copy is
// moved into the vault.
void unlock(AppState& state, vault::Data data) { qv_test::hold_unlocked(state, std::move(data)); }

TEST(AppState, LockedVaultAndMissingAccountsAnswerTheSentence) {
  AppState state("/tmp/qv-data");
  EXPECT_EQ(state.account().error(), kNoAccount);
  EXPECT_EQ(state.scoped(std::string("mailbox-x")).error(), kNoAccount);
  EXPECT_EQ(state.mail_dir().error(), kNoAccount);
  EXPECT_TRUE(state.account_states().empty());

  // Accounts stored, but no active one: the unscoped state never looks into `accounts`.
  vault::Data data;
  data.accounts.emplace(mailbox_key("a@example.de"), sample_account("a@example.de"));
  unlock(state, data);
  EXPECT_EQ(state.account().error(), kNoAccount);
}

TEST(AppState, ScopeLookups) {
  AppState state("/tmp/qv-data");
  vault::Data data;
  const auto active = sample_account("Active@Example.de");
  const auto other = sample_account("other@example.de");
  data.account = active;  // deliberately missing from `accounts`
  data.accounts.emplace(mailbox_key(other.email), other);
  unlock(state, data);

  EXPECT_EQ(state.account()->email, active.email);
  // The active account's key resolves although `accounts` has no entry for it, so scoping has to
  // consult `data.account` as well.
  auto to_active = state.scoped(mailbox_key(active.email));
  ASSERT_TRUE(to_active);
  EXPECT_EQ(to_active->account()->email, active.email);
  // The folder is named after the mailbox key, not the address, and sits under `mail` in the data
  // directory.
  EXPECT_EQ(*to_active->mail_dir(), std::filesystem::path("/tmp/qv-data/mail") / mailbox_key(active.email));

  auto to_other = state.scoped(mailbox_key(other.email));
  ASSERT_TRUE(to_other);
  EXPECT_EQ(to_other->account()->email, other.email);
  // A plain clone and `scoped` without an id keep the scope.
  AppState clone = *to_other;
  EXPECT_EQ(clone.scope, to_other->scope);
  EXPECT_EQ(to_other->scoped(std::nullopt)->scope, to_other->scope);

  // Keys match exactly: an upper-cased key is refused. The cast matters because std::toupper is
  // undefined for negative char values. An empty id is refused too, unlike nullopt, which keeps
  // the scope.
  std::string upper = mailbox_key(other.email);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(state.scoped(upper).error(), kNoAccount);
  EXPECT_EQ(state.scoped(std::string("")).error(), kNoAccount);

  // The active account is counted under its key even though `accounts` lacks it.
  auto states = state.account_states();
  ASSERT_EQ(states.size(), 2u);
  for (const auto& s : states) EXPECT_TRUE(s.account());
  // Strictly ascending scopes pin the order and also rule out the same mailbox being listed twice.
  EXPECT_LT(*states[0].scope, *states[1].scope);
}

TEST(AppState, ClonesShareTheLocks) {
  AppState state("/tmp/qv-data");
  AppState clone = state;
  unlock(clone, vault::Data{});
  EXPECT_TRUE(*state.vault.lock().value());
  EXPECT_GE(state.mail_lock.use_count(), 2);
}

TEST(AppState, AThrowingVaultHolderLocksTheAppStoreForGood) {
  AppState state("/tmp/qv-data");
  vault::Data data;
  data.account = sample_account("a@example.de");
  unlock(state, data);
  AppState clone = state;
  try {
    auto guard = clone.vault.lock();
    // Unwinding destroys the guard while an exception is in flight, and that poisons the lock; the
    // normal releases in the other tests do not.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  // Asked repeatedly because a refused call must not clear the poison. account_states has no error
  // to give and answers an empty list.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state.account().error(), kVaultPoisoned);
    EXPECT_EQ(state.scoped(mailbox_key("a@example.de")).error(), kVaultPoisoned);
    EXPECT_EQ(state.mail_dir().error(), kVaultPoisoned);
    EXPECT_TRUE(state.account_states().empty());
  }
}

}  // namespace
