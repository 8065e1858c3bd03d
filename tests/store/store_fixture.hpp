#pragma once
// An application state with an unlocked vault that already holds a mail key and one account,
// for tests of the account's mail store. The vault is never saved: its key is already made.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "state/core_state.hpp"
#include "store/store.hpp"
#include "support/sample_account.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"

namespace qv_test {

// The account the store tests start from; its identity names the store file the tests expect.
inline mail::AccountConfig store_account() {
  auto a = sample_account("anna@example.org", "Anna");
  a.imap_host = "imap.example.org";
  a.smtp_host = "smtp.example.org";
  return a;
}

// One message row as stored.
struct StoredRow {
  std::vector<std::uint8_t> preview;
  std::optional<std::vector<std::uint8_t>> body;
  bool read = false;
  bool starred = false;
  std::int64_t saved_at = 0;
};

class StoreFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kKey = kStoreKey;

  void SetUp() override {
    unlock(store_account());
    core::set_clock_for_tests([this] { return clock_ms; });
  }
  void TearDown() override { core::set_clock_for_tests({}); }

  void unlock(mail::AccountConfig account, std::string_view key = kKey) {
    hold_store_vault(state, std::move(account), key);
  }

  mail_cache::CacheLocation location() const {
    auto found = mail_cache::cache_location(state, true);
    EXPECT_TRUE(found) << found.error();
    return std::move(found.value());
  }
  mail_cache::store::Store open() const {
    auto opened = open_store(state);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(opened.value());
  }

  static core::Status record(mail_cache::store::Store& store, std::string_view operation, const nlohmann::json& payload,
                             const nlohmann::json& answer) {
    return record_in_transaction(store, operation, payload, answer);
  }

  static std::optional<StoredRow> row(mail_cache::store::Store& store, std::string_view folder, std::uint32_t validity,
                                      std::uint32_t uid) {
    auto select = store.prepare(
        "SELECT preview,body,is_read,starred,saved_at FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3");
    EXPECT_TRUE(select);
    select->bind(1, mail_cache::hashed_name(folder)).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto step = select->step();
    EXPECT_TRUE(step);
    if (!step || !*step) return std::nullopt;
    StoredRow out;
    auto preview = select->column_blob(0);
    out.preview.assign(preview.begin(), preview.end());
    if (!select->column_is_null(1)) {
      auto body = select->column_blob(1);
      out.body.emplace(body.begin(), body.end());
    }
    out.read = select->column_int(2) != 0;
    out.starred = select->column_int(3) != 0;
    out.saved_at = select->column_int(4);
    return out;
  }

  // The UIDs of a folder's rows, ascending, whatever their validity.
  static std::vector<std::int64_t> uids(mail_cache::store::Store& store, std::string_view folder) {
    auto select = store.prepare("SELECT uid FROM messages WHERE folder=?1 ORDER BY uid");
    EXPECT_TRUE(select);
    select->bind(1, mail_cache::hashed_name(folder));
    std::vector<std::int64_t> out;
    while (select->step().value_or(false)) out.push_back(select->column_int(0));
    return out;
  }

  static std::int64_t count(mail_cache::store::Store& store, std::string_view table) {
    auto select = store.prepare("SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(select);
    return select->step().value_or(false) ? select->column_int(0) : -1;
  }

  static nlohmann::json message(std::uint32_t validity, std::uint32_t uid, std::string subject = "Betreff",
                                bool read = false, bool starred = false) {
    nlohmann::json out = message_record(validity, uid, read, starred);
    out["subject"] = std::move(subject);
    return out;
  }

  // A live list answer whose total is the number of `messages`; `all` and `selected` go into
  // `_sync` when given.
  static nlohmann::json list_answer(const nlohmann::json& validity, nlohmann::json messages,
                                    const std::optional<nlohmann::json>& all = std::nullopt,
                                    const std::optional<nlohmann::json>& selected = std::nullopt) {
    const std::size_t total = messages.size();
    return list_page(validity, std::move(messages), total, all.value_or(nullptr), selected.value_or(nullptr));
  }

  TempDir dir;
  core_state::AppState state{dir.path()};
  std::int64_t clock_ms = 1'700'000'000'000;
};

}  // namespace qv_test
