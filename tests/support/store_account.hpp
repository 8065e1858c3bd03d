#pragma once
// An unlocked state with one password account and a ready store key, and a few builders for
// filling that account's mail store through the recording code, for store tests and benches.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "state/core_state.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "store/store.hpp"

namespace qv_test {

// The store key of every such vault (32 bytes; the vault holds it base64-encoded).
inline constexpr std::string_view kStoreKey = "0123456789abcdef0123456789abcdef";

// Makes a vault with `account` as its only account and `key` as its ready store key the
// state's unlocked vault (in memory only). A ready key spares the vault save, and its key
// derivation, on the first store access.
void hold_store_vault(core_state::AppState& state, mail::AccountConfig account, std::string_view key = kStoreKey);

// The store of the state's account, opened as the recording step opens it.
core::Result<mail_cache::store::Store> open_store(const core_state::AppState& state);

// Store::record of one answer in a transaction of its own, as the recording step does.
core::Status record_in_transaction(mail_cache::store::Store& store, std::string_view operation,
                                   const nlohmann::json& payload, const nlohmann::json& answer);

class StoreAccount {
 public:
  // The state's data directory is `data_dir`; the account's IMAP server is `imap_host`:`imap_port`.
  explicit StoreAccount(const std::filesystem::path& data_dir, std::string imap_host = "127.0.0.1",
                        std::uint16_t imap_port = 1);

  core_state::AppState state;
  mail::AccountConfig account;

  // The account's store, opened (throws std::runtime_error on a failure).
  mail_cache::store::Store open() const;
  // record_in_transaction on a store of its own (throws on a failure).
  void record(const std::string& operation, const nlohmann::json& payload, const nlohmann::json& answer) const;
  // The SQLite file of the account's store.
  std::filesystem::path store_file() const;
};

// A preview-like message record {id, folder "INBOX", subject "Rechnung Nummer <uid>", from,
// date, body, read, starred}.
nlohmann::json message_record(std::uint32_t validity, std::uint32_t uid, bool read = false, bool starred = false);

// A list answer holding `messages` and `total`; `_sync.all` and `_sync.selected` are `all` and
// `selected`, each left out when it is null (and `_sync` when both are).
nlohmann::json list_page(const nlohmann::json& validity, nlohmann::json messages, const nlohmann::json& total,
                         const nlohmann::json& all = nullptr, const nlohmann::json& selected = nullptr);

// list_page of message_record for each of `uids` (given newest first).
nlohmann::json list_answer(std::uint32_t validity, const std::vector<std::uint32_t>& uids,
                           const nlohmann::json& all, const nlohmann::json& selected, const nlohmann::json& total);

// UIDs hi, hi-1, ..., lo.
std::vector<std::uint32_t> uids_down(std::uint32_t hi, std::uint32_t lo);

}  // namespace qv_test
