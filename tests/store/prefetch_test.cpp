/*
 * Drives the prefetch worker with scripted IMAP dialogues instead of a server, so that the exact
 * commands, their order and several kinds of failure can be checked. A test first puts rows into
 * the store, because an id becomes pending only if its row exists and has no body yet, then fills
 * scripts_ and calls schedule(). The opener hands the worker the next script for each connection,
 * and gate() holds the worker there while further lists join the same run. Results are read after
 * wait(), from the commands each session recorded and from the bodies in the store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "mail/executor.hpp"
#include "store/cache_file.hpp"
#include "store/mail_cache.hpp"
#include "store/prefetch.hpp"
#include "store/store.hpp"
#include "support/scripted_imap.hpp"
#include "support/sample_account.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qv_test::Exchange;
namespace prefetch = mail_cache::prefetch;

constexpr auto kWaitLimit = std::chrono::seconds(60);

std::string raw_message(std::uint32_t uid) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Nachricht " + std::to_string(uid) +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <m" + std::to_string(uid) +
         "@example.test>\r\n\r\nText " + std::to_string(uid) + "\r\n";
}

// The first part goes out as written; the second is the status line without its tag, which depends
// on the client's command. The count of 6 is the same for each test, whatever rows it has.
Exchange examine(std::uint32_t validity) {
  return {"* 6 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(validity) + "] UIDs valid\r\n",
          "OK [READ-ONLY] Examine completed"};
}

// Sequence numbers follow the position in the list, so the messages are told apart by the UID
// inside each item. An empty list sends no data lines, just the final OK.
Exchange sizes(const std::vector<std::string>& items) {
  std::string untagged;
  for (std::size_t i = 0; i < items.size(); ++i)
    untagged += "* " + std::to_string(i + 1) + " FETCH (" + items[i] + ")\r\n";
  return {untagged, "OK Fetch completed"};
}

Exchange body(std::uint32_t uid) {
  // The number in braces must be the exact byte count of the message: the client reads that many
  // bytes and expects the closing parenthesis right after them.
  const std::string raw = raw_message(uid);
  return {"* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(raw.size()) + "}\r\n" + raw +
              ")\r\n",
          "OK Fetch completed"};
}

const Exchange kLogout{"* BYE Logging out\r\n", "OK Logout completed"};

std::string size_line(std::uint32_t uid) { return "UID " + std::to_string(uid) + " RFC822.SIZE 200 FLAGS ()"; }

// Commands are compared as text, so the set must be written as the worker sends it: ascending,
// with commas and without ranges, such as "1,2,3".
std::string size_fetch(const std::string& set) { return "UID FETCH " + set + " (UID RFC822.SIZE FLAGS)"; }
std::string body_fetch(std::uint32_t uid) { return "UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])"; }

json listed(const std::vector<std::string>& ids) {
  json messages = json::array();
  for (const auto& id : ids) messages.push_back({{"id", id}, {"subject", "Betreff"}});
  return messages;
}

// A store with an unlocked account whose workers talk to scripted sessions, one script per
// session in the order the worker opens them (nullopt: the connection fails).
class Prefetch : public ::testing::Test {
 protected:
  // The vault must hold the account before cache_location can name the store, whose path is the
  // key of the worker's entry. The opener ignores the account it is given, so no connection to the
  // host is made.
  void SetUp() override {
    core::crypto::init();
    account_ = qv_test::sample_account("alice@example.test", "Alice");
    account_.password = core::Secret("Sesam-993");
    account_.imap_host = "imap.example.test";
    account_.imap_port = 993;
    qv_test::hold_store_vault(state_, account_);
    key_ = mail_cache::cache_location(state_, true).value().path;
    prefetch::testing::set_opener([this](const mail::AccountConfig&) { return open(); });
  }

  // Opens the gate first: after a failed assertion a worker could still be held there, and waiting
  // for it would use up the whole limit. The opener captures this fixture, so it is reset once the
  // worker is idle.
  void TearDown() override {
    release();
    EXPECT_TRUE(prefetch::testing::wait_until_idle(key_, kWaitLimit));
    prefetch::testing::set_opener({});
  }

  core::Result<mail::ImapSession> open() {
    std::unique_lock held(mutex_);
    const std::size_t index = opened_++;
    // Gives up the mutex while it waits, so that release() and opened() can take it.
    released_.wait(held, [&] { return !gated_; });
    if (index >= scripts_.size() || !scripts_[index]) {
      // Keeps a place for the failed connection, so that an index in sessions_ stays the number of
      // the attempt.
      sessions_.push_back(nullptr);
      return core::fail("Der IMAP-Server ist nicht erreichbar.");
    }
    sessions_.push_back(std::make_unique<qv_test::ScriptedImap>(
        *scripts_[index], [this, index](std::size_t exchange) {
          if (before_answer_) before_answer_(index, exchange);
        }));
    // The worker gets the session, while the scripted side stays in sessions_ so that commands()
    // can read what was sent.
    return std::move(sessions_.back()->session());
  }

  // Sessions wait until release(), so that more lists can be scheduled meanwhile.
  void gate() {
    std::lock_guard held(mutex_);
    gated_ = true;
  }
  void release() {
    {
      std::lock_guard held(mutex_);
      gated_ = false;
    }
    released_.notify_all();
  }

  void wait() { ASSERT_TRUE(prefetch::testing::wait_until_idle(key_, kWaitLimit)); }

  mail_cache::store::Store store() {
    auto location = mail_cache::cache_location(state_, true);
    EXPECT_TRUE(location) << location.error();
    auto opened = mail_cache::store::Store::open(*location);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }

  void rows(const std::string& folder, std::uint32_t validity, const std::vector<std::uint32_t>& uids,
            bool with_body = false) {
    auto s = store();
    for (auto uid : uids) {
      json message = {{"id", mail::message_id(validity, uid)}, {"folder", folder}, {"read", false},
                      {"starred", false}, {"subject", "Betreff"}, {"body", "Vorschau"}};
      if (with_body) message["bodyHtml"] = nullptr;
      ASSERT_TRUE(s.upsert_message(folder, message, with_body));
    }
  }

  // The stored body of one row, null when it has none.
  json stored_body(const std::string& folder, std::uint32_t validity, std::uint32_t uid) {
    auto s = store();
    auto query = s.prepare("SELECT body FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3");
    EXPECT_TRUE(query);
    query->bind(1, mail_cache::hashed_name(folder)).bind(2, std::int64_t{validity}).bind(3, std::int64_t{uid});
    auto row = query->step();
    // A missing row fails the test here, so null from a passing check means a row that is there
    // without a body.
    EXPECT_TRUE(row && *row) << "no row " << folder << " " << uid;
    if (!row || !*row || query->column_is_null(0)) return nullptr;
    auto opened = s.unseal(mail_cache::store::row_name(folder, validity, uid, "body"), query->column_blob(0));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? opened->get() : json();
  }

  // The commands sent in the n-th session the worker opened (none when it failed to open).
  std::vector<std::string> commands(std::size_t session) {
    std::lock_guard held(mutex_);
    return session < sessions_.size() && sessions_[session] ? sessions_[session]->commands()
                                                            : std::vector<std::string>{};
  }
  std::size_t opened() {
    std::lock_guard held(mutex_);
    return opened_;
  }

  void schedule(const std::string& folder, const json& messages) {
    prefetch::schedule(state_, account_, folder, messages);
  }

  qv_test::TempDir dir_;
  core_state::AppState state_{dir_.path()};
  mail::AccountConfig account_;
  std::filesystem::path key_;
  // Read by the worker under mutex_ but filled by the test without it, so add scripts while no
  // worker is running.
  std::vector<std::optional<std::vector<Exchange>>> scripts_;
  // Runs on the worker's thread before the server answers an exchange of a session; set it
  // before the first schedule.
  std::function<void(std::size_t session, std::size_t exchange)> before_answer_;

 private:
  std::mutex mutex_;
  std::size_t opened_ = 0;
  std::vector<std::unique_ptr<qv_test::ScriptedImap>> sessions_;
  std::condition_variable released_;
  bool gated_ = false;
};

TEST(PrefetchPickIds, TakesTheTextIdsOfAnArrayOnly) {
  struct Case {
    json messages;
    std::vector<std::string> ids;
  };
  // Just the type counts at this stage: "x" is text and is kept although it is no valid id, while
  // the number 5, the null and the bare string "7:1" are passed over. The order of the list stays,
  // so 7:9 comes before 7:10.
  const std::vector<Case> cases = {
      {json::object({{"id", "1:2"}}), {}},
      {nullptr, {}},
      {"1:2", {}},
      {json::array(), {}},
      {json::array({{{"id", "7:9"}}, {{"id", 5}}, json::object(), "7:1", {{"id", nullptr}}, {{"id", "7:10"}},
                    {{"id", "x"}}}),
       {"7:9", "7:10", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefetch::pick_ids(c.messages), c.ids) << c.messages.dump();
}

// Of the six pending rows two are fetched. UID 5 has exactly 25000000 bytes and passes, UID 6 has
// one more and does not; 7 comes without a size, 8 is deleted and 9 is not reported at all. The
// skipped ones are not tried again, hence the single session.
TEST_F(Prefetch, SizeAndFlagsDecideWhichBodiesTravel) {
  rows("INBOX", 7, {5, 6, 7, 8, 9, 10});
  scripts_ = {std::vector<Exchange>{
      examine(7),
      sizes({"UID 5 RFC822.SIZE 25000000 FLAGS (\\Seen)", "UID 6 RFC822.SIZE 25000001 FLAGS ()",
             "UID 7 FLAGS ()", "UID 8 RFC822.SIZE 10 FLAGS (\\Deleted)", "UID 10 RFC822.SIZE 100 FLAGS (\\Flagged)"}),
      body(5), body(10), kLogout}};
  // 7:99 has no row and "kaputt" is no id: neither is pending.
  schedule("INBOX", listed({"7:5", "7:6", "7:7", "7:8", "7:9", "7:10", "7:99", "kaputt"}));
  wait();

  EXPECT_EQ(commands(0), (std::vector<std::string>{"EXAMINE \"INBOX\"", size_fetch("5,6,7,8,9,10"),
                                                   body_fetch(5), body_fetch(10), "LOGOUT"}));
  EXPECT_EQ(opened(), 1u);
  EXPECT_FALSE(prefetch::testing::has_entry(key_));

  const json five = stored_body("INBOX", 7, 5);
  ASSERT_TRUE(five.is_object());
  EXPECT_EQ(five["id"], "7:5");
  EXPECT_EQ(five["folder"], "INBOX");
  EXPECT_EQ(five["read"], true);
  EXPECT_EQ(five["starred"], false);
  EXPECT_EQ(five["subject"], "Nachricht 5");
  EXPECT_TRUE(five.contains("bodyHtml") && five.contains("calendar") && five.contains("stableId"));
  const json ten = stored_body("INBOX", 7, 10);
  ASSERT_TRUE(ten.is_object());
  EXPECT_EQ(ten["read"], false);
  EXPECT_EQ(ten["starred"], true);
  for (std::uint32_t uid : {6u, 7u, 8u, 9u}) EXPECT_TRUE(stored_body("INBOX", 7, uid).is_null()) << uid;
}

TEST_F(Prefetch, FoldersAreServedInNameOrderAndAChangedValidityDropsItsBatch) {
  rows("Archiv", 2, {1});
  rows("INBOX", 7, {1, 2});
  rows("Projekte", 3, {4});
  scripts_ = {std::vector<Exchange>{examine(2), sizes({size_line(1)}), body(1), kLogout},
              std::vector<Exchange>{examine(8), kLogout},  // INBOX was renumbered meanwhile
              std::vector<Exchange>{examine(3), sizes({size_line(4)}), body(4), kLogout}};
  // Holds the worker at its first connection, for Archiv, so that the other two folders are
  // pending before it goes on.
  gate();
  schedule("Archiv", listed({"2:1"}));
  ASSERT_TRUE(prefetch::testing::has_entry(key_));
  // The running worker takes these up; no second worker starts.
  schedule("Projekte", listed({"3:4"}));
  schedule("INBOX", listed({"7:2", "7:1"}));
  release();
  wait();

  ASSERT_EQ(opened(), 3u);
  EXPECT_EQ(commands(0).front(), "EXAMINE \"Archiv\"");
  // The ids carry validity 7 but the server now answers 8, so the worker logs out without asking
  // for sizes. Just this batch is lost; Projekte is still served.
  EXPECT_EQ(commands(1), (std::vector<std::string>{"EXAMINE \"INBOX\"", "LOGOUT"}));
  EXPECT_EQ(commands(2), (std::vector<std::string>{"EXAMINE \"Projekte\"", size_fetch("4"), body_fetch(4),
                                                   "LOGOUT"}));
  EXPECT_TRUE(stored_body("Archiv", 2, 1).is_object());
  EXPECT_TRUE(stored_body("INBOX", 7, 1).is_null());
  EXPECT_TRUE(stored_body("INBOX", 7, 2).is_null());
  EXPECT_TRUE(stored_body("Projekte", 3, 4).is_object());
  EXPECT_FALSE(prefetch::testing::has_entry(key_));
}

TEST_F(Prefetch, ABatchTakesTheFirstTwentyIdsInTextOrder) {
  std::vector<std::uint32_t> uids;
  std::vector<std::string> ids;
  for (std::uint32_t uid = 1; uid <= 21; ++uid) {
    uids.push_back(uid);
    ids.push_back(mail::message_id(7, uid));
  }
  rows("INBOX", 7, uids);
  // The server answers no sizes: only the chosen UIDs matter here.
  scripts_ = {std::vector<Exchange>{examine(7), sizes({}), kLogout},
              std::vector<Exchange>{examine(7), sizes({}), kLogout}};
  // Ids that were asked for leave the pending set even when no body came back, so 21 ids take two
  // sessions, 20 and then 1, and the worker ends.
  schedule("INBOX", listed(ids));
  wait();

  ASSERT_EQ(opened(), 2u);
  // "7:10" sorts before "7:9", so UID 9 is the one left for the second session.
  EXPECT_EQ(commands(0)[1], size_fetch("1,2,3,4,5,6,7,8,10,11,12,13,14,15,16,17,18,19,20,21"));
  EXPECT_EQ(commands(1)[1], size_fetch("9"));
}

TEST_F(Prefetch, AFailureDropsEveryPendingIdOfTheStore) {
  struct Case {
    const char* what;
    std::optional<std::vector<Exchange>> script;
    std::vector<std::string> sent;
  };
  // The scripts break the dialogue at successive points: connecting, EXAMINE, its missing
  // UIDVALIDITY, the size query and the body. Once a session is open it still ends with LOGOUT.
  const std::vector<Case> cases = {
      {"no connection", std::nullopt, {}},
      {"EXAMINE refused", std::vector<Exchange>{{"", "NO Mailbox doesn't exist"}, kLogout},
       {"EXAMINE \"Archiv\"", "LOGOUT"}},
      {"no UIDVALIDITY", std::vector<Exchange>{{"* 1 EXISTS\r\n", "OK [READ-ONLY] done"}, kLogout},
       {"EXAMINE \"Archiv\"", "LOGOUT"}},
      {"size fetch refused", std::vector<Exchange>{examine(2), {"", "NO busy"}, kLogout},
       {"EXAMINE \"Archiv\"", size_fetch("1"), "LOGOUT"}},
      {"body fetch refused", std::vector<Exchange>{examine(2), sizes({size_line(1)}), {"", "BAD"}, kLogout},
       {"EXAMINE \"Archiv\"", size_fetch("1"), body_fetch(1), "LOGOUT"}},
  };
  rows("Archiv", 2, {1});
  rows("INBOX", 7, {1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The attempts so far are also the index of the next script; each case uses up exactly one,
    // which keeps the two in step.
    const std::size_t first = opened();
    scripts_.push_back(c.script);
    // Without the gate the first session could fail before INBOX is scheduled, and its ids would
    // then start a worker of their own.
    gate();
    schedule("Archiv", listed({"2:1"}));
    schedule("INBOX", listed({"7:1"}));
    release();
    wait();
    // One session, and INBOX's ids went with the entry.
    EXPECT_EQ(opened(), first + 1);
    EXPECT_EQ(commands(first), c.sent);
    EXPECT_FALSE(prefetch::testing::has_entry(key_));
    EXPECT_TRUE(stored_body("Archiv", 2, 1).is_null());
    EXPECT_TRUE(stored_body("INBOX", 7, 1).is_null());
  }
}

TEST_F(Prefetch, NothingPendingStartsNoWorker) {
  rows("INBOX", 7, {1, 2}, true);
  const std::vector<json> lists = {
      listed({"7:1", "7:2"}),              // bodies already stored
      listed({"7:3", "8:1"}),              // no such rows
      listed({"7", "7:1:2", "+:1", "x"}),  // not ids
      json::object({{"messages", listed({"7:3"})}}),
      json::array(),
  };
  for (const auto& messages : lists) {
    schedule("INBOX", messages);
    // Checked right after schedule(), without waiting. A worker that came and went in between
    // would still show in the count of opened sessions at the end.
    EXPECT_FALSE(prefetch::testing::has_entry(key_)) << messages.dump();
  }
  wait();
  EXPECT_EQ(opened(), 0u);
}

TEST_F(Prefetch, PageRequestsAreAnsweredWhileABodyIsStillOnItsWay) {
  ASSERT_TRUE(mail_cache::record_live(state_, account_, "list", {{"folder", "INBOX"}},
                                      qv_test::list_page(7, listed({"7:2", "7:1"}), 2, json::array({2, 1}))));
  scripts_ = {std::vector<Exchange>{examine(7), sizes({size_line(1), size_line(2)}), body(1), body(2), kLogout}};
  // The server holds back its answer to the first body FETCH (exchange 2) until released.
  std::promise<void> downloading;
  std::mutex mutex;
  std::condition_variable answered;
  bool release_body = false;
  before_answer_ = [&](std::size_t, std::size_t exchange) {
    if (exchange != 2) return;
    // A promise can be set once; that holds because one session runs and it reaches exchange 2 a
    // single time.
    downloading.set_value();
    std::unique_lock held(mutex);
    answered.wait(held, [&] { return release_body; });
  };
  const auto let_the_body_come = [&] {
    {
      std::lock_guard held(mutex);
      release_body = true;
    }
    answered.notify_all();
  };
  schedule("INBOX", listed({"7:1", "7:2"}));
  ASSERT_EQ(downloading.get_future().wait_for(kWaitLimit), std::future_status::ready);

  // What a page asks of the store meanwhile: its stored list, the lookup of a live list and
  // the recording of its answer. Run elsewhere, so that a worker holding the store would
  // show as a limit passing, not as a test that never ends.
  auto page = std::async(std::launch::async, [&] {
    json out;
    auto stored = mail_cache::cached(state_, core::json::Value(json{{"kind", "list"}, {"folder", "INBOX"}}));
    out["stored"] = stored ? json(stored->get()["value"]["messages"].size()) : json(stored.error());
    // Must run before the recording: of the three UIDs asked for, 3 has no row yet, so 2 are
    // known.
    out["known"] = mail_cache::known_messages(state_, "INBOX", 7, {3, 2, 1}).size();
    json newer = {{"id", "7:3"}, {"folder", "INBOX"}, {"subject", "Neu"}, {"body", "Vorschau"}};
    auto recorded = mail_cache::record_live(
        state_, account_, "list", {{"folder", "INBOX"}},
        qv_test::list_page(7, json::array({newer}), 3, json::array({3, 2, 1}), nullptr));
    out["recorded"] = recorded ? json(true) : json(recorded.error());
    return out;
  });
  const bool in_time = page.wait_for(kWaitLimit) == std::future_status::ready;
  // Read before the body is let go, to prove that the page's answers came while the row was still
  // empty.
  const bool still_on_its_way = stored_body("INBOX", 7, 1).is_null();
  // Comes before the assertion: leaving the test early destroys the future, which waits for its
  // task, and the worker would stay blocked in the hook.
  let_the_body_come();
  ASSERT_TRUE(in_time) << "the page waited for the body";
  const json out = page.get();
  EXPECT_EQ(out["stored"], 2);
  EXPECT_EQ(out["known"], 2);
  EXPECT_EQ(out["recorded"], true);
  EXPECT_TRUE(still_on_its_way);

  wait();
  EXPECT_TRUE(stored_body("INBOX", 7, 1).is_object());
  EXPECT_TRUE(stored_body("INBOX", 7, 2).is_object());
  EXPECT_TRUE(stored_body("INBOX", 7, 3).is_null()) << "listed after the schedule";
}

}  // namespace
