// The status and summaries views, compared as exact JSON; the fake service answers the status
// view's capability question.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch_support.hpp"
#include "app/dispatcher.hpp"
#include "core/crypto.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "net/host_override.hpp"
#include "state/customer_mail_runtime.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

constexpr const char* kEmail = "alice@example.test";
const std::string kStable = std::string(64, 'a');
const std::string kMailbox = core_state::mailbox_key(kEmail);
const std::string kMailKey = kMailbox + ":" + kStable;
const json kEmptyCustomerMail = json::parse(R"({"error":null,"mailboxError":null,"mailboxes":0,"sources":0,"stored":0})");
const json kEmptySummaries = json::parse(R"({"automaticSummaries":false,"configured":false,"messages":{}})");

// An empty `status` leaves the job without an analysis. A completed one gets a summary that
// contains the fingerprint, so a test can tell from the text which job a view picked. All jobs
// belong to the same mail.
Job job_for(const std::string& fingerprint, const std::vector<std::string>& refs, const std::string& status = "") {
  Job job;
  job.fingerprint = fingerprint;
  job.idempotency_key = "tavolind-" + fingerprint;
  job.account_id = kMailbox;
  job.message_id = kStable;
  job.title = "Angebot";
  job.category_ids = {"rechnung", "anfrage"};
  job.source_refs = refs;
  if (!status.empty()) {
    json analysis = {{"analysisId", "ma_" + std::string(32, '1')}, {"status", status}, {"result", nullptr}};
    if (status == "completed") analysis["result"] = {{"summary", "Kurz: " + fingerprint}};
    job.analysis = Value(analysis);
  }
  return job;
}

// Most tests build a vault with `base`, unlock it and compare a view with literal JSON. The
// capability cache is cleared before each test, so the status view's question does not depend on
// earlier tests.
class Views : public qv_test::FakeNorvashSuite, public qv_test::SampleVault {
 protected:
  void SetUp() override {
    service_->reset();
    service_->service();
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
  }
  void TearDown() override { net::testing::clear_host_overrides(); }

  // `use_knowledge` is on whenever there are settings, so a view that shows it as off has
  // overridden the setting.
  vault::Data base(bool with_settings = true, bool knowledge = true) {
    vault::Data data;
    data.account = qv_test::sample_account(kEmail, "Alice");
    data.accounts[kMailbox] = *data.account;
    if (with_settings) {
      norvash::Config settings = qv_test::norvash_settings();
      settings.knowledge_storage = knowledge;
      settings.use_knowledge = true;
      data.norvash = settings;
    }
    return data;
  }
  // Every status view read through this helper is also searched for the key, once as a field name
  // and once as text anywhere in the dump.
  json status(const std::optional<std::string>& id = std::nullopt) {
    auto answer = norvash_service::status(state, id);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return json();
    // The key never shows, in any form of the view.
    EXPECT_FALSE(answer->get().contains("apiKey"));
    EXPECT_EQ(answer->get().dump().find(qv_test::norvash_key()), std::string::npos);
    return answer->get();
  }
  core::Result<json> summaries(const std::string& folder, const std::vector<std::string>& ids) {
    auto answer = norvash_service::summaries(folder, ids, state);
    if (!answer) return core::fail(answer.error());
    return answer->get();
  }
  // Builds references with the production function, so the jobs in these tests carry the same form
  // that `summaries` looks up.
  std::string ref(const std::string& folder, const std::string& id) {
    return norvash_service::source_ref(kMailbox, folder, id);
  }
};

TEST_F(Views, StatusWhileLockedIsTheLockedForm) {
  // The locked form has just two fields, and asking for a certain mail does not add more.
  const json locked = json::parse(R"({"configured":false,"job":null})");
  EXPECT_EQ(status(), locked);
  EXPECT_EQ(status(kStable), locked);
}

TEST_F(Views, StatusWithoutSettings) {
  vault::Data data = base(false);
  // One job is stored, but no mail is asked for: `job` is null while `jobCount` is 1.
  data.norvash_jobs = {job_for("f1", {})};
  unlock(std::move(data));
  EXPECT_EQ(status(), json::parse(R"({"automaticSuppressed":false,"configured":false,
      "customerMail":{"error":null,"mailboxError":null,"mailboxes":0,"sources":0,"stored":0},
      "excludeFromKnowledge":true,"job":null,"jobCount":1,"knowledgeExportAllowed":false,
      "knowledgeStorageSupported":true,"useKnowledge":false})"));
}

TEST_F(Views, StatusWithSettingsAndKnowledgeGranted) {
  unlock(base());
  // Starts from the settings' own public view and adds the fields of the status on top, so the
  // test covers the sum of both.
  json expected = base().norvash->public_view().get();
  expected["job"] = nullptr;
  expected["excludeFromKnowledge"] = false;
  expected["automaticSuppressed"] = false;
  expected["knowledgeExportAllowed"] = true;
  expected["knowledgeStorageSupported"] = true;
  expected["customerMail"] = kEmptyCustomerMail;
  expected["jobCount"] = 0;
  EXPECT_EQ(expected["useKnowledge"], true);
  EXPECT_EQ(status(), expected);

  // Without the permission the settings' useKnowledge is overridden.
  vault::Data data = base(true, false);
  unlock(std::move(data));
  const json refused = status();
  EXPECT_EQ(refused["useKnowledge"], false);
  EXPECT_EQ(refused["knowledgeExportAllowed"], false);
  EXPECT_EQ(refused["excludeFromKnowledge"], true);
}

