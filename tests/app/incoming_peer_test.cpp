// The new-mail monitor against Dovecot, with recording stand-ins for the knowledge service and
// the semantic queue and a clock the test moves.
#include "mail/incoming.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core_api.hpp"
#include "state/core_state.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "state/preferences.hpp"
#include "mail/imap.hpp"
#include "support/dovecot.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kUser = "alice@example.test";
// The same key names the account in the vault, the scope of the state and the entry among the
// incoming cursors, so cursor() finds what the monitor wrote under it.
const std::string kKey = core_state::mailbox_key(kUser);

// The subject also becomes the local part of the Message-ID, so a test gives each message its own
// subject, without spaces. The two To addresses and the +0200 offset are there for the first test,
// which checks how both reach the analysis input.
std::string message(const std::string& subject, const std::string& body) {
  return "From: Bob <bob@example.test>\r\n"
         "To: Alice <alice@example.test>, carl@example.test\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Wed, 01 May 2024 09:30:00 +0200\r\n"
         "Message-ID: <" + subject + "@example.test>\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" + body + "\r\n";
}

// Each test gets its own Dovecot, vault and data directory, while the certificates are made once
// for the suite. A test appends mail over IMAP, moves clock_ and runs one step of the monitor. It
// then compares the cursor in the vault with what the service lambdas recorded. No test waits for
// real time, because the monitor reads its time through services_.now_ms.
class MonitorPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The crypto library is set up before the first certificate and before any test touches the
    // vault.
    core::crypto::init();
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("imap-server", {"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    // A new server for each test starts with an empty INBOX, so the first message appended has UID
    // 1 and the tests can write the expected UIDs as plain numbers.
    dovecot_ = std::make_unique<qv_test::Dovecot>(qv_test::DovecotOptions{*cert_});
    account_ = qv_test::dovecot_account(*dovecot_);

    // The account goes in twice, as the active one and in the table under kKey.
    // AnAccountRemovedMeanwhileKeepsItsCursor has to clear both places to make it disappear.
    vault::Data data;
    data.account = account_;
    data.accounts[kKey] = account_;
    data.norvash = qv_test::norvash_settings();
    **state_.vault.lock() = vault::Unlocked{std::move(data), core::Secret("Tresor-Passwort")};
    state_.scope = kKey;
    poll_every(30);

    // The lambda reads clock_ at the time of the call, so a test can move the time after the
    // services are set up.
    services_.now_ms = [this] { return clock_; };
    services_.start_analysis = [this](const norvash::MailInput& input,
                                      const core_state::AppState&) -> core::Failing<Value> {
      // A refusal carries the kind "refused" and comes before the countdown below, so a refused
      // subject does not use up one of the counted failures. The monitor gives such a message up
      // and moves its cursor past it.
      if (refuse_.contains(input.subject)) return core::fail(core::Kind::refused, norvash::kServiceTooLarge);
      if (unreachable_starts_ > 0) {
        --unreachable_starts_;
        // This failure has only a sentence and no kind. The monitor takes it as passing: the
        // cursor stays before the message, and the message is tried again after the back-off.
        return core::fail(
            "Norvash ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt werden.");
      }
      // The hook runs in the middle of a step, after the message was read and before its cursor is
      // stored. A test can change the vault at exactly that point.
      if (on_start_) on_start_();
      // Only accepted starts are recorded. Refused and unreachable ones returned above, so an
      // empty list means that nothing was taken on, not that nothing was tried.
      started_.push_back(input.source_id);
      inputs_.push_back(input);
      return Value(json{{"status", "queued"}});
    };
    services_.enqueue_semantic = [this](const core_state::AppState&, const Value& task) -> core::Status {
      tasks_.push_back(task);
      return core::ok();
    };
    services_.poll_job = [this](const std::string& key, const core_state::AppState&) -> core::Result<Value> {
      // The job is never finished here; the answer asks for another poll in 2, and the test looks
      // only at which keys were asked for.
      polled_.push_back(key);
      return Value(json{{"retryAfter", 2}});
    };
  }

  // Writes the preferences file directly instead of through preferences::save, so it does not drop
  // monitors that already run. Call it before the first step, as SetUp and the test without an
  // interval do.
  void poll_every(std::uint64_t seconds) {
    preferences::Preferences prefs;
    prefs.poll_seconds = seconds;
    qv_test::write_file(preferences::file_path(data_.path()), preferences::to_json_text(prefs));
  }

  mail::ImapSession session() {
    auto s = mail::connect_imap(account_);
    if (!s) ADD_FAILURE() << s.error() << "\n" << dovecot_->log();
    return std::move(*s);
  }

  // The subjects go in over one connection and in order, so they get rising UIDs. A flag such as
  // \Deleted is set by the APPEND itself, which leaves no moment in which the monitor could see
  // the message without it.
  void append(const std::vector<std::string>& subjects, const std::string& body = "Hallo Alice",
              std::vector<std::string> flags = {}) {
    auto s = session();
    for (const std::string& subject : subjects) {
      auto appended = s.append("INBOX", flags, message(subject, body));
      ASSERT_TRUE(appended) << appended.error();
    }
    (void)s.logout();
  }

  std::uint32_t validity() {
    auto s = session();
    auto examined = s.examine("INBOX");
    (void)s.logout();
    // Returns 0 when the folder could not be examined or gave no value. IMAP does not allow 0 as a
    // UIDVALIDITY, so it cannot be mistaken for a real one.
    return examined && examined->uid_validity ? *examined->uid_validity : 0;
  }

  // Returns a copy taken under the vault lock. No value means that the inbox was never checked,
  // which differs from a cursor at UID 0, the result of checking an empty inbox. The vault must be
  // unlocked, since the content is dereferenced without a test.
  std::optional<vault::Cursor> cursor() {
    auto guard = state_.vault.lock();
    const auto& cursors = (**guard)->data.incoming_cursors;
    auto found = cursors.find(kKey);
    return found == cursors.end() ? std::nullopt : std::optional<vault::Cursor>(found->second);
  }

  core::Status step() { return incoming::process_new_mail(state_, services_); }
  // Moves the clock and runs one step, which must end without a sentence.
  void step_after(std::int64_t ms) {
    clock_ += ms;
    auto result = step();
    EXPECT_TRUE(result) << result.error() << "\n" << dovecot_->log();
  }
  // Empties the list as it returns it, so each expectation sees just the starts since the last
  // call. inputs_ and tasks_ are not emptied and cover the whole test.
  std::vector<std::string> take_started() { return std::exchange(started_, {}); }
  // Builds a message id from UIDVALIDITY and UID: 7 and 501 give "7:501".
  std::string id(std::uint32_t v, std::uint32_t uid) { return std::to_string(v) + ":" + std::to_string(uid); }

  static qv_test::TrustedCa* ca_;
  static qv_test::IssuedCert* cert_;

  qv_test::TempDir data_;
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  mail::AccountConfig account_;
  // Built from the path of data_, which therefore has to be declared before it: members are
  // initialised in the order of their declaration.
  core_state::AppState state_{data_.path()};
  incoming::Services services_;
  std::int64_t clock_ = 10'000'000;
  std::set<std::string> refuse_;
  int unreachable_starts_ = 0;
  std::function<void()> on_start_;
  std::vector<std::string> started_;
  std::vector<norvash::MailInput> inputs_;
  std::vector<Value> tasks_;
  std::vector<std::string> polled_;
};

