// The road from Dovecot to the knowledge service: the new-mail monitor with the real start,
// against a test Dovecot and the fake service, on a clock the test moves, and once through the
// headless host's own background tick.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "mail/imap.hpp"
#include "mail/incoming.hpp"
#include "net/host_override.hpp"
#include "state/preferences.hpp"
#include "support/dovecot.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/headless_host.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kAnalyze = "/api/mail/analyze";
// The one key under which the account, its cursor and its jobs are stored and looked up in these
// tests.
const std::string kKey = core_state::mailbox_key(kUser);

// The text depends on the subject alone, so a test can build the same bytes again and hash them to
// get the message id the service should have received. Changing a byte here changes both sides
// together.
std::string message(const std::string& subject) {
  return "From: Bob <bob@example.test>\r\n"
         "To: Alice <alice@example.test>\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Wed, 01 May 2024 09:30:00 +0200\r\n"
         "Message-ID: <" + subject + "@example.test>\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\nHallo Alice, hier ist " + subject + ".\r\n";
}

// Fixture that runs the monitor inside the test process. A test appends mails over IMAP, moves the
// clock with step_after, which runs one check, and then reads the outcome from three places: the
// requests the fake service recorded, the jobs and cursor in the held vault data, and the ids
// collected in queued_. The two tests with a headless host use only the servers, the account and
// the helpers that read requests or append mail; their monitor runs in the host with its own data
// directory.
class Road : public qv_test::FakeNorvashImapSuite {
 protected:
  void SetUp() override {
    // Requests and capability answers left from before would disturb the counts, so the service is
    // reset and the capability cache emptied before anything is sent.
    service_->reset();
    service_->service();
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
    // A new Dovecot for each test starts with an empty INBOX, which is why the tests can expect
    // UIDs from 1 upwards.
    dovecot_ = std::make_unique<qv_test::Dovecot>(qv_test::DovecotOptions{*imap_cert_});
    account_ = qv_test::dovecot_account(*dovecot_);

    vault::Data data;
    data.account = account_;
    data.accounts[kKey] = account_;
    data.norvash = qv_test::norvash_settings();
    // The file is written before the data is moved into the state on the next line; afterwards the
    // local copy must not be used.
    ASSERT_TRUE(vault::save(vault::vault_path(data_.path()), data, qv_test::kSampleVaultPassword));
    qv_test::hold_unlocked(state_, std::move(data));
    state_.scope = kKey;

    preferences::Preferences prefs;
    // Sets the distance between mailbox checks, so a step of 30'000 ms makes the next one due.
    prefs.poll_seconds = 30;
    qv_test::write_file(preferences::file_path(data_.path()), preferences::to_json_text(prefs));

    // The monitor reads the time from the fixture, so waits of a minute pass at once and the
    // back-off limits can be tested to the step.
    services_.now_ms = [this] { return clock_; };
    // The real start function runs here, with its arguments in the other order, so the requests
    // truly reach the fake service.
    services_.start_analysis = [](const norvash::MailInput& input, const core_state::AppState& state) {
      return norvash_service::start(state, input);
    };
    services_.enqueue_semantic = [this](const core_state::AppState&, const Value& task) -> core::Status {
      // Only the id is kept, in the form validity:uid, to show which mails were handed on for
      // indexing.
      queued_.push_back(task->at("id").get<std::string>());
      return core::ok();
    };
    // Polling by the monitor goes through the job actions; here it only counts.
    services_.poll_job = [this](const std::string&, const core_state::AppState&) -> core::Result<Value> {
      ++polls_;
      // The stub leaves the stored analysis untouched, so a queued job stays open however many
      // steps a test takes.
      return Value(json{{"retryAfter", 2}});
    };
  }
  // Host overrides would otherwise stay in force for whatever runs next in this process.
  void TearDown() override { net::testing::clear_host_overrides(); }

