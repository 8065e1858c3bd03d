/*
 * Builds a state that already holds one account and a store key, and writes answers into that
 * account's SQLite store through Store::record. The StoreAccount constructor fills the vault and
 * then the scope; open() and record() go through open_store, which finds the file from that state.
 * The JSON builders stack up: list_answer makes messages with message_record and wraps them with
 * list_page.
 */
#include "support/store_account.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "store/cache_file.hpp"
#include "support/sample_account.hpp"

namespace qv_test {

using nlohmann::json;

// ASSERT_TRUE leaves just this function, so after a refused account the state holds no vault and
// the caller still runs on.
void hold_store_vault(core_state::AppState& state, mail::AccountConfig account, std::string_view key) {
  core::crypto::init();
  vault::Data data;
  data.mail_cache_key = core::Secret(core::crypto::base64_encode(key));
  ASSERT_TRUE(data.set_account(std::move(account)));
  hold_unlocked(state, std::move(data));
}

core::Result<mail_cache::store::Store> open_store(const core_state::AppState& state) {
  auto location = mail_cache::cache_location(state, true);
  if (!location) return core::fail(location.error());
  return mail_cache::store::Store::open(*location);
}

// A failed record returns before commit, so its error reaches the caller in place of the commit
// status.
core::Status record_in_transaction(mail_cache::store::Store& store, std::string_view operation, const json& payload,
                                   const json& answer) {
  auto transaction = store.begin();
  if (!transaction) return core::fail(transaction.error());
  if (auto done = store.record(operation, payload, answer); !done) return done;
  return transaction->commit();
}

StoreAccount::StoreAccount(const std::filesystem::path& data_dir, std::string imap_host, std::uint16_t imap_port)
    : state(data_dir), account(sample_account("ada@example.test", "Ada Beispiel")) {
  account.password = core::Secret("Sesam-993");
  account.imap_host = std::move(imap_host);
  account.imap_port = imap_port;
  account.smtp_host = "127.0.0.1";
  // The vault gets a copy; changing the account member later does not change what the state holds.
  hold_store_vault(state, account);
  state.scope = core_state::mailbox_key(account.email);
}

mail_cache::store::Store StoreAccount::open() const {
  auto store = open_store(state);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

void StoreAccount::record(const std::string& operation, const json& payload, const json& answer) const {
  auto store = open();
  if (auto done = record_in_transaction(store, operation, payload, answer); !done)
    throw std::runtime_error(done.error());
}

// The path is computed from the public members alone and does not open or create the file.
std::filesystem::path StoreAccount::store_file() const {
  return state.data_dir / mail_cache::kCacheDirectory / (mail_cache::account_digest(account) + ".sqlite3");
}

// Validity 7 and uid 42 give the id "7:42". The date is the same for every uid, so it cannot tell
// messages apart.
json message_record(std::uint32_t validity, std::uint32_t uid, bool read, bool starred) {
  const std::string n = std::to_string(uid);
  return {{"id", std::to_string(validity) + ":" + n},
          {"folder", "INBOX"},
          {"subject", "Rechnung Nummer " + n},
          {"from", "Bob <bob@example.test>"},
          {"date", "2025-07-01T10:00:00+02:00"},
          {"body", "Guten Tag, anbei die Rechnung " + n + "."},
          {"read", read},
          {"starred", starred}};
}

json list_page(const json& validity, json messages, const json& total, const json& all, const json& selected) {
  json answer = {{"messages", std::move(messages)}, {"validity", validity}, {"total", total},
                 {"next", nullptr}, {"completeLoaded", true}};
  json sync = json::object();
  // Only null leaves a key out; false or 0 is still written.
  if (!all.is_null()) sync["all"] = all;
  if (!selected.is_null()) sync["selected"] = selected;
  if (!sync.empty()) answer["_sync"] = std::move(sync);
  return answer;
}

json list_answer(std::uint32_t validity, const std::vector<std::uint32_t>& uids, const json& all,
                 const json& selected, const json& total) {
  // Starts as an array so that an empty uid list gives [] and not null.
  json messages = json::array();
  for (std::uint32_t uid : uids) messages.push_back(message_record(validity, uid));
  return list_page(validity, std::move(messages), total, all, selected);
}

std::vector<std::uint32_t> uids_down(std::uint32_t hi, std::uint32_t lo) {
  std::vector<std::uint32_t> out;
  // The test for 0 ends the loop when lo is 0: (3, 0) gives 3, 2, 1, where the unsigned counter
  // would otherwise wrap round and go on. With hi below lo the result is empty.
  for (std::uint32_t u = hi; u >= lo && u != 0; --u) out.push_back(u);
  return out;
}

}  // namespace qv_test
