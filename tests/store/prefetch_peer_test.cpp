/*
 * Runs the prefetch worker end to end against a real Dovecot and checks it from two sides: the
 * bodies that land in the store and the raw logs the server keeps. A test fills INBOX, installs a
 * hook with before_connect where it needs one, and calls list(), whose recorded answer schedules
 * the worker; results are read after wait(). The opener counts connections and runs the hook on
 * the worker's side, so the counter and the hook sit behind mutex_. Each test gets its own server
 * and store, while the certificates serve the whole suite.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "store/cache_file.hpp"
#include "store/mail_cache.hpp"
#include "store/prefetch.hpp"
#include "store/store.hpp"
#include "support/dovecot.hpp"
#include "support/sample_account.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace prefetch = mail_cache::prefetch;

constexpr auto kWaitLimit = std::chrono::seconds(120);

// The number goes into the subject, the Message-ID and the text, so a stored body shows which
// message it was built from: 3 gives the subject "Nachricht 3".
std::string raw_message(int n) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Nachricht " + std::to_string(n) +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <p" + std::to_string(n) +
         "@example.test>\r\n\r\nText " + std::to_string(n) + "\r\n";
}

// What one IMAP session of the server's raw log asked for.
struct LoggedSession {
  int size_fetches = 0;
  std::vector<std::uint32_t> body_fetches;  // UIDs, in order
};

// The worker's sessions against a Dovecot that keeps a raw log of every session; the
// workers connect for real, through a hook that runs before each connection.
class PrefetchPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::crypto::init();
    ca_ = new qv_test::TrustedCa();
    server_ = new qv_test::IssuedCert(ca_->issue("imap-server", {}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }

  // The order matters: the log directory changes hands before Dovecot starts, the account is built
  // from the running server, and the vault must hold that account before cache_location can name
  // its store.
  void SetUp() override {
    // Dovecot's imap processes run as uid 65534 and write the raw logs themselves.
    ASSERT_EQ(::chown(rawlog_.path().c_str(), 65534, 65534), 0);
    qv_test::DovecotOptions options{*server_};
    options.extra_config = "protocol imap {\n  rawlog_dir = " + rawlog_.path().string() + "\n}\n";
    dovecot_ = std::make_unique<qv_test::Dovecot>(options);

    account_ = qv_test::dovecot_account(*dovecot_);
    qv_test::hold_store_vault(state_, account_);
    location_ = mail_cache::cache_location(state_, true).value();

    prefetch::testing::set_opener([this](const mail::AccountConfig& account) {
      std::size_t index;
      std::function<void(std::size_t)> hook;
      {
        // Held just for the counter and the copy of the hook. The hook and the connection run
        // unlocked, so opened() does not block behind them.
        std::lock_guard held(mutex_);
        index = opened_++;
        hook = before_connect_;
      }
      if (hook) hook(index);
      return mail::connect_imap(account);
    });
  }

  // The opener captures this fixture, so the worker must be idle before the opener is reset and
  // the members go.
  void TearDown() override {
    EXPECT_TRUE(prefetch::testing::wait_until_idle(location_.path, kWaitLimit));
    prefetch::testing::set_opener({});
  }

  mail::ImapSession session() {
    auto s = mail::connect_imap(account_);
    if (!s) throw std::runtime_error(s.error() + "\n" + dovecot_->log());
    return std::move(*s);
  }

  // Appends n messages to INBOX, every even one already read; answers the UIDVALIDITY.
  std::uint32_t fill(int n) {
    auto s = session();
    std::uint32_t validity = 0;
    // The tests rely on message i getting UID i in the fresh INBOX, so an even UID means read.
    for (int i = 1; i <= n; ++i) {
      auto appended = s.append("INBOX", i % 2 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{},
                               raw_message(i));
      EXPECT_TRUE(appended && appended->uid_validity) << (appended ? "" : appended.error());
      if (appended && appended->uid_validity) validity = *appended->uid_validity;
    }
    (void)s.logout();
    return validity;
  }

  // A recorded live list of INBOX, which schedules the prefetch.
  json list() {
    auto answer = mail_cache::request(state_, "list", core::json::Value(json{{"folder", "INBOX"}}));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->get() : json();
  }

  void wait() { ASSERT_TRUE(prefetch::testing::wait_until_idle(location_.path, kWaitLimit)); }

  // UIDs whose rows hold a body, in the store of the account the test started with.
  std::set<std::uint32_t> with_body(std::uint32_t validity) {
    std::set<std::uint32_t> uids;
    auto store = mail_cache::store::Store::open(location_);
    EXPECT_TRUE(store) << store.error();
    if (!store) return uids;
    auto query = store->prepare("SELECT uid FROM messages WHERE folder=?1 AND validity=?2 AND body IS NOT NULL");
    EXPECT_TRUE(query);
    query->bind(1, mail_cache::hashed_name("INBOX")).bind(2, std::int64_t{validity});
    while (true) {
      auto row = query->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      uids.insert(static_cast<std::uint32_t>(query->column_int(0)));
    }
    return uids;
  }

  // Null stands for three cases: no such row, a row without a body, and a body that does not
  // unseal. The name given to unseal is built from the same folder, validity and UID as the query.
  json stored_body(std::uint32_t validity, std::uint32_t uid) {
    auto store = mail_cache::store::Store::open(location_);
    EXPECT_TRUE(store) << store.error();
    auto query = store->prepare("SELECT body FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3");
    query->bind(1, mail_cache::hashed_name("INBOX")).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto row = query->step();
    if (!row || !*row || query->column_is_null(0)) return nullptr;
    auto opened = store->unseal(mail_cache::store::row_name("INBOX", validity, uid, "body"), query->column_blob(0));
    return opened ? opened->get() : json();
  }

  // The logged sessions that asked for sizes, i.e. the worker's.
  std::vector<LoggedSession> worker_sessions() {
    std::vector<LoggedSession> sessions;
    // The directory yields its files in no fixed order, so callers must not read the result as the
    // order of the sessions.
    for (const auto& entry : fs::directory_iterator(rawlog_.path())) {
      if (entry.path().extension() != ".in") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      LoggedSession logged;
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("(UID RFC822.SIZE FLAGS)") != std::string::npos) ++logged.size_fetches;
        const auto at = line.find("UID FETCH ");
        // Skips the 10 characters of "UID FETCH "; stoul then stops at the blank after the number,
        // so "UID FETCH 12 (UID BODY.PEEK[])" gives 12.
        if (at != std::string::npos && line.find("(UID BODY.PEEK[])") != std::string::npos)
          logged.body_fetches.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at + 10))));
      }
      if (logged.size_fetches > 0) sessions.push_back(std::move(logged));
    }
    return sessions;
  }

  std::size_t opened() {
    std::lock_guard held(mutex_);
    return opened_;
  }
  void before_connect(std::function<void(std::size_t)> hook) {
    std::lock_guard held(mutex_);
    before_connect_ = std::move(hook);
  }

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* server_ = nullptr;
  // Members go in reverse order, so dovecot_ is destroyed before its log directory is removed, and
  // state_ before the data directory it was built on.
  qv_test::TempDir rawlog_;
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  mail::AccountConfig account_;
  qv_test::TempDir data_;
  core_state::AppState state_{data_.path()};
  // Taken once in SetUp and not refreshed, so the checks keep looking at the first store after a
  // test switches the account.
  mail_cache::CacheLocation location_;

 private:
  std::mutex mutex_;
  std::size_t opened_ = 0;
  std::function<void(std::size_t)> before_connect_;
};

TEST_F(PrefetchPeer, FiftyListedMessagesArriveInThreeSessionsInIdOrder) {
  const std::uint32_t validity = fill(50);
  // What the store holds each time the worker is about to connect.
  std::vector<std::set<std::uint32_t>> before;
  // Runs before each of the three connections, so it sees 0, 20 and 40 bodies; the last ten arrive
  // after the final call. The worker fills the vector without a lock, which is why it is read
  // after wait().
  before_connect([&](std::size_t) { before.push_back(with_body(validity)); });

  const json answer = list();
  ASSERT_EQ(answer["messages"].size(), 50u);
  wait();

  // Ids compare as text: "v:1", "v:10" ... "v:19", "v:2", "v:20" ...; UID 10 goes before UID 9.
  std::vector<std::string> ids;
  for (std::uint32_t uid = 1; uid <= 50; ++uid) ids.push_back(mail::message_id(validity, uid));
  std::sort(ids.begin(), ids.end());
  // Starts with the empty set for the first connection and adds a snapshot after 20 and 40 ids. At
  // 50 there is none, since no fourth connection follows.
  std::vector<std::set<std::uint32_t>> expected(1);
  std::set<std::uint32_t> done;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    done.insert(mail::ensure_folder_unchanged(ids[i], validity).value());
    if ((i + 1) % 20 == 0) expected.push_back(done);
  }
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before, expected);
  // The first twenty in text order are UIDs 1, 10 to 19, 2 and 20 to 27.
  EXPECT_TRUE(before[1].contains(10) && !before[1].contains(9));
  EXPECT_EQ(with_body(validity).size(), 50u);
  EXPECT_FALSE(prefetch::testing::has_entry(location_.path));

  // The server saw three sessions: one size query each, then 20, 20 and 10 bodies.
  auto sessions = worker_sessions();
  ASSERT_EQ(sessions.size(), 3u) << dovecot_->log();
  std::multiset<std::size_t> counts;
  for (const auto& s : sessions) {
    EXPECT_EQ(s.size_fetches, 1);
    // Text order picks the batch, but within a session the bodies are asked for by ascending UID.
    EXPECT_TRUE(std::is_sorted(s.body_fetches.begin(), s.body_fetches.end()));
    counts.insert(s.body_fetches.size());
  }
  EXPECT_EQ(counts, (std::multiset<std::size_t>{10, 20, 20}));

  // Fetching the bodies marked nothing read.
  auto s = session();
  ASSERT_TRUE(s.examine("INBOX"));
  std::string all;
  for (const auto& id : ids) all += (all.empty() ? "" : ",") + id.substr(id.find(':') + 1);
  auto flags = s.uid_fetch(all, "(UID FLAGS)");
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 50u);
  // Even UIDs were appended as read. A FETCH of BODY[] would have set the flag on the odd ones
  // too, while BODY.PEEK[] leaves the flags alone.
  for (const auto& record : *flags) EXPECT_EQ(record.has_flag("\\Seen"), *record.uid % 2 == 0) << *record.uid;
  (void)s.logout();
  const json stored = stored_body(validity, 2);
  EXPECT_EQ(stored["read"], true);
  EXPECT_EQ(stored_body(validity, 3)["read"], false);

  // Listing again finds every body stored: no worker, no session.
  ASSERT_EQ(list()["messages"].size(), 50u);
  EXPECT_FALSE(prefetch::testing::has_entry(location_.path));
  wait();
  EXPECT_EQ(opened(), 3u);
}

TEST_F(PrefetchPeer, ABodyStoredMeanwhileIsKept) {
  const std::uint32_t validity = fill(3);
  // The user opens message 2 while the worker is about to connect.
  before_connect([&](std::size_t) {
    auto held = state_.store_lock.lock();
    auto store = mail_cache::store::Store::open(location_);
    ASSERT_TRUE(store);
    // This text differs from the server's "Text 2", so the check below shows whose body stayed in
    // the row.
    json opened = {{"id", mail::message_id(validity, 2)}, {"folder", "INBOX"}, {"read", true},
                   {"starred", false}, {"body", "Schon geöffnet"}, {"bodyHtml", nullptr}};
    ASSERT_TRUE(store->upsert_message("INBOX", opened, true));
  });
  ASSERT_EQ(list()["messages"].size(), 3u);
  wait();

  EXPECT_EQ(stored_body(validity, 2)["body"], "Schon geöffnet");
  for (std::uint32_t uid : {1u, 3u}) {
    const json body = stored_body(validity, uid);
    EXPECT_EQ(body["subject"], "Nachricht " + std::to_string(uid));
    EXPECT_TRUE(body.contains("bodyHtml"));
  }
  EXPECT_EQ(opened(), 1u);
}

TEST_F(PrefetchPeer, SwitchingTheAccountEndsTheWorkerAndDropsItsIds) {
  const std::uint32_t validity = fill(25);
  // Another IMAP port: the same mailbox key, another store name.
  before_connect([&](std::size_t) {
    auto guard = state_.vault.lock();
    mail::AccountConfig other = account_;
    other.imap_port = static_cast<std::uint16_t>(account_.imap_port + 1);
    // The opener still connects with the account it was handed, so the session reaches the server
    // at the old port even though the vault now names another.
    ASSERT_TRUE((**guard)->data.set_account(other));
  });
  // 25 ids are more than one batch of 20, so a worker that went on would open a second session for
  // the other 5.
  ASSERT_EQ(list()["messages"].size(), 25u);
  wait();

  // The first body could not be stored, the batch was given up, and the next cycle ended.
  EXPECT_EQ(opened(), 1u);
  EXPECT_TRUE(with_body(validity).empty());
  EXPECT_FALSE(prefetch::testing::has_entry(location_.path));
  auto sessions = worker_sessions();
  ASSERT_EQ(sessions.size(), 1u) << dovecot_->log();
  EXPECT_EQ(sessions[0].body_fetches.size(), 1u);
}

}  // namespace
