/*
 * Builds the account records and the vault state that tests start from. The account builders fill
 * a plain AccountConfig and differ in where the login comes from: a fixed password, a running
 * Dovecot with an optional SMTP peer, or OAuth tokens. The vault helpers go through the lock in
 * AppState, and SampleVault::unlock puts the same data on disk and in memory, so that held and
 * from_file start from equal contents.
 */
#include "support/sample_account.hpp"

#include <gtest/gtest.h>

#include "vault/envelope.hpp"

namespace qv_test {

mail::AccountConfig sample_account(const std::string& email, const std::string& name) {
  mail::AccountConfig a;
  a.name = name;
  a.email = email;
  a.username = email;
  a.password = core::Secret("geheim123");
  a.imap_host = "imap.example.de";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.de";
  a.smtp_port = 465;
  return a;
}

mail::AccountConfig dovecot_account(const Dovecot& dovecot, const std::string& name, const SmtpPeer* smtp) {
  const DovecotUser& user = kDefaultDovecotUser;
  mail::AccountConfig a;
  a.name = name;
  a.email = user.name;
  a.username = user.name;
  a.password = core::Secret(user.password);
  a.imap_host = dovecot.host();
  a.imap_port = dovecot.tls_port();
  a.smtp_host = smtp ? smtp->address() : "127.0.0.1";
  a.smtp_port = 465;
  // Without a peer smtp_password stays unset, as there is no server to log in to.
  if (smtp) a.smtp_password = core::Secret(smtp->options().password);
  return a;
}

mail::AccountConfig sample_microsoft_account(const std::string& user, const std::string& access_token) {
  mail::AccountConfig a;
  a.name = "Max";
  a.email = user;
  a.username = user;
  a.imap_host = std::string(outlook_auth::kImapHost);
  a.imap_port = outlook_auth::kImapPort;
  a.smtp_host = std::string(outlook_auth::kSmtpHostWork);
  a.smtp_port = outlook_auth::kSmtpPort;
  outlook_auth::Tokens t;
  t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
  t.tenant = "common";
  t.access_token = core::Secret(access_token);
  t.refresh_token = core::Secret("refresh");
  t.expires_at = 4102444800;
  // The password fields stay unset: the login of this account lies in the tokens alone.
  a.oauth = std::move(t);
  return a;
}

void hold_unlocked(core_state::AppState& state, vault::Data data, std::string_view password) {
  auto guard = state.vault.lock();
  ASSERT_TRUE(guard) << "vault lock poisoned";
  **guard = vault::Unlocked{std::move(data), core::Secret(password)};
}

vault::Data held_data(core_state::AppState& state) {
  auto guard = state.vault.lock();
  if (!guard || !**guard) {
    ADD_FAILURE() << "no unlocked vault";
    return {};
  }
  // The clone outlives the guard, so the caller can look at it without holding the lock.
  return (**guard)->data.clone();
}

std::filesystem::path SampleVault::vault_file() const { return vault::vault_path(dir.path()); }

void SampleVault::unlock(vault::Data data) {
  // Saving comes first because the move below gives data away; a failed save returns here and
  // leaves the state untouched.
  ASSERT_TRUE(vault::save(vault_file(), data, kSampleVaultPassword));
  hold_unlocked(state, std::move(data));
}

vault::Data SampleVault::from_file() const {
  auto data = vault::open(vault_file(), kSampleVaultPassword);
  if (!data) {
    ADD_FAILURE() << data.error();
    return {};
  }
  return std::move(*data);
}

}  // namespace qv_test
