// Mail requests through the store against Dovecot, in process: what a live list leaves in the
// store, what a second list asks the server for (read from Dovecot's raw client log), stored
// messages with the server gone, and a store that cannot be written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <functional>
#include <optional>
#include <vector>

#include "core/mailbox_key.hpp"
#include "mail/imap.hpp"
#include "store/cache_file.hpp"
#include "store/mail_cache.hpp"
#include "store/prefetch.hpp"
#include "support/dovecot.hpp"
#include "support/sample_account.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace prefetch = mail_cache::prefetch;

constexpr const char* kNotOffline = " Neue Nachrichten sind noch nicht offline gespeichert.";
constexpr int kMessages = 130;

class MailCachePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("mail-imap", {}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    // Dovecot's imap processes write the client's bytes here, as the mail user.
    std::string pattern = "/tmp/qvraw-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    rawlog_ = pattern;
    ASSERT_EQ(::chown(rawlog_.c_str(), 65534, 65534), 0);
    qv_test::DovecotOptions options{*cert_};
    options.users = {{"ada@example.test", "Sesam-993"}};
    options.extra_config = "rawlog_dir = " + rawlog_.string() + "\n";
    dovecot_ = std::make_unique<qv_test::Dovecot>(options);
    account_ = std::make_unique<qv_test::StoreAccount>(work_ / "data", dovecot_->host(), dovecot_->tls_port());
    auto filler = mail::connect_imap(account_->account);
    ASSERT_TRUE(filler) << filler.error() << dovecot_->log();
    for (int i = 1; i <= kMessages; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(filler->append("INBOX", {}, "From: Bob <bob@example.test>\r\nSubject: Rechnung Nummer " + n +
                                                   "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nHallo Ada, hier ist " +
                                                   n + ".\r\n"));
    }
    (void)filler->logout();
    auto location = mail_cache::cache_location(account_->state, true);
    ASSERT_TRUE(location);
    key_ = location->path;
  }

  void TearDown() override {
    // Detached prefetch workers of this store must be done before the server and files go.
    EXPECT_TRUE(prefetch::testing::wait_until_idle(key_, std::chrono::seconds(60)));
    prefetch::testing::set_opener({});
    dovecot_.reset();
    std::error_code ec;
    fs::remove_all(rawlog_, ec);
  }

  // {"ok": value} or {"err": sentence}.
  json request(const std::string& operation, const json& payload) const {
    auto answer = mail_cache::request(account_->state, operation, core::json::Value(payload));
    if (!answer) return {{"err", answer.error()}};
    return {{"ok", answer->get()}};
  }
  json cached(const json& payload) const {
    auto answer = mail_cache::cached(account_->state, core::json::Value(payload));
    if (!answer) return {{"err", answer.error()}};
    return {{"ok", answer->get()}};
  }

  // What the client sent in each IMAP session so far, by log file name.
  std::map<std::string, std::string> client_logs() const {
    std::map<std::string, std::string> logs;
    for (const auto& entry : fs::directory_iterator(rawlog_))
      if (entry.path().extension() == ".in") logs[entry.path().filename()] = qv_test::read_file(entry.path());
    return logs;
  }

  // Keeps prefetch workers from opening sessions, counting their attempts.
  void count_prefetch_sessions() {
    prefetch::testing::set_opener([this](const mail::AccountConfig&) -> core::Result<mail::ImapSession> {
      ++prefetch_sessions_;
      return core::fail("Der IMAP-Server ist nicht erreichbar.");
    });
  }
  bool prefetch_idle() const { return prefetch::testing::wait_until_idle(key_, std::chrono::seconds(60)); }

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
  qv_test::TempDir work_;
  fs::path rawlog_;
  fs::path key_;
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  std::unique_ptr<qv_test::StoreAccount> account_;
  std::atomic<int> prefetch_sessions_{0};
};