TEST_F(Views, StatusOfOneMail) {
  vault::Data data = base();
  // Both jobs belong to the same mail, so their order in the list decides which one is shown. The
  // count covers both.
  data.norvash_jobs = {job_for("alt", {}, "running"), job_for("neu", {}, "completed")};
  data.knowledge_exclusions = {kMailKey};
  data.auto_summary_suppressed = {kMailKey};
  unlock(std::move(data));
  const json view = status(kStable);
  EXPECT_EQ(view["job"]["jobKey"], "neu");  // the one added last
  EXPECT_EQ(view["job"]["retryAfter"], 2);
  EXPECT_EQ(view["excludeFromKnowledge"], true);
  EXPECT_EQ(view["automaticSuppressed"], true);
  EXPECT_EQ(view["jobCount"], 2);

  // The same mail seen from another account's state.
  vault::Data other = held();
  const mail::AccountConfig bob = qv_test::sample_account("bob@example.test", "Bob");
  other.accounts[core_state::mailbox_key(bob.email)] = bob;
  qv_test::hold_unlocked(state, std::move(other));
  // Exclusions, suppressions and jobs are tied to the mailbox. With another mailbox as the scope,
  // the same stable ID therefore finds none of the three.
  state.scope = core_state::mailbox_key(bob.email);
  const json elsewhere = status(kStable);
  EXPECT_EQ(elsewhere["excludeFromKnowledge"], false);
  EXPECT_EQ(elsewhere["automaticSuppressed"], false);
  EXPECT_EQ(elsewhere["job"], nullptr);
}

