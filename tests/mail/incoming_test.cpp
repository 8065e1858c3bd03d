// The new-mail monitor without a mail server: the folder check over a scripted session, the
// open-job rules, the analysis input, and the parts of a monitor step that decide whether an
// inbox check happens at all (an unreachable server stands in for the check).
#include "mail/incoming.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/vault_changes.hpp"
#include "state/core_state.hpp"
#include "core/mailbox_key.hpp"
#include "state/preferences.hpp"
#include "support/dovecot.hpp"
#include "support/scripted_imap.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using incoming::CheckResult;
using nlohmann::json;
using qv_test::Exchange;
using qv_test::ScriptedImap;

constexpr const char* kEmail = "ada@example.test";
// This text doubles as the sign that a step really tried an inbox check, because the test account
// points at a port where the connection fails.
constexpr const char* kUnreachable = "Der IMAP-Server ist nicht erreichbar.";
constexpr const char* kExamineFailed = "Posteingang konnte nicht geprüft werden.";
constexpr const char* kNoValidity = "Posteingang hat keine gültige UIDVALIDITY.";
constexpr const char* kNoUidNext = "Posteingang hat keine gültige UIDNEXT.";
constexpr const char* kSearchFailed = "Neue Mails konnten nicht geprüft werden.";
constexpr const char* kMailBusy = "Mailzugriff ist beschäftigt.";
constexpr const char* kAiOff = "KI-Funktionen sind ausgeschaltet.";
constexpr const char* kNoAccount = "Bitte verbinde oder entsperre dein Mailkonto.";
constexpr const char* kPreferencesUnreadable = "Abrufeinstellungen konnten nicht gelesen werden.";

// ---- check_new_uids -------------------------------------------------------------------------

std::string examine_answer(const std::string& validity, const std::string& next) {
  // An empty argument leaves its line out altogether, which is how the cases for a missing
  // UIDVALIDITY or UIDNEXT are made.
  std::string lines = "* 7 EXISTS\r\n";
  if (!validity.empty()) lines += "* OK [UIDVALIDITY " + validity + "] v\r\n";
  if (!next.empty()) lines += "* OK [UIDNEXT " + next + "] n\r\n";
  return lines;
}

// One row holds the scripted answers in the order the commands arrive, and the exact commands
// expected, so a needless search fails a row even when its result is right.
struct CheckCase {
  const char* name;
  std::optional<vault::Cursor> cursor;
  std::vector<Exchange> server;
  core::Result<CheckResult> expected;
  std::vector<std::string> commands;
};

