#pragma once
// The sample password account and the unlocked vault that many tests start from.
#include <filesystem>
#include <string>
#include <string_view>

#include "state/core_state.hpp"
#include "records/account.hpp"
#include "records/tokens.hpp"
#include "support/dovecot.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "vault/record.hpp"

namespace qv_test {

// The application password of every sample vault.
inline constexpr const char* kSampleVaultPassword = "Passwort123";

// A password account for `email` (also its user name), named `name`, with the mail password
// "geheim123" on imap.example.de:993 and smtp.example.de:465.
mail::AccountConfig sample_account(const std::string& email = "max@example.de", const std::string& name = "Max");

// A Microsoft 365 account as the sign-in builds it (named "Max", user name and address `user`):
// the fixed IMAP host and the work SMTP host, and tokens for the "common" tenant that expire in
// the year 2100. Tests reach the hosts through net::testing::override_host.
mail::AccountConfig sample_microsoft_account(const std::string& user, const std::string& access_token);

// The default user of a test Dovecot as an account named `name` (address and user name
// "alice@example.test", IMAP over the server's TLS port). SMTP goes to `smtp` on port 465 with
// the peer's password, or without a peer to 127.0.0.1:465 where nothing answers.
mail::AccountConfig dovecot_account(const Dovecot& dovecot, const std::string& name = "Alice",
                                    const SmtpPeer* smtp = nullptr);

// Makes `data` the state's unlocked vault (in memory only); fails the test on a poisoned lock.
void hold_unlocked(core_state::AppState& state, vault::Data data, std::string_view password = kSampleVaultPassword);

// What the state's unlocked vault holds now (a copy); fails the test when it is locked.
vault::Data held_data(core_state::AppState& state);

// A fresh data directory with an application state on it.
class SampleVault {
 protected:
  std::filesystem::path vault_file() const;
  // Saves `data` as the vault file under kSampleVaultPassword, then holds it unlocked.
  void unlock(vault::Data data = {});
  vault::Data held() { return held_data(state); }
  // The vault file read back with kSampleVaultPassword (fails the test when it cannot be).
  vault::Data from_file() const;

  TempDir dir;
  core_state::AppState state{dir.path()};
};

}  // namespace qv_test