qv_test::TrustedCa* MonitorPeer::ca_ = nullptr;
qv_test::IssuedCert* MonitorPeer::cert_ = nullptr;

TEST_F(MonitorPeer, FirstCheckStartsAtTheEndAndNewMailGoesOnTwoAtATime) {
  std::vector<std::string> old;
  for (int i = 1; i <= 500; ++i) old.push_back("alt-" + std::to_string(i));
  append(old);
  const std::uint32_t v = validity();

  // The first check only notes where the inbox ends. The 500 old messages are passed over and none
  // goes to analysis.
  step_after(0);
  EXPECT_EQ(cursor(), (vault::Cursor{v, 500}));
  EXPECT_TRUE(started_.empty());
  step_after(29'999);  // not due yet
  EXPECT_EQ(cursor(), (vault::Cursor{v, 500}));

  append({"neu-1", "neu-2", "neu-3", "neu-4", "neu-5"});
  // 29,999 ms and this 1 ms make the 30 seconds of poll_every, so the check falls due exactly now.
  // It takes the two oldest of the five new messages and moves the cursor to 502, not to the end
  // of the inbox.
  step_after(1);
  EXPECT_EQ(take_started(), (std::vector<std::string>{id(v, 501), id(v, 502)}));
  EXPECT_EQ(cursor(), (vault::Cursor{v, 502}));
  step_after(1'999);  // the re-check comes 2 seconds after new mail
  EXPECT_TRUE(take_started().empty());
  step_after(1);
  EXPECT_EQ(take_started(), (std::vector<std::string>{id(v, 503), id(v, 504)}));
  // The last message is alone in its batch, and one more re-check follows it before the inbox
  // counts as quiet.
  step_after(2'000);
  EXPECT_EQ(take_started(), (std::vector<std::string>{id(v, 505)}));
  EXPECT_EQ(cursor(), (vault::Cursor{v, 505}));
  step_after(2'000);
  EXPECT_TRUE(take_started().empty());

  // inputs_ still holds every start of this test, so its front is UID 501.
  const norvash::MailInput& first = inputs_.front();
  EXPECT_EQ(first.subject, "neu-1");
  EXPECT_EQ(first.from, "bob@example.test");
  EXPECT_EQ(first.to, (std::vector<std::string>{"alice@example.test", "carl@example.test"}));
  EXPECT_EQ(first.expected_email, kUser);
  // The time keeps the offset of the Date header and is not converted to UTC.
  EXPECT_EQ(first.received_at, "2024-05-01T09:30:00+02:00");
  EXPECT_EQ(first.source_folder, "INBOX");
  EXPECT_TRUE(first.automatic);
  EXPECT_EQ(first.stable_id.size(), 64u);
  EXPECT_NE(first.text.find("Hallo Alice"), std::string::npos);

  ASSERT_EQ(tasks_.size(), 5u);
  // The whole object is compared, so a missing or an additional key fails. The stable_id must
  // equal the one given to the analysis, which lets both records be matched.
  EXPECT_EQ(tasks_.front().get(), (json{{"email", kUser}, {"folder", "INBOX"}, {"id", id(v, 501)},
                                        {"stable_id", first.stable_id}}));
}

TEST_F(MonitorPeer, ChangedUidValidityResetsTheCursorWithoutHandingMailOn) {
  append({"a", "b"});
  const std::uint32_t before = validity();
  step_after(0);
  ASSERT_EQ(cursor(), (vault::Cursor{before, 2}));

  // doveadm changes the UIDVALIDITY on the server side, as a rebuilt mailbox would, and the
  // messages keep UIDs 1 and 2.
  const std::string command = "/usr/bin/doveadm -c " + dovecot_->config_path().string() +
                              " mailbox update -u " + kUser + " --uid-validity " + std::to_string(before + 100) +
                              " INBOX";
  ASSERT_EQ(std::system(command.c_str()), 0) << dovecot_->log();
  append({"c"});
  const std::uint32_t after = validity();
  ASSERT_EQ(after, before + 100);

  step_after(30'000);
  // "c" has UID 3 and arrived before the monitor noticed the change. It counts as old mail, like
  // everything else in the inbox at a first check.
  EXPECT_EQ(cursor(), (vault::Cursor{after, 3}));
  EXPECT_TRUE(started_.empty());

  append({"d"});
  // The reset handed nothing on, so no early re-check is pending and the next look comes after the
  // full 30 seconds.
  step_after(30'000);
  EXPECT_EQ(take_started(), (std::vector<std::string>{id(after, 4)}));
}

TEST_F(MonitorPeer, NoPollIntervalChecksNoInboxButPollsOpenJobs) {
  poll_every(0);
  {
    // The guard lives in its own block, so the vault lock is free again before the step below
    // needs the vault.
    auto guard = state_.vault.lock();
    norvash::Job job;
    // The fingerprint is the key under which poll_job is asked for this job.
    job.fingerprint = "f1";
    job.automatic = true;
    job.account_id = kKey;
    job.analysis = Value(json{{"status", "queued"}});
    (**guard)->data.norvash_jobs.push_back(std::move(job));
  }
  append({"a"});
  step_after(0);
  EXPECT_FALSE(cursor());
  EXPECT_EQ(polled_, (std::vector<std::string>{"f1"}));

  // Saving the preferences drops the monitors, so the new interval applies at once.
  ASSERT_TRUE(preferences::save(state_, Value(json{{"pollSeconds", 30}})));
  step_after(0);
  // The clock did not move between the two steps. "a" was already there at this first check, so
  // the cursor starts behind it at UID 1.
  EXPECT_EQ(cursor(), (vault::Cursor{validity(), 1}));
}

TEST_F(MonitorPeer, MailThatFailsForGoodDoesNotHoldUpLaterMail) {
  step_after(0);  // empty inbox: the cursor starts at 0
  const std::uint32_t v = validity();
  ASSERT_EQ(cursor(), (vault::Cursor{v, 0}));

  append({"leer"}, " \r\n\t ");                  // 1: nothing to analyse
  append({"zu-gross"});                          // 2: refused by the service for good
  append({"drei"});                              // 3
  append({"geloescht"}, "weg", {"\\Deleted"});   // 4: never found
  append({"fuenf"});                             // 5

  refuse_ = {"zu-gross"};
  // The first batch is UIDs 1 and 2. Neither starts an analysis, one for lack of text and one by
  // refusal, yet the cursor passes both.
  step_after(30'000);
  EXPECT_TRUE(take_started().empty());
  EXPECT_EQ(cursor(), (vault::Cursor{v, 2}));
  step_after(2'000);
  // The batch of two is filled with messages that were found: UID 4 is flagged as deleted and
  // skipped, so UID 5 moves up beside UID 3.
  EXPECT_EQ(take_started(), (std::vector<std::string>{id(v, 3), id(v, 5)}));
  EXPECT_EQ(cursor(), (vault::Cursor{v, 5}));
  // The two messages that failed for good get no semantic task either.
  EXPECT_EQ(tasks_.size(), 2u);
}

TEST_F(MonitorPeer, TransientFailuresWaitAMinuteInsteadOfEveryStep) {
  step_after(0);
  const std::uint32_t v = validity();

  // The knowledge service is down: the message stays before the cursor and is tried again
  // only after the back-off.
  append({"eins"});
  unreachable_starts_ = 1;
  // step_after expects success, so an unreachable knowledge service does not turn the step itself
  // into a failure. Only the cursor, still at 0, shows that the message waits.
  step_after(30'000);
  EXPECT_EQ(cursor(), (vault::Cursor{v, 0}));
  step_after(2'000);
  step_after(57'999);
  EXPECT_TRUE(take_started().empty());
  step_after(1);
  EXPECT_EQ(take_started(), (std::vector<std::string>{id(v, 1)}));
  EXPECT_EQ(cursor(), (vault::Cursor{v, 1}));

  // The server stops: one attempt per back-off period, not one per step.
  dovecot_.reset();
  int attempts = 0;
  // 200 steps of one second each. Failures fall at seconds 2, 62, 122 and 182, and the next would
  // come at 242, after the loop.
  for (int i = 0; i < 200; ++i) {
    clock_ += 1'000;
    if (!step()) ++attempts;
  }
  EXPECT_EQ(attempts, 4);  // at +2 s (the re-check after new mail), then every 60 s
}

TEST_F(MonitorPeer, AnAccountRemovedMeanwhileKeepsItsCursor) {
  step_after(0);
  const std::uint32_t v = validity();
  append({"eins"});
  // Removes the account while its message is being handed over. The cursors stay in the vault, so
  // the test can still read this one afterwards.
  on_start_ = [this] {
    auto guard = state_.vault.lock();
    (**guard)->data.accounts.clear();
    (**guard)->data.account.reset();
  };
  clock_ += 30'000;
  // Runs step() directly, because step_after would report the expected failure as an error. The
  // service accepted the message, but the account is looked up again before the cursor is written.
  EXPECT_EQ(step(), core::Status(core::fail(incoming::kAccountChanged)));
  EXPECT_EQ(cursor(), (vault::Cursor{v, 0}));
}

}  // namespace