// The position reported is UIDNEXT minus one, so 501 gives 500, while UIDNEXT 0 stays at 0 instead
// of wrapping around. The final flag is true when there was no usable cursor; the check then
// returns no UIDs and only sets a starting point.
TEST(CheckNewUids, Table) {
  const std::string examine = "EXAMINE \"INBOX\"";
  // In the new-mail row the cursor is 5 and the search answers 19 5 8 3 8 12. Dropping 5 and 3,
  // removing the second 8 and sorting leaves 8, 12, 19, of which the first two are returned. The
  // position is still 19, from UIDNEXT 20. In IMAP a range such as 6:* also matches the highest
  // message when its UID is below 6, so an answer of just 5 has to count as nothing new.
  const std::vector<CheckCase> cases = {
      {"no cursor: start from the end",
       std::nullopt,
       {{examine_answer("77", "501"), "OK [READ-ONLY] done"}},
       CheckResult{{}, 77, 500, true},
       {examine}},
      {"another validity counts as no cursor",
       vault::Cursor{76, 10},
       {{examine_answer("77", "501"), "OK [READ-ONLY] done"}},
       CheckResult{{}, 77, 500, true},
       {examine}},
      {"nothing new: no search",
       vault::Cursor{77, 500},
       {{examine_answer("77", "501"), "OK"}},
       CheckResult{{}, 77, 500, false},
       {examine}},
      {"cursor beyond the end (messages gone): no search",
       vault::Cursor{77, 900},
       {{examine_answer("77", "501"), "OK"}},
       CheckResult{{}, 77, 500, false},
       {examine}},
      {"UIDNEXT 0 gives last 0",
       std::nullopt,
       {{examine_answer("77", "0"), "OK"}},
       CheckResult{{}, 77, 0, true},
       {examine}},
      {"new mail: the two oldest above the cursor, ascending, once each",
       vault::Cursor{77, 5},
       {{examine_answer("77", "20"), "OK"}, {"* SEARCH 19 5 8 3 8 12\r\n", "OK"}},
       CheckResult{{8, 12}, 77, 19, false},
       {examine, "UID SEARCH UID 6:* UNDELETED"}},
      {"a search naming only the highest old message finds nothing",
       vault::Cursor{77, 5},
       {{examine_answer("77", "9"), "OK"}, {"* SEARCH 5\r\n", "OK"}},
       CheckResult{{}, 77, 8, false},
       {examine, "UID SEARCH UID 6:* UNDELETED"}},
      {"an empty search answer",
       vault::Cursor{77, 5},
       {{examine_answer("77", "9"), "OK"}, {"* SEARCH\r\n", "OK"}},
       CheckResult{{}, 77, 8, false},
       {examine, "UID SEARCH UID 6:* UNDELETED"}},
      {"examine refused",
       std::nullopt,
       {{"", "NO no such mailbox"}},
       core::fail(kExamineFailed),
       {examine}},
      {"no UIDVALIDITY",
       vault::Cursor{77, 5},
       {{examine_answer("", "9"), "OK"}},
       core::fail(kNoValidity),
       {examine}},
      {"UIDVALIDITY 0 is none",
       std::nullopt,
       {{examine_answer("0", "9"), "OK"}},
       core::fail(kNoValidity),
       {examine}},
      {"no UIDNEXT",
       vault::Cursor{77, 5},
       {{examine_answer("77", ""), "OK"}},
       core::fail(kNoUidNext),
       {examine}},
      {"search refused",
       vault::Cursor{77, 5},
       {{examine_answer("77", "9"), "OK"}, {"", "BAD"}},
       core::fail(kSearchFailed),
       {examine, "UID SEARCH UID 6:* UNDELETED"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImap imap(c.server);
    // The session runs against the script of this row alone, so no state carries over from one row
    // to the next.
    const auto result = incoming::check_new_uids(imap.session(), "INBOX", c.cursor);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(imap.commands(), c.commands);
  }
}

// ---- open jobs, retry times, the analysis input ---------------------------------------------

const std::string kKey = core_state::mailbox_key(kEmail);

// A null analysis leaves the member unset, which differs from an analysis without a usable status.
// The defaults describe an automatic job of the test account, so a row names only what departs
// from that.
norvash::Job job(const std::string& fingerprint, json analysis, bool automatic = true, std::string account = kKey) {
  norvash::Job j;
  j.fingerprint = fingerprint;
  j.automatic = automatic;
  j.account_id = std::move(account);
  if (!analysis.is_null()) j.analysis = Value(std::move(analysis));
  return j;
}

// Absent arguments leave their members unset, so a classification can be waiting (payload only),
// under way or finished (analysis only), or failed (payload and error).
norvash::Classification kind(std::optional<json> payload, std::optional<json> analysis,
                             std::optional<std::string> error = std::nullopt) {
  norvash::Classification k;
  k.idempotency_key = "k";
  if (payload) k.pending_payload = Value(*payload);
  if (analysis) k.analysis = Value(*analysis);
  k.error = std::move(error);
  return k;
}

std::vector<std::string> fingerprints(const std::vector<norvash::Job>& jobs) {
  std::vector<std::string> out;
  for (const norvash::Job& j : jobs) out.push_back(j.fingerprint);
  return out;
}

// A job counts as open when its analysis is queued or running, or, if the last argument is true,
// when its classification is still pending or running. Jobs started by hand, jobs of other
// accounts and jobs with an error in the classification are left out, and a status that is not
// text is skipped without failing.
TEST(OpenJobs, TakesAutomaticUnfinishedJobsOfTheAccount) {
  norvash::Job kind_pending = job("kind-pending", {{"status", "completed"}});
  kind_pending.mail_kind = kind(json{{"a", 1}}, std::nullopt);
  norvash::Job kind_running = job("kind-running", {{"status", "completed"}});
  kind_running.mail_kind = kind(std::nullopt, json{{"status", "running"}});
  norvash::Job kind_failed = job("kind-failed", {{"status", "completed"}});
  kind_failed.mail_kind = kind(json{{"a", 1}}, std::nullopt, "kaputt");
  norvash::Job kind_done = job("kind-done", {{"status", "completed"}});
  kind_done.mail_kind = kind(std::nullopt, json{{"status", "completed"}});

  const std::vector<norvash::Job> jobs = {
      job("queued", {{"status", "queued"}}),
      job("by-hand", {{"status", "queued"}}, false),
      job("other-account", {{"status", "running"}}, true, "mailbox-other"),
      job("no-analysis", nullptr),
      job("failed", {{"status", "failed"}}),
      job("completed", {{"status", "completed"}}),
      kind_pending,
      kind_failed,
      kind_done,
      job("status-not-text", {{"status", 1}}),
      job("running", {{"status", "running"}}),
      kind_running,
      job("fifth", {{"status", "queued"}}),
  };
  // The result keeps the input order and stops at four, so "fifth" is cut off here. With
  // classifications ignored, two places become free and it appears in the next list.
  EXPECT_EQ(fingerprints(incoming::open_jobs(jobs, kKey, true)),
            (std::vector<std::string>{"queued", "kind-pending", "running", "kind-running"}));
  EXPECT_EQ(fingerprints(incoming::open_jobs(jobs, kKey, false)),
            (std::vector<std::string>{"queued", "running", "fifth"}));
  EXPECT_TRUE(incoming::open_jobs(jobs, "mailbox-nobody", true).empty());
}

TEST(RetrySeconds, ClampsTheServiceAnswer) {
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {{{"retryAfter", 300}}, 60}, {{{"retryAfter", 60}}, 60}, {{{"retryAfter", 59}}, 59},
      {{{"retryAfter", 0}}, 2},    {{{"retryAfter", 1}}, 2},   {{{"retryAfter", 2}}, 2},
      {{{"retryAfter", 7.0}}, 7},  {{{"retryAfter", 7.5}}, 2}, {{{"retryAfter", -5}}, 2},
      {{{"retryAfter", "10"}}, 2}, {{{"retryAfter", nullptr}}, 2}, {json::object(), 2},
      {json::array(), 2},          {{{"retryAfter", 1e300}}, 60},
  };
  for (const auto& [answer, seconds] : cases) {
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(incoming::retry_seconds(Value(answer)), seconds);
  }
}

// Recipients are kept when they are objects with a text address, even an empty one. The bare
// string, the object without an address and the numeric address are dropped, so six entries become
// three. The sender is reduced to the address, without the name.
TEST(AnalysisInput, FromTheFullMessageRecord) {
  const json message = {
      {"stableId", std::string(64, 'a')},
      {"subject", "Angebot"},
      {"from", {{"name", "Bob"}, {"address", "bob@example.test"}}},
      {"to", json::array({{{"name", "A"}, {"address", "ada@example.test"}}, "kein Objekt", {{"name", "ohne"}},
                          {{"address", ""}}, {{"address", 5}}, {{"address", "carl@example.test"}}})},
      {"date", "2024-05-01T09:30:00+02:00"},
      {"body", "Hallo Ada"},
  };
  norvash::MailInput expected;
  expected.automatic = true;
  expected.exclude_from_knowledge = true;
  expected.source_folder = "INBOX";
  expected.source_id = "77:501";
  expected.expected_email = kEmail;
  expected.stable_id = std::string(64, 'a');
  expected.subject = "Angebot";
  expected.from = "bob@example.test";
  expected.to = {"ada@example.test", "", "carl@example.test"};
  expected.received_at = "2024-05-01T09:30:00+02:00";
  expected.text = "Hallo Ada";
  EXPECT_EQ(incoming::analysis_input(Value(message), "77:501", kEmail), expected);

  // Missing or mistyped members give empty texts and lists.
  const json sparse = {{"subject", 3}, {"from", "bob"}, {"to", {{"address", "x"}}}};
  // Here "to" is a single object instead of an array, so it gives no recipients although it has an
  // address; "from" as plain text gives no sender either.
  const norvash::MailInput input = incoming::analysis_input(Value(sparse), "1:2", kEmail);
  for (const std::string* text : {&input.stable_id, &input.subject, &input.from, &input.received_at, &input.text})
    EXPECT_EQ(*text, "");
  EXPECT_TRUE(input.to.empty());
}

// ---- the monitor step, up to the inbox check ------------------------------------------------

class MonitorStep : public ::testing::Test {
 protected:
  // Replaces the clock and the service calls with members of the fixture, so a test moves time by
  // assigning clock and reads afterwards what was asked for.
  void SetUp() override {
    services.now_ms = [this] { return clock; };
    // The key is recorded before the answer is looked up, so polls that fail are counted too. A
    // job without a prepared answer is told to wait 30 seconds.
    services.poll_job = [this](const std::string& key, const core_state::AppState&) -> core::Result<Value> {
      polled.push_back(key);
      if (auto answer = poll_answers.find(key); answer != poll_answers.end()) return answer->second;
      return Value(json{{"retryAfter", 30}});
    };
    services.start_analysis = [this](const norvash::MailInput& input,
                                     const core_state::AppState&) -> core::Result<Value> {
      started.push_back(input);
      return Value(json::object());
    };
  }

  mail::AccountConfig account() const {
    mail::AccountConfig a;
    a.name = "Ada";
    a.email = kEmail;
    a.username = kEmail;
    a.password = core::Secret("geheim");
    a.imap_host = "127.0.0.1";
    a.imap_port = port;  // nothing listens there
    a.smtp_host = "127.0.0.1";
    a.smtp_port = 465;
    return a;
  }

  // Puts new data in the vault, with the account both as the current one and under kKey. Monitors
  // belong to the state and not to this data, so tests that need fresh timing clear that map as
  // well.
  void unlock(std::optional<norvash::Config> settings = qv_test::norvash_settings(),
              std::vector<norvash::Job> jobs = {}) {
    vault::Data data;
    data.account = account();
    data.accounts[kKey] = account();
    data.norvash = std::move(settings);
    data.norvash_jobs = std::move(jobs);
    qv_test::hold_unlocked(state, std::move(data));
  }

  // Writes the preferences file in the directory the state was built on. With 0 seconds the inbox
  // is not checked, though open jobs are still polled.
  void poll_every(std::uint64_t seconds) {
    preferences::Preferences prefs;
    prefs.poll_seconds = seconds;
    qv_test::write_file(preferences::file_path(dir.path()), preferences::to_json_text(prefs));
  }

  core::Status step() { return incoming::process_new_mail(scoped(), services); }
  // The copy carries the scope that picks the account but shares the monitors with state, which is
  // why monitor() can see what a step on the copy left behind.
  core_state::AppState scoped() const {
    core_state::AppState s = state;
    s.scope = kKey;
    return s;
  }
  // Returns a copy taken under the lock, or nothing if no step has got far enough to create a
  // monitor for the account. Do not call it while the test itself holds the map.
  std::optional<incoming::Monitor> monitor() {
    auto guard = state.monitors.lock();
    auto found = (*guard)->find(kKey);
    if (found == (*guard)->end()) return std::nullopt;
    return *found->second;
  }

  qv_test::TempDir dir;
  // Declared after dir because it is built from its path; members are also destroyed in reverse
  // order, so the directory outlives the state.
  core_state::AppState state{dir.path()};
  std::uint16_t port = qv_test::free_loopback_port();
  std::int64_t clock = 5'000'000;
  incoming::Services services;
  std::vector<std::string> polled;
  std::map<std::string, core::Result<Value>> poll_answers;
  std::vector<norvash::MailInput> started;
};

TEST_F(MonitorStep, DoesNothingWhileAnotherStepHoldsTheMap) {
  unlock();
  // Starts as a failure, so the check below passes only if the thread really ran and the step
  // returned success.
  core::Status result = core::fail("nicht gelaufen");
  {
    // The step runs on another thread while this one keeps the lock. A step that waited for the
    // map would never finish and join() would hang, so the test also shows that it gives up at
    // once. The block releases the lock before monitor() takes it.
    auto held = state.monitors.lock();
    std::thread other([&] { result = step(); });
    other.join();
  }
  EXPECT_TRUE(result);
  EXPECT_FALSE(monitor());

  // A poisoned map is treated like a busy one: the step succeeds and polls nothing.
  state.monitors.lock()->poison();
  EXPECT_TRUE(step());
  EXPECT_TRUE(polled.empty());
}

TEST_F(MonitorStep, StopsBeforeTheAccountWhenAiIsOffOrTheVaultLocked) {
  // The order of the refusals shows here: with nothing unlocked the AI text comes back, with an
  // empty vault the account text, and with an account present but AI disabled the AI text again.
  // None of them leaves a monitor behind.
  EXPECT_EQ(step(), core::Status(core::fail(kAiOff)));
  qv_test::hold_unlocked(state, {});
  EXPECT_EQ(step(), core::Status(core::fail(kNoAccount)));
  unlock();
  (**state.vault.lock())->data.ai_disabled = true;
  EXPECT_EQ(step(), core::Status(core::fail(kAiOff)));
  EXPECT_FALSE(monitor());
}

TEST_F(MonitorStep, WithoutAutomaticSummariesNothingIsPolledOrChecked) {
  norvash::Config off = qv_test::norvash_settings();
  off.automatic_summaries = false;
  const std::vector<std::optional<norvash::Config>> settings = {std::nullopt, off};
  for (const auto& s : settings) {
    SCOPED_TRACE(s ? "automaticSummaries false" : "no settings");
    // The queued job would be due for polling, so an empty polled list shows that missing or
    // disabled summaries stop the polling as well.
    unlock(s, {job("j1", {{"status", "queued"}})});
    EXPECT_TRUE(step());  // an inbox check would have failed on the unreachable server
    EXPECT_TRUE(polled.empty());
    ASSERT_TRUE(monitor());
    // The next check is set to the current time and not pushed out, so no backoff is left over
    // from a step that checked nothing.
    EXPECT_EQ(monitor()->next_check_ms, clock);
  }
}

TEST_F(MonitorStep, PollsOpenJobsByTheirRetryTimesEvenWithoutInboxChecks) {
  poll_every(0);
  unlock(qv_test::norvash_settings(),
         {job("slow", {{"status", "queued"}}), job("quick", {{"status", "running"}}),
          job("broken", {{"status", "queued"}})});
  // The answers go through the same limits as retry_seconds: 300 becomes 60 seconds and 0 becomes
  // 2. A failed poll is tried again after 60 seconds and does not fail the step.
  poll_answers.emplace("slow", Value(json{{"retryAfter", 300}}));
  poll_answers.emplace("quick", Value(json{{"retryAfter", 0}}));
  poll_answers.emplace("broken", core::fail("Norvash ist nicht erreichbar."));
  const std::int64_t start = clock;

  struct Moment {
    std::int64_t at;
    std::vector<std::string> polled;
  };
  // "quick" is due at 2'000 but next polled at 59'999, when a step happens to run; that moves it
  // to 61'999, so it is missing at 60'000, where the other two come due.
  const std::vector<Moment> moments = {
      {0, {"slow", "quick", "broken"}}, {0, {}},       {1'999, {}},
      {2'000, {"quick"}},               {59'999, {"quick"}}, {60'000, {"slow", "broken"}},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.at);
    clock = start + m.at;
    polled.clear();
    EXPECT_TRUE(step());
    EXPECT_EQ(polled, m.polled);
  }
}

TEST_F(MonitorStep, FourOpenJobsHoldBackTheInboxCheck) {
  poll_every(30);
  std::vector<norvash::Job> jobs = {job("a", {{"status", "queued"}}), job("b", {{"status", "queued"}}),
                                   job("c", {{"status", "running"}})};
  unlock(qv_test::norvash_settings(), jobs);
  EXPECT_EQ(step(), core::Status(core::fail(kUnreachable)));  // three open: the check runs

  jobs.push_back(job("d", {{"status", "running"}}));
  unlock(qv_test::norvash_settings(), jobs);
  {
    // The failed check above would hold back the next one for a minute, and the step would then
    // succeed for the wrong reason. Clearing the map makes the check due again, and the block ends
    // the lock before the step needs it.
    auto guard = state.monitors.lock();
    (*guard)->clear();
  }
  EXPECT_TRUE(step());  // four open: no check
  // Three polls in the first step and four in the second, because clearing the monitors also
  // forgets the retry times of a, b and c.
  EXPECT_EQ(polled.size(), 7u);
}

TEST_F(MonitorStep, UnreadablePreferencesEndTheStep) {
  unlock();
  // An unfinished JSON object: the step reports it instead of going on with a default interval.
  qv_test::write_file(preferences::file_path(dir.path()), "{");
  EXPECT_EQ(step(), core::Status(core::fail(kPreferencesUnreadable)));
}

// After a failure the next check waits for the poll interval or 60 seconds, whichever is longer:
// 30 seconds becomes 60, 900 stays 900. The second failure at 60'000 moves the next attempt to
// 120'000, so 119'999 is still quiet.
TEST_F(MonitorStep, FailedChecksBackOffToTheIntervalAndAtLeastAMinute) {
  struct Case {
    std::uint64_t poll_seconds;
    std::vector<std::pair<std::int64_t, bool>> moments;  // offset, whether a check was attempted
  };
  const std::vector<Case> cases = {
      {30, {{0, true}, {0, false}, {30'000, false}, {59'999, false}, {60'000, true}, {119'999, false}}},
      {900, {{0, true}, {60'000, false}, {899'999, false}, {900'000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll_seconds);
    poll_every(c.poll_seconds);
    unlock();
    (*state.monitors.lock())->clear();
    // The clock keeps running from one case to the next, so offsets are counted from here; the
    // monitors were cleared above so that the previous backoff does not reach into this case.
    const std::int64_t start = clock;
    for (const auto& [offset, attempted] : c.moments) {
      SCOPED_TRACE(offset);
      clock = start + offset;
      EXPECT_EQ(step(), attempted ? core::Status(core::fail(kUnreachable)) : core::ok());
    }
  }
}

TEST_F(MonitorStep, PoisonedMailAccessLockFailsTheCheck) {
  poll_every(30);
  unlock();
  // The expected text is the busy one and not the unreachable one, so the lock decides before the
  // server does.
  state.mail_lock.lock()->poison();
  EXPECT_EQ(step(), core::Status(core::fail(kMailBusy)));
  EXPECT_TRUE(step());  // backed off like any failed check
}

TEST_F(MonitorStep, EveryConnectedAccountGetsItsOwnMonitor) {
  poll_every(0);
  unlock();
  mail::AccountConfig second = account();
  second.email = "bea@example.test";
  (**state.vault.lock())->data.accounts[core_state::mailbox_key(second.email)] = second;
  // Gets the state without a scope and covers the accounts in the vault map itself. The interval
  // of 0 keeps the unreachable server out of this test.
  incoming::run_monitors(state, services);
  auto guard = state.monitors.lock();
  ASSERT_EQ((*guard)->size(), 2u);
  EXPECT_TRUE((*guard)->contains(kKey));
  EXPECT_TRUE((*guard)->contains(core_state::mailbox_key("bea@example.test")));
}

}  // namespace