std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST_F(MailCachePeer, StoredListsAgreeAndKnownMessagesTravelAsFlagsOnly) {
  count_prefetch_sessions();
  const json first = request("list", {{"folder", "INBOX"}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_FALSE(first["ok"].contains("_sync"));
  EXPECT_FALSE(first["ok"].contains("warning"));
  ASSERT_EQ(first["ok"]["messages"].size(), 100u);
  ASSERT_TRUE(first["ok"]["next"].is_string());
  const json second = request("list", {{"folder", "INBOX"}, {"cursor", first["ok"]["next"]}});
  ASSERT_EQ(second["ok"]["messages"].size(), 30u);

  // The store answers the same pages.
  for (const json* online : {&first, &second}) {
    json payload = {{"kind", "list"}, {"folder", "INBOX"}};
    if (online == &second) payload["cursor"] = first["ok"]["next"];
    const json stored = cached(payload);
    ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
    const json& value = stored["ok"]["value"];
    EXPECT_EQ(value["messages"], (*online)["ok"]["messages"]);
    EXPECT_EQ(value["next"], (*online)["ok"]["next"]);
    EXPECT_EQ(value["total"], (*online)["ok"]["total"]);
    EXPECT_EQ(value["validity"], (*online)["ok"]["validity"]);
  }

  // A second list of a known page fetches nothing but flags.
  const auto before = client_logs();
  const json again = request("list", {{"folder", "INBOX"}});
  EXPECT_EQ(again, first);
  std::vector<std::string> fetches;
  for (const auto& [name, log] : client_logs()) {
    if (before.contains(name)) continue;
    for (auto& line : lines_with(log, "FETCH")) fetches.push_back(line);
  }
  ASSERT_FALSE(fetches.empty());
  for (const std::string& line : fetches) {
    EXPECT_NE(line.find("(UID FLAGS)"), std::string::npos) << line;
    EXPECT_EQ(line.find("BODY"), std::string::npos) << line;
  }
  bool first_list_fetched_headers = false;
  for (const auto& [name, log] : before)
    first_list_fetched_headers |= !lines_with(log, "BODY.PEEK[HEADER]").empty();
  EXPECT_TRUE(first_list_fetched_headers);

  // The store file keeps no subject in the clear.
  std::string bytes;
  for (const char* suffix : {"", "-wal"}) {
    fs::path file = account_->store_file();
    file += suffix;
    if (fs::exists(file)) bytes += qv_test::read_file(file);
  }
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("Rechnung Nummer"), std::string::npos);
  EXPECT_EQ(bytes.find("bob@example.test"), std::string::npos);
}

// A first list that finds no store file but an old cache file of the account takes that file's
// answers over before it fetches, so the messages it held travel as flags only; only where
// neither is there does the list know that nothing is stored without looking.
TEST_F(MailCachePeer, AFirstListTakesAnOldCacheFileOverBeforeItFetches) {
  count_prefetch_sessions();
  const json first = request("list", {{"folder", "INBOX"}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  ASSERT_TRUE(fs::exists(account_->store_file())) << "the first list made the store";

  // The store gone, and the first page kept the way older versions kept it.
  ASSERT_TRUE(prefetch_idle());
  account_->state.end_store_connections();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(account_->store_file().string() + suffix);
  auto location = mail_cache::cache_location(account_->state, true);
  ASSERT_TRUE(location);
  mail_cache::Cache old;
  old.entries["INBOX"] = mail_cache::Entry{1, "list", "INBOX", false, core::json::Value(first["ok"])};
  ASSERT_TRUE(old.save(*location));

  const auto before = client_logs();
  const json again = request("list", {{"folder", "INBOX"}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["messages"], first["ok"]["messages"]);
  std::vector<std::string> fetches;
  for (const auto& [name, log] : client_logs()) {
    if (before.contains(name)) continue;
    for (auto& line : lines_with(log, "FETCH")) fetches.push_back(line);
  }
  ASSERT_FALSE(fetches.empty());
  for (const std::string& line : fetches) EXPECT_EQ(line.find("BODY"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(location->path)) << "the old file is gone once taken over";
}

TEST_F(MailCachePeer, StoredMessagesOpenWithTheServerGone) {
  const json list = request("list", {{"folder", "INBOX"}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  const std::string opened = list["ok"]["messages"][0]["id"];
  const std::string fetched_ahead = list["ok"]["messages"][50]["id"];
  const json live = request("get", {{"folder", "INBOX"}, {"id", opened}});
  ASSERT_TRUE(live.contains("ok")) << live.dump();
  ASSERT_TRUE(prefetch_idle());

  dovecot_.reset();
  EXPECT_EQ(request("get", {{"folder", "INBOX"}, {"id", opened}}), live);
  const json ahead = request("get", {{"folder", "INBOX"}, {"id", fetched_ahead}});
  ASSERT_TRUE(ahead.contains("ok")) << ahead.dump();
  EXPECT_EQ(ahead["ok"]["subject"], list["ok"]["messages"][50]["subject"]);
  EXPECT_TRUE(ahead["ok"].contains("bodyHtml"));

  // A stored message without the full record is only the fallback: with the server gone it
  // answers; an unknown message answers the connection's sentence.
  json partial = list["ok"]["messages"][99];
  partial["body"] = "nur ein Teil";
  account_->record("get", {{"folder", "INBOX"}, {"id", partial["id"]}}, partial);
  const json fallback = request("get", {{"folder", "INBOX"}, {"id", partial["id"]}});
  EXPECT_EQ(fallback["ok"]["body"], "nur ein Teil");
  const json unknown = request("get", {{"folder", "INBOX"}, {"id", "1:999"}});
  ASSERT_TRUE(unknown.contains("err"));
  EXPECT_TRUE(request("list", {{"folder", "INBOX"}}).contains("err"));

  const json stored = cached({{"kind", "list"}, {"folder", "INBOX"}});
  ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
  EXPECT_EQ(stored["ok"]["value"]["messages"].size(), 100u);
}

TEST_F(MailCachePeer, AListThatCannotBeRecordedWarnsAndSchedulesNothing) {
  count_prefetch_sessions();
  // A plain file where the store directory belongs.
  fs::create_directories(account_->state.data_dir);
  qv_test::write_file(account_->state.data_dir / "mail-cache", "kein Verzeichnis");
  json list = request("list", {{"folder", "INBOX"}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_EQ(list["ok"]["warning"], std::string("Mailablage konnte nicht angelegt werden.") + kNotOffline);
  EXPECT_EQ(list["ok"]["messages"].size(), 100u);
  for (const char* key : {"total", "next", "validity", "completeLoaded"}) EXPECT_TRUE(list["ok"].contains(key)) << key;
  EXPECT_FALSE(list["ok"].contains("_sync"));
  EXPECT_FALSE(prefetch::testing::has_entry(key_));
  fs::remove(account_->state.data_dir / "mail-cache");

  // Recorded once (the worker's one attempt is counted), then the store lock breaks: the rows
  // still lack bodies, so a prefetch would show as a second attempt.
  ASSERT_FALSE(request("list", {{"folder", "INBOX"}})["ok"].contains("warning"));
  ASSERT_TRUE(prefetch_idle());
  EXPECT_EQ(prefetch_sessions_.load(), 1);
  account_->state.store_lock.lock()->poison();
  list = request("list", {{"folder", "INBOX"}});
  EXPECT_EQ(list["ok"]["warning"], std::string("Mailablage beschäftigt.") + kNotOffline);
  EXPECT_EQ(list["ok"]["messages"].size(), 100u);
  ASSERT_TRUE(prefetch_idle());
  EXPECT_EQ(prefetch_sessions_.load(), 1);
  EXPECT_FALSE(prefetch::testing::has_entry(key_));
}

// The first list of a vault without a store key makes the key beside its session and saves the
// vault where the store is first needed. A change of the vault that lands while the key is made
// (here: the latest moment, just before the save) ends as it ends when it lands just before
// that save without a key made ahead: the answer, the vault file with the record and key it
// must hold, and a store file only where the key was saved.
TEST_F(MailCachePeer, AColdListEndsAsTheVaultAllowsWhenTheKeyIsMade) {
  count_prefetch_sessions();
  core_state::AppState& state = account_->state;
  const fs::path vault_file = vault::vault_path(state.data_dir);
  constexpr const char* kPassword = "Tresor-Passwort-1";
  constexpr const char* kChanged = "Tresor-Passwort-2";
  const std::string no_account = std::string("Bitte verbinde oder entsperre dein Mailkonto.") + kNotOffline;
  mail::AccountConfig other = account_->account;
  other.email = "bea@example.test";
  other.username = "bea@example.test";
  const std::string other_key = core_state::mailbox_key(other.email);
  const std::string own_key = core_state::mailbox_key(account_->account.email);

  // Each change is made the way its operation makes it: under the vault lock, saved first.
  const auto change_vault = [&](const std::function<void(vault::Unlocked&)>& change) {
    auto guard = state.vault.lock();
    ASSERT_TRUE(guard && **guard);
    change(***guard);
    ASSERT_TRUE(vault::save(vault_file, (**guard)->data, (**guard)->password.view()));
  };
  struct Case {
    const char* name;
    std::function<void()> before;     // before the list
    std::function<void()> meanwhile;  // while the key is made, before the vault is saved with it
    std::optional<std::string> warning;
    const char* opens_with;  // the password the vault file then opens with
    bool keyed;              // the vault, held and saved, has the store key, and the store file exists
    bool recorded;           // the store holds the page
    bool account_kept;
    bool other_added;
    unsigned saves;
  };
  const std::vector<Case> cases = {
      {"nothing else happens", nullptr, nullptr, std::nullopt, kPassword, true, true, true, false, 1},
      {"the vault is locked", nullptr,
       [&] {
         **state.vault.lock() = std::nullopt;
         state.end_store_connections();
       },
       no_account, kPassword, false, false, true, false, 0},
      {"the app password changes", nullptr,
       [&] { change_vault([&](vault::Unlocked& held) { held.password = core::Secret(kChanged); }); }, std::nullopt,
       kChanged, true, true, true, false, 2},
      // The store was found for the account before it went: its key is saved, nothing is recorded.
      {"the account is removed", nullptr,
       [&] {
         change_vault([&](vault::Unlocked& held) {
           held.data.accounts.erase(own_key);
           held.data.account.reset();
         });
       },
       no_account, kPassword, true, false, false, false, 2},
      {"another account is added", nullptr,
       [&] { change_vault([&](vault::Unlocked& held) { ASSERT_TRUE(held.data.set_account(other)); }); },
       std::nullopt, kPassword, true, true, true, true, 2},
      // The save's temporary file cannot be made: every save fails, the recording's again.
      {"the vault cannot be saved", [&] { fs::create_directories(vault::temporary_path(vault_file)); }, nullptr,
       std::string("Die Datei konnte nicht geschrieben werden.") + kNotOffline, kPassword, false, false, true, false,
       2},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A vault without a store key, saved and held, and no store.
    vault::Data data;
    ASSERT_TRUE(data.set_account(account_->account));
    ASSERT_TRUE(vault::save(vault_file, data, kPassword));
    qv_test::hold_unlocked(state, std::move(data), kPassword);
    state.end_store_connections();
    fs::remove_all(state.data_dir / "mail-cache");
    const std::string vault_before = qv_test::read_file(vault_file);
    if (c.before) c.before();

    mail_cache::testing::set_before_key_save(c.meanwhile);
    const auto saves_before = vault::testing::saves();
    const json list = request("list", {{"folder", "INBOX"}});
    mail_cache::testing::set_before_key_save({});
    std::error_code ignored;
    fs::remove_all(vault::temporary_path(vault_file), ignored);
    ASSERT_TRUE(prefetch_idle());
    ASSERT_TRUE(list.contains("ok")) << list.dump();
    EXPECT_EQ(list["ok"]["messages"].size(), 100u);
    if (c.warning) {
      EXPECT_EQ(list["ok"].value("warning", ""), *c.warning);
    } else {
      EXPECT_FALSE(list["ok"].contains("warning")) << list["ok"]["warning"];
    }
    EXPECT_EQ(vault::testing::saves() - saves_before, c.saves);
    if (!c.keyed) {
      EXPECT_EQ(qv_test::read_file(vault_file), vault_before);
    }

    auto saved = vault::open(vault_file, c.opens_with);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->accounts.contains(own_key), c.account_kept);
    EXPECT_EQ(saved->accounts.contains(other_key), c.other_added);
    EXPECT_EQ(!saved->mail_cache_key.empty(), c.keyed);
    EXPECT_EQ(fs::exists(account_->store_file()), c.keyed) << "a store file only under a saved key";
    if (c.keyed) {
      EXPECT_EQ(qv_test::held_data(state).mail_cache_key.view(), saved->mail_cache_key.view());
    }
    if (!c.recorded) continue;
    // The rows are sealed under the key the vault keeps.
    const json stored = cached({{"kind", "list"}, {"folder", "INBOX"}});
    ASSERT_TRUE(stored["ok"].is_object()) << stored.dump();
    EXPECT_EQ(stored["ok"]["value"]["messages"], list["ok"]["messages"]);
  }

  // A list that fails on the server needs no key: none is saved, no store file is made.
  vault::Data data;
  ASSERT_TRUE(data.set_account(account_->account));
  ASSERT_TRUE(vault::save(vault_file, data, kPassword));
  qv_test::hold_unlocked(state, std::move(data), kPassword);
  fs::remove_all(state.data_dir / "mail-cache");
  const std::string vault_before = qv_test::read_file(vault_file);
  const auto saves_before = vault::testing::saves();
  const json missing = request("list", {{"folder", "Gibt-es-nicht"}});
  EXPECT_TRUE(missing.contains("err")) << missing.dump();
  EXPECT_EQ(vault::testing::saves(), saves_before);
  EXPECT_EQ(qv_test::read_file(vault_file), vault_before);
  EXPECT_TRUE(qv_test::held_data(state).mail_cache_key.empty());
  EXPECT_FALSE(fs::exists(state.data_dir / "mail-cache"));
}

TEST_F(MailCachePeer, UnsearchableContactQueriesOpenNoSession) {
  const auto before = client_logs();
  for (const char* query : {"a", "ab\ncd", "  b  "})
    EXPECT_EQ(request("contacts", {{"query", query}}),
              json({{"err", "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben."}}))
        << query;
  EXPECT_EQ(request("contacts", {{"query", 5}}), json({{"err", "Das Feld query fehlt."}}));
  EXPECT_EQ(client_logs().size(), before.size());
  // A searchable one does connect.
  EXPECT_TRUE(request("contacts", {{"query", "Bob"}}).contains("ok"));
  EXPECT_EQ(client_logs().size(), before.size() + 1);
}

}  // namespace