  void append(const std::vector<std::string>& subjects) {
    auto s = mail::connect_imap(account_);
    // A failed ASSERT leaves only this helper; the calling test goes on and fails later at its own
    // checks.
    ASSERT_TRUE(s) << s.error();
    for (const std::string& subject : subjects) {
      // Mails are appended one after another, so their UIDs follow the order of the subjects: eins
      // gets 1, zwei 2, drei 3.
      auto appended = s->append("INBOX", {}, message(subject));
      ASSERT_TRUE(appended) << appended.error();
    }
    (void)s->logout();
  }
  std::uint32_t validity() {
    auto s = mail::connect_imap(account_);
    auto examined = s->examine("INBOX");
    (void)s->logout();
    // Gives 0 when the mailbox cannot be examined or reports no UIDVALIDITY.
    return examined && examined->uid_validity ? *examined->uid_validity : 0;
  }
  std::optional<vault::Cursor> cursor() {
    const vault::Data data = qv_test::held_data(state_);
    auto found = data.incoming_cursors.find(kKey);
    // Empty until a check has stored a cursor for this mailbox, which differs from a cursor at UID
    // 0.
    return found == data.incoming_cursors.end() ? std::nullopt : std::optional<vault::Cursor>(found->second);
  }
  // Moves the clock first and then runs exactly one check, so the check sees the new time. A step
  // of 0 runs a check at the current time.
  void step_after(std::int64_t ms) {
    clock_ += ms;
    auto result = incoming::process_new_mail(state_, services_);
    EXPECT_TRUE(result) << result.error();
  }
  // Analysis POSTs (kind false) or sorting POSTs (kind true).
  std::vector<qv_test::NorvashRequest> posts(bool kind) const {
    std::vector<qv_test::NorvashRequest> out;
    for (auto& r : service_->requests()) {
      if (r.method != "POST" || r.path != kAnalyze) continue;
      const std::string key = r.header("Idempotency-Key").value_or("");
      // Both sorts of request use the same path and differ only in their idempotency key. A key
      // starting with tavolind-kind- is a sorting, any other key starting with tavolind- is an
      // analysis, and a request without the header is in neither list.
      if (key.starts_with("tavolind-kind-") == kind && key.starts_with("tavolind-")) out.push_back(r);
    }
    return out;
  }
  // Sets the status the service gives an analysis at its POST, so call it before the mails are
  // delivered.
  void set_initial(const std::string& status) {
    service_->service({{"initial", status}});
  }
  // Three new mails, over the two checks that take them (two at a time).
  void deliver_three() {
    step_after(0);  // the first check stores the cursor only
    EXPECT_TRUE(service_->requests().empty());
    append({"eins", "zwei", "drei"});
    // The first step makes the next mailbox check due and takes two mails; the short step after it
    // takes the third without waiting another full interval.
    step_after(30'000);
    step_after(2'000);
  }

  // Must stay declared before state_, whose initialiser uses its path. Members are built in this
  // order and destroyed in reverse, so the directory also outlives the state.
  qv_test::TempDir data_;
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  mail::AccountConfig account_;
  core_state::AppState state_{data_.path()};
  incoming::Services services_;
  std::int64_t clock_ = 10'000'000;
  std::vector<std::string> queued_;
  int polls_ = 0;
};

TEST_F(Road, ThreeNewMailsGiveThreeAutomaticAnalyses) {
  // Cursors and source references contain the UIDVALIDITY, which the server chooses, so it is read
  // rather than assumed.
  const std::uint32_t v = validity();
  deliver_three();
  const auto analyses = posts(false);
  ASSERT_EQ(analyses.size(), 3u) << dovecot_->log();
  EXPECT_TRUE(posts(true).empty());  // no sorting while an analysis is not completed
  const std::vector<std::string> subjects = {"eins", "zwei", "drei"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(analyses[i].json()["messageId"], core::crypto::sha256_hex(message(subjects[i]))) << subjects[i];

  const vault::Data data = qv_test::held_data(state_);
  ASSERT_EQ(data.norvash_jobs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const norvash::Job& job = data.norvash_jobs[i];
    EXPECT_TRUE(job.automatic);
    // The reference joins mailbox key, folder and validity:uid, so the first job must point to UID
    // 1 and the third to UID 3.
    EXPECT_EQ(job.source_refs, std::vector<std::string>{norvash_service::source_ref(
                                   kKey, "INBOX", std::to_string(v) + ":" + std::to_string(i + 1))});
    ASSERT_TRUE(job.mail_kind);  // mail kinds are on by default
    EXPECT_FALSE(job.mail_kind->submitted);
  }
  // The cursor holds the last UID taken, here 3, and each mail was also handed on for indexing.
  EXPECT_EQ(cursor(), (vault::Cursor{v, 3}));
  EXPECT_EQ(queued_.size(), 3u);

  // Ten more seconds of steps must not post anything again: the mails lie behind the cursor and
  // their analyses are still open.
  for (int i = 0; i < 5; ++i) step_after(2'000);
  EXPECT_EQ(posts(false).size(), 3u);
  EXPECT_TRUE(posts(true).empty());
}

TEST_F(Road, AnalysesCompletedAtTheirPostAreSortedInTheSameCall) {
  // With the analysis already completed in the reply to its POST, no poll is needed before the
  // sorting can go out.
  set_initial("completed");
  deliver_three();
  const auto analyses = posts(false);
  const auto sortings = posts(true);
  ASSERT_EQ(analyses.size(), 3u);
  ASSERT_EQ(sortings.size(), 3u);
  // A sorting carries its own message id derived from that of its analysis, so the two lists are
  // compared pair by pair.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(sortings[i].json()["messageId"], mail_kind::message_id(analyses[i].json()["messageId"].get<std::string>()));
  // Further checks must leave the total at six, three analyses and three sortings.
  for (int i = 0; i < 5; ++i) step_after(2'000);
  EXPECT_EQ(posts(false).size() + posts(true).size(), 6u);
}

TEST_F(Road, AnUnavailableServiceIsAskedOncePerBackOff) {
  const std::uint32_t v = validity();
  step_after(0);
  // Ten failures are more than the two requests expected, so an extra request would also meet a
  // 503 and show up in the count instead of succeeding.
  for (int i = 0; i < 10; ++i) service_->push(kAnalyze, 503, R"({"error":"busy"})");
  append({"eins"});
  step_after(30'000);
  EXPECT_EQ(posts(false).size(), 1u);
  for (int i = 0; i < 29; ++i) step_after(2'000);  // 58 s
  EXPECT_EQ(posts(false).size(), 1u);
  // The cursor stays before the mail, so the mail is tried again instead of being skipped.
  EXPECT_EQ(cursor(), (vault::Cursor{v, 0}));
  // This step completes 60 seconds since the failed request, 58 + 2, and the second attempt goes
  // out.
  step_after(2'000);
  EXPECT_EQ(posts(false).size(), 2u);
  EXPECT_EQ(cursor(), (vault::Cursor{v, 0}));
  EXPECT_TRUE(queued_.empty());
}

TEST_F(Road, ARefusedMailMovesTheCursorOn) {
  const std::uint32_t v = validity();
  step_after(0);
  // A 400 concerns the mail itself, so trying again would not help. Unlike after a 503, the cursor
  // must pass the mail or it would block those behind it.
  service_->push(kAnalyze, 400, R"({"error":"invalid_request"})");
  append({"eins"});
  step_after(30'000);
  EXPECT_EQ(posts(false).size(), 1u);
  EXPECT_EQ(cursor(), (vault::Cursor{v, 1}));
  EXPECT_TRUE(queued_.empty());
  // The refused attempt still leaves its job in the store.
  EXPECT_TRUE(qv_test::held_data(state_).norvash_jobs.size() == 1u);
}

TEST_F(Road, AFullStoreMovesTheCursorOnAndStillQueuesForTheIndex) {
  const std::uint32_t v = validity();
  vault::Data data = qv_test::held_data(state_);
  norvash::Job filler;
  filler.idempotency_key = "tavolind-x";
  filler.account_id = kKey;
  filler.message_id = std::string(64, 'c');
  filler.title = "alt";
  for (int i = 0; i < 1'000; ++i) {
    // A fingerprint of its own keeps each filler a separate job, so the store really holds 1,000
    // of them.
    filler.fingerprint = core::crypto::sha256_hex(std::to_string(i));
    data.norvash_jobs.push_back(filler);
  }
  // held_data gave a copy, so the enlarged data has to be put back before the monitor can see it.
  qv_test::hold_unlocked(state_, std::move(data));
  step_after(0);
  append({"eins"});
  step_after(30'000);
  // With no room for a job nothing is posted, yet the mail counts as taken and still goes to the
  // index. The store keeps its 1,000 jobs, so no old one is dropped to make room.
  EXPECT_TRUE(posts(false).empty());
  EXPECT_EQ(cursor(), (vault::Cursor{v, 1}));
  EXPECT_EQ(queued_, std::vector<std::string>{std::to_string(v) + ":1"});
  EXPECT_EQ(qv_test::held_data(state_).norvash_jobs.size(), 1'000u);
}

// The host's own tick and clock, with the poll interval a hand-edited file may hold (one
// second), so the checks follow each other at the tick's pace.
TEST_F(Road, TheSameRoadThroughTheHeadlessHostsBackgroundTick) {
  const std::uint32_t v = validity();
  set_initial("completed");
  qv_test::TempDir work;
  // The host gets a data directory of its own, apart from the one the fixture's state uses.
  const auto data_dir = work / "data";
  vault::Data data;
  data.account = account_;
  data.accounts[kKey] = account_;
  data.norvash = qv_test::norvash_settings();
  ASSERT_TRUE(vault::save(vault::vault_path(data_dir), data, qv_test::kSampleVaultPassword));
  preferences::Preferences prefs;
  prefs.poll_seconds = 1;
  qv_test::write_file(preferences::file_path(data_dir), preferences::to_json_text(prefs));

  // The host is a process of its own, so the test authority and the way to the fake service have
  // to be given as flags; overrides set in this process do not reach it.
  std::vector<std::string> flags = {"--extra-root", ca_->ca().cert_path().string()};
  for (const std::string& flag : service_->host_flags()) flags.push_back(flag);
  qv_test::HeadlessHost host(data_dir, flags);
  // The vault is locked at first, and the monitor needs the account and service settings inside
  // it, so unlocking comes before any waiting.
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", qv_test::kSampleVaultPassword}}).contains("ok"));

  auto stored = [&] {
    auto opened = vault::open(vault::vault_path(data_dir), qv_test::kSampleVaultPassword);
    EXPECT_TRUE(opened) << opened.error();
    // A vault that cannot be opened reads as empty data, which has no cursor, so the wait goes on
    // until its deadline.
    return opened ? *opened : vault::Data{};
  };
  // Bounded waits for what the host's steps leave in its vault file.
  auto eventually = [&](const std::function<bool(const vault::Data&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so a result that is already there counts at
    // once. Each round opens the vault file again to see what the host last wrote.
    while (!done(stored())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  auto cursor_at = [&](std::uint32_t last) {
    // The returned condition runs after cursor_at has ended, so last is copied into it; v belongs
    // to the test and can be held by reference.
    return [&, last](const vault::Data& d) {
      auto found = d.incoming_cursors.find(kKey);
      return found != d.incoming_cursors.end() && found->second == vault::Cursor{v, last};
    };
  };

  // The tick also reports the mailboxes (a capability question and the registration); those
  // are no analysis exchanges.
  auto registration = [](const qv_test::NorvashRequest& r) {
    return r.path == "/api/mail/capabilities" || r.path == "/api/mail/mailboxes";
  };
  // The first check stores the cursor only.
  ASSERT_TRUE(eventually(cursor_at(0))) << host.log();
  for (const auto& r : service_->requests()) EXPECT_TRUE(registration(r)) << r.path;

  append({"eins", "zwei", "drei"});
  ASSERT_TRUE(eventually(cursor_at(3))) << host.log() << dovecot_->log();
  // Requests are read only after the stored cursor has reached 3, when the exchanges for all three
  // mails should be done.
  const auto analyses = posts(false);
  const auto sortings = posts(true);
  ASSERT_EQ(analyses.size(), 3u);
  ASSERT_EQ(sortings.size(), 3u);
  const std::vector<std::string> subjects = {"eins", "zwei", "drei"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string id = core::crypto::sha256_hex(message(subjects[i]));
    EXPECT_EQ(analyses[i].json()["messageId"], id) << subjects[i];
    EXPECT_EQ(sortings[i].json()["messageId"], mail_kind::message_id(id)) << subjects[i];
  }
  const vault::Data after = stored();
  ASSERT_EQ(after.norvash_jobs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const norvash::Job& job = after.norvash_jobs[i];
    EXPECT_TRUE(job.automatic);
    EXPECT_EQ(job.source_refs, std::vector<std::string>{norvash_service::source_ref(
                                   kKey, "INBOX", std::to_string(v) + ":" + std::to_string(i + 1))});
  }

  // Later ticks send nothing more for these mails: a fourth mail, taken by a later check, adds
  // its own two exchanges only. (The same ticks index the queued mail, on another path.)
  append({"vier"});
  ASSERT_TRUE(eventually(cursor_at(4))) << host.log();
  EXPECT_EQ(posts(false).size(), 4u);
  EXPECT_EQ(posts(true).size(), 4u);
  std::size_t analysis_requests = 0;
  // Adds 1 for each request that is neither an embedding nor part of the registration, so an
  // unexpected repeat on any other path would raise the sum.
  for (const auto& r : service_->requests()) analysis_requests += r.path != "/api/mail/embeddings" && !registration(r);
  // Four mails with one analysis and one sorting each.
  EXPECT_EQ(analysis_requests, 8u);
}

// Four open automatic jobs hold back further analyses; one the service forgot is closed by its
// poll and no longer counts.
TEST_F(Road, FourOpenJobsHoldBackNewOnesUntilAZombieCloses) {
  step_after(0);
  append({"eins", "zwei", "drei", "vier"});
  // Two checks take the four mails, two each. The polling stub never completes them, so all four
  // stay open.
  step_after(30'000);
  step_after(2'000);
  ASSERT_EQ(posts(false).size(), 4u);
  append({"fuenf"});
  // The same two steps that took mails before now send nothing, although a new mail is waiting.
  step_after(30'000);
  step_after(2'000);
  EXPECT_EQ(posts(false).size(), 4u);  // four open jobs: no fifth analysis

  // From now on the monitor polls for real; the service no longer knows the first analysis.
  services_.poll_job = [](const std::string& job_key, const core_state::AppState& state) {
    // Uses the real poll action, which can change the stored job, in place of the counting stub.
    return norvash_service::action(job_key, "poll", Value(json::object()), state);
  };
  // A copy taken before the poll, since the analysis id is needed to aim the 404 at this one job.
  const norvash::Job first = qv_test::held_data(state_).norvash_jobs.at(0);
  service_->push("/api/mail/analyses/" + first.analysis->get()["analysisId"].get<std::string>(), 404,
                 R"({"error":"not_found"})");
  // This step polls the first job, gets the 404 and closes it as failed on this side. Three open
  // jobs remain, so the next step may start the analysis of the fifth mail.
  step_after(2'000);
  EXPECT_EQ(norvash::analysis_status(qv_test::held_data(state_).norvash_jobs.at(0).analysis), "failed");
  EXPECT_TRUE(norvash_service::is_local_failure(qv_test::held_data(state_).norvash_jobs.at(0).analysis));
  step_after(2'000);
  EXPECT_EQ(posts(false).size(), 5u);
}

// The whole road through the host: the tick's monitor starts the analysis, polls it no sooner
// than the service's hint, sends the sorting once it is completed and polls that too; the views
// then show the result.
TEST_F(Road, TheAnalysisRoadEndToEnd) {
  const std::uint32_t v = validity();
  // The hint of two seconds is what the poll times are measured against below, and the category is
  // the one the mail kind must show at the end.
  service_->service({{"retry_after", "2"}, {"category", "process"}});
  qv_test::TempDir work;
  const auto data_dir = work / "data";
  vault::Data data;
  data.account = account_;
  data.accounts[kKey] = account_;
  data.norvash = qv_test::norvash_settings();
  ASSERT_TRUE(vault::save(vault::vault_path(data_dir), data, qv_test::kSampleVaultPassword));
  preferences::Preferences prefs;
  prefs.poll_seconds = 1;
  qv_test::write_file(preferences::file_path(data_dir), preferences::to_json_text(prefs));

  std::vector<std::string> flags = {"--extra-root", ca_->ca().cert_path().string()};
  for (const std::string& flag : service_->host_flags()) flags.push_back(flag);
  qv_test::HeadlessHost host(data_dir, flags);
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", qv_test::kSampleVaultPassword}}).contains("ok"));

  auto stored = [&] {
    auto opened = vault::open(vault::vault_path(data_dir), qv_test::kSampleVaultPassword);
    return opened ? *opened : vault::Data{};
  };
  auto eventually = [&](const std::function<bool(const vault::Data&)>& done) {
    // Allows more time than the other host test, because this road includes polls that must wait
    // for the hint.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done(stored())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  // The mail may be appended only after the first check has stored its cursor, since that check
  // takes no mails and would pass over one already there.
  ASSERT_TRUE(eventually([&](const vault::Data& d) { return d.incoming_cursors.contains(kKey); })) << host.log();
  append({"eins"});
  // The sorting is sent after the analysis has completed, so its completion marks the end of the
  // whole road.
  ASSERT_TRUE(eventually([](const vault::Data& d) {
    return d.norvash_jobs.size() == 1 && d.norvash_jobs[0].mail_kind &&
           norvash::analysis_status(d.norvash_jobs[0].mail_kind->analysis) == "completed";
  })) << host.log();

  const norvash::Job job = stored().norvash_jobs[0];
  const std::string stable = core::crypto::sha256_hex(message("eins"));
  EXPECT_EQ(job.message_id, stable);
  // Every poll of one analysis follows the one before by at least the hint.
  for (const std::optional<Value>* analysis : {&job.analysis, &job.mail_kind->analysis}) {
    // Analysis and sorting have separate ids, so their polls are told apart by path and measured
    // separately.
    const std::string path = "/api/mail/analyses/" + (*analysis)->get()["analysisId"].get<std::string>();
    std::vector<double> polls;
    for (const auto& r : service_->requests())
      if (r.method == "GET" && r.path == path) polls.push_back(r.time);
    ASSERT_EQ(polls.size(), 2u) << path;  // queued -> running -> completed
    // The hundredth of a second allows for rounding in the recorded times.
    EXPECT_GE(polls[1] - polls[0], 2.0 - 0.01) << path;
  }
  ASSERT_EQ(posts(true).size(), 1u);

  const json listed = host.call("nv_summaries", {{"folder", "INBOX"}, {"ids", {std::to_string(v) + ":1"}}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  const json& item = listed["ok"]["messages"][std::to_string(v) + ":1"];
  EXPECT_EQ(item["status"], "completed");
  EXPECT_EQ(item["summary"], "Zusammenfassung: eins");
  // The whole object is compared, so an added or missing field fails the test as well as a wrong
  // value.
  EXPECT_EQ(item["mailKind"], json::parse(R"({"corrected":false,"error":null,"kind":"process","reason":null,"status":"completed"})"));
  const json status = host.call("nv_status", {{"messageId", stable}});
  ASSERT_TRUE(status.contains("ok")) << status;
  // The view names a job by its fingerprint, and the lookup by message id must lead to the same
  // job as the vault file.
  EXPECT_EQ(status["ok"]["job"]["jobKey"], job.fingerprint);
  EXPECT_EQ(status["ok"]["job"]["analysis"]["status"], "completed");
}

}  // namespace