TEST_F(Views, CustomerMailIsRunningWhileItsLockIsHeld) {
  unlock(base());
  {
    // The status must only try the lock. If it waited, this thread would block on itself and the
    // test would hang.
    auto held = state.customer_mail.lock();  // held by this very thread
    ASSERT_TRUE(held);
    EXPECT_EQ(status()["customerMail"], json({{"running", true}}));
  }
  // `taken` makes sure the other thread holds the lock before the status is read, and `done` keeps
  // it held until afterwards. `done` has to be set before the join, or both threads would wait for
  // each other.
  std::promise<void> taken, done;
  std::thread holder([&] {
    auto held = state.customer_mail.lock();
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  EXPECT_EQ(status()["customerMail"], json({{"running", true}}));
  done.set_value();
  holder.join();

  {
    auto held = state.customer_mail.lock();
    auto runtime = std::make_shared<customer_mail::Runtime>();
    // The entries are added out of order on purpose of comparison: "a" has no error, while "b" and
    // "c" both have one.
    runtime->accounts["b"] = {std::string("Fehler B"), 3, 5, std::nullopt};
    runtime->accounts["a"] = {std::nullopt, 7, 1, std::nullopt};
    runtime->accounts["c"] = {std::string("Fehler C"), 2, 2, std::nullopt};
    runtime->registered_mailboxes = 2;
    runtime->mailbox_error = "Registrierung fehlgeschlagen.";
    **held = runtime;
  }
  // The error shown is that of "b", which sorts before "c". `stored` is the sum 5 + 1 + 2 = 8,
  // whereas `sources` is 7, the largest of 3, 7 and 2, and not their sum of 12.
  EXPECT_EQ(status()["customerMail"], json::parse(R"({"error":"Fehler B","mailboxError":"Registrierung fehlgeschlagen.",
      "mailboxes":2,"sources":7,"stored":8})"));
}

TEST_F(Views, SummariesLimits) {
  unlock(base());
  std::vector<std::string> ids;
  // A hundred different IDs are the most one call takes; the one added below makes 101 and is
  // refused.
  for (int i = 0; i < 100; ++i) ids.push_back("1:" + std::to_string(i));
  auto hundred = summaries("INBOX", ids);
  ASSERT_TRUE(hundred) << hundred.error();
  EXPECT_EQ((*hundred)["messages"].size(), 100u);

  const std::string too_many = norvash_service::kTooManySummaries;
  ids.push_back("1:100");
  EXPECT_EQ(summaries("INBOX", ids).error(), too_many);
  // The length limits are tested on both sides: 2,000 characters pass for the folder and 2,001 do
  // not, 100 pass for an ID and 101 do not. All of them share one sentence.
  EXPECT_EQ(summaries(std::string(2'001, 'x'), {"1:1"}).error(), too_many);
  EXPECT_TRUE(summaries(std::string(2'000, 'x'), {std::string(100, '1')}));
  EXPECT_EQ(summaries("INBOX", {std::string(101, '1')}).error(), too_many);
}

TEST_F(Views, SummariesFindJobsThroughTheirSourceReferences) {
  vault::Data data = base();
  // Two jobs name the source 7:1, and the later one is expected to win. The third has no analysis,
  // so its status and summary come out as null.
  data.norvash_jobs = {job_for("alt", {ref("INBOX", "7:1")}, "running"),
                       job_for("neu", {ref("INBOX", "7:1"), ref("Archiv", "3:9")}, "completed"),
                       job_for("leer", {ref("INBOX", "7:2")})};
  // A sub-job that has not been sent yet is shown as queued, with no kind, reason or error.
  data.norvash_jobs[1].mail_kind = norvash::Classification{};
  data.auto_summary_suppressed = {ref("INBOX", "7:3")};
  unlock(std::move(data));

  // 7:1 is asked for twice but gives one entry. 7:3 has no job and is merely suppressed; 7:4 is
  // unknown and still gets an entry.
  auto inbox = summaries("INBOX", {"7:1", "7:2", "7:3", "7:4", "7:1"});
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_EQ(*inbox, json::parse(R"({"automaticSummaries":true,"configured":true,"messages":{
      "7:1":{"jobKey":"neu","mailKind":{"corrected":false,"error":null,"kind":null,"reason":null,"status":"queued"},
             "stableId":")" + kStable + R"(","status":"completed","summary":"Kurz: neu","suppressed":false},
      "7:2":{"jobKey":"leer","mailKind":null,"stableId":")" + kStable + R"(","status":null,"summary":null,"suppressed":false},
      "7:3":{"mailKind":null,"suppressed":true},
      "7:4":{"mailKind":null,"suppressed":false}}})"));
  // The same job from the other folder it was started from.
  EXPECT_EQ((*summaries("Archiv", {"3:9"}))["messages"]["3:9"]["jobKey"], "neu");
}

TEST_F(Views, ADeletedJobLeavesItsMessageSuppressed) {
  service_->service({{"initial", "completed"}});
  // Knowledge and sorting are off, so the job has no sub-job and the deletion concerns the
  // analysis alone.
  vault::Data data = base(true, false);
  data.norvash->classify_mail = false;
  unlock(std::move(data));
  const json m = {{"stableId", kStable}, {"subject", "Angebot"}, {"from", "bob@example.test"}, {"to", {kEmail}},
                  {"receivedAt", "2024-05-01T10:00:00Z"}, {"text", "Guten Tag"}, {"sourceFolder", "INBOX"},
                  {"sourceId", "7:1"}};
  auto started = norvash_service::start(state, *norvash::read_mail_input(Value(m)));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(norvash_service::action(started->get()["jobKey"], "delete", Value(json::object()), state));
  // The job is gone, so the suppression can only be found through the source reference made from
  // the folder and the source ID.
  EXPECT_EQ((*summaries("INBOX", {"7:1"}))["messages"]["7:1"], json::parse(R"({"mailKind":null,"suppressed":true})"));
}

TEST_F(Views, SummariesWithAiOffOrLockedAreTheEmptyForm) {
  EXPECT_EQ(*summaries("INBOX", {"7:1"}), kEmptySummaries);
  vault::Data data = base();
  data.ai_disabled = true;
  // The job would match 7:1, so the empty form comes from the AI switch and not from a lack of
  // jobs.
  data.norvash_jobs = {job_for("neu", {ref("INBOX", "7:1")}, "completed")};
  unlock(std::move(data));
  EXPECT_EQ(*summaries("INBOX", {"7:1"}), kEmptySummaries);
}

TEST_F(Views, TheCommandsNarrowFirst) {
  app::Dispatcher dispatcher(state);
  auto call = [&](const char* name, const json& args) { return qv_test::answer_of(dispatcher, name, args.dump()); };
  const json ids = {{"folder", "INBOX"}, {"ids", {"7:1"}}};
  // While locked, naming an account is refused because there is none to narrow to. The same call
  // without `accountId` gets as far as the view and answers its empty form.
  json scoped = ids;
  scoped["accountId"] = kMailbox;
  EXPECT_EQ(call("nv_summaries", scoped).json, "Bitte verbinde oder entsperre dein Mailkonto.");
  EXPECT_EQ(json::parse(call("nv_summaries", ids).json), kEmptySummaries);
  EXPECT_EQ(json::parse(call("nv_status", {{"messageId", kStable}}).json),
            json::parse(R"({"configured":false,"job":null})"));

  vault::Data data = base();
  data.norvash_jobs = {job_for("neu", {ref("INBOX", "7:1")}, "completed")};
  unlock(std::move(data));
  // The arguments refused above now succeed, since the unlocked vault holds that mailbox. The
  // status command likewise accepts an account next to the message ID.
  const app::Reply listed = call("nv_summaries", scoped);
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(json::parse(listed.json)["messages"]["7:1"]["summary"], "Kurz: neu");
  const app::Reply shown = call("nv_status", {{"messageId", kStable}, {"accountId", kMailbox}});
  ASSERT_TRUE(shown.ok) << shown.json;
  EXPECT_EQ(json::parse(shown.json)["job"]["jobKey"], "neu");
}

}  // namespace
