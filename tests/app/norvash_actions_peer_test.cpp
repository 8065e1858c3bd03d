// Acting on stored jobs against the fake service: polls, retries, deletions with and without the
// mail-kind sub-job, corrections, the knowledge take-over, analyses the service no longer knows,
// and the payloads every operation refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/core_api.hpp"
#include "app/dispatch_support.hpp"
#include "app/dispatcher.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "net/host_override.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

constexpr const char* kEmail = "alice@example.test";
const std::string kStable = std::string(64, 'a');
const std::string kMailbox = core_state::mailbox_key(kEmail);
// The vault names a mail by its mailbox key, a colon and the stable ID. The tests look this key up
// in `auto_summary_suppressed` and insert it into `knowledge_exclusions`.
const std::string kMailKey = kMailbox + ":" + kStable;
// The sentence for status 404 turns up in two roles: as the error of a refused deletion, and as
// the message stored in an analysis that was closed on this side.
const std::string k404 = std::string(norvash::status_sentence(404));

// Tests start the sample mail with `started`, act on its key through `acted` or `refused`, then
// compare the requests the fake recorded, the unlocked data in memory and the vault file. Helpers
// that return a value use EXPECT, because an ASSERT needs a void function; after a failure the
// test runs on with an empty result.
class Actions : public qv_test::FakeNorvashSuite, public qv_test::SampleVault {
 protected:
  // The capability cache does not belong to `state`, so an answer cached by an earlier test could
  // still be there. Without the clear, a test that counts capability requests, such as the one
  // with an unknown job key, would depend on the order of the tests.
  void SetUp() override {
    service_->reset();
    service_->service();
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
  }
  // Host overrides live outside the fixture object and would still apply in the next test if they
  // were not cleared.
  void TearDown() override { net::testing::clear_host_overrides(); }

  // The sample settings; with `knowledge` the service is asked and grants its permission.
  void unlock_with(bool knowledge = false, bool classify = true, bool ai_off = false) {
    // The account goes in twice, as the current account and in the account map under its mailbox
    // key, so both places name the same mailbox.
    vault::Data data;
    data.account = qv_test::sample_account(kEmail, "Alice");
    data.accounts[kMailbox] = *data.account;
    norvash::Config settings = qv_test::norvash_settings();
    settings.knowledge_storage = knowledge;
    settings.classify_mail = classify;
    data.norvash = settings;
    data.ai_disabled = ai_off;
    unlock(std::move(data));
  }
  // `status` is what a new analysis starts with, `outcome` what polling leads to. With "running"
  // and "failed", the start answers a running analysis and the first poll a failed one.
  void set_initial(const std::string& status, const std::string& outcome = "completed") {
    service_->service({{"initial", status}, {"outcome", outcome}});
  }

  // The parsed result is dereferenced unchecked, so these fields must remain acceptable to
  // `read_mail_input`. Tests that need a damaged mail convert this one back to JSON and change a
  // single field.
  static norvash::MailInput mail(bool excluded = true) {
    json m = {{"stableId", kStable},   {"subject", "Angebot"},  {"from", "bob@example.test"},
                    {"to", {kEmail}},        {"receivedAt", "2024-05-01T10:00:00Z"},
                    {"text", "Guten Tag"},   {"sourceFolder", "INBOX"}, {"sourceId", "7:1"}};
    m["excludeFromKnowledge"] = excluded;
    return *norvash::read_mail_input(Value(m));
  }
  // Starts the sample mail and answers its job key; `excluded` as the page asks for it.
  std::string started(bool excluded = true) {
    auto answer = norvash_service::start(state, mail(excluded));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->get()["jobKey"].get<std::string>() : std::string();
  }

  // Unwraps the answer to plain JSON so that tests can compare it directly; an error passes
  // through with its sentence unchanged.
  core::Result<json> act(const std::string& key, const std::string& operation, const json& payload = json::object()) {
    auto answer = norvash_service::action(key, operation, Value(payload), state);
    if (!answer) return core::fail(answer.error());
    return answer->get();
  }
  // The text after EXPECT_TRUE is evaluated only when the check fails, so `error()` is read only
  // if there is an error. A failure returns null JSON.
  json acted(const std::string& key, const std::string& operation, const json& payload = json::object()) {
    auto answer = act(key, operation, payload);
    EXPECT_TRUE(answer) << operation << ": " << answer.error();
    return answer ? *answer : json();
  }
  // The mirror of `acted`: the operation must fail, and its sentence is the result. An unexpected
  // success returns an empty string, so a comparison with the expected sentence fails as well.
  std::string refused(const std::string& key, const std::string& operation, const json& payload = json::object()) {
    auto answer = act(key, operation, payload);
    EXPECT_FALSE(answer) << operation << " " << payload << ": " << *answer;
    return answer ? std::string() : answer.error();
  }

  // Leaves out the capability question, so counts do not shift with the state of the capability
  // cache. An empty `method` selects every other request, in the order the fake lists them.
  std::vector<qv_test::NorvashRequest> sent(const std::string& method = "") const {
    std::vector<qv_test::NorvashRequest> out;
    for (auto& r : service_->requests())
      if ((method.empty() || r.method == method) && r.path != norvash_service::kCapabilitiesPath) out.push_back(r);
    return out;
  }
  // Expects exactly one stored job. With none it returns an empty `Job` instead of reading past
  // the end of the list.
  Job job() {
    const auto jobs = held().norvash_jobs;
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? Job{} : jobs[0];
  }
  // Replaces the whole job list with this one job, which lets a test set up states that a normal
  // start does not leave behind.
  void store(const Job& changed) {
    vault::Data data = held();
    data.norvash_jobs = {changed};
    qv_test::hold_unlocked(state, std::move(data));
  }
  // Gives an empty string when there is no analysis or it has no ID; `path_of` then ends in a bare
  // slash, so tests use it on jobs that have been answered.
  static std::string analysis_id(const std::optional<Value>& analysis) {
    return analysis ? analysis->get().value("analysisId", "") : "";
  }
  static std::string path_of(const std::optional<Value>& analysis) {
    return "/api/mail/analyses/" + analysis_id(analysis);
  }
  // Raw bytes show any rewrite of the file, even one that would open to equal data. The file must
  // exist, because the read is dereferenced unchecked.
  std::string file_bytes() { return *vault::read_with_backup(vault_file()); }
};

TEST_F(Actions, DeleteGoesToTheSubJobFirstThenTheJob) {
  set_initial("completed");
  unlock_with();
  const std::string key = started();
  const Job before = job();
  // With "completed" as the first status, the start has already sent the sorting as well. Both
  // levels are checked here because the paths below dereference them.
  ASSERT_TRUE(before.mail_kind && before.mail_kind->analysis);
  const auto exclusions = held().knowledge_exclusions;

  EXPECT_EQ(acted(key, "delete"), json({{"deleted", true}}));
  const auto deletes = sent("DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].path, path_of(before.mail_kind->analysis));
  EXPECT_EQ(deletes[1].path, path_of(before.analysis));
  EXPECT_FALSE(deletes[0].header("Idempotency-Key"));

  // Read from the file, not from memory, so this also shows that the deletion was saved. The job's
  // source references are suppressed along with the mail key, while the knowledge exclusions stay
  // as they were.
  const vault::Data after = from_file();
  EXPECT_TRUE(after.norvash_jobs.empty());
  EXPECT_TRUE(after.auto_summary_suppressed.contains(kMailKey));
  for (const std::string& ref : before.source_refs) EXPECT_TRUE(after.auto_summary_suppressed.contains(ref));
  EXPECT_EQ(after.knowledge_exclusions, exclusions);
}

TEST_F(Actions, AnUnconfirmedDeleteKeepsTheJobWithoutItsSubJob) {
  set_initial("completed");
  unlock_with();
  const std::string key = started();
  const Job before = job();
  // Status 200 is not enough for a deletion: an explicit `false` and a missing `deleted` field are
  // refused alike. The pushed body answers the job's own request, which comes after the one for
  // the sub-job.
  for (const char* body : {R"({"deleted":false})", "{}"}) {
    service_->push(path_of(before.analysis), 200, body);
    EXPECT_EQ(refused(key, "delete"), "Norvash hat die Löschung nicht bestätigt.") << body;
    // The sub-job's removal is kept even though the operation as a whole failed. That gives two
    // DELETE requests in the first round and one in the second, three together.
    const Job now = job();
    EXPECT_FALSE(now.mail_kind);
    EXPECT_EQ(now.analysis, before.analysis);
  }
  // The sub-job went with the first attempt; the second sent only the job's own request.
  EXPECT_EQ(sent("DELETE").size(), 3u);
}

TEST_F(Actions, A404DeleteOfAKnownAnalysisIsNoConfirmation) {
  set_initial("completed");
  // Sorting is off, so there is no sub-job and the 404 below meets the job's own DELETE.
  unlock_with(false, false);
  const std::string key = started();
  const Job before = job();
  // The stored analysis is completed and was not closed locally, so a 404 does not count as proof
  // of deletion. For an analysis already closed after a 404 poll, the same answer is accepted.
  service_->push(path_of(before.analysis), 404, R"({"error":"not_found"})");
  EXPECT_EQ(refused(key, "delete"), k404);
  EXPECT_EQ(job(), before);
  EXPECT_FALSE(held().auto_summary_suppressed.contains(kMailKey));
}

TEST_F(Actions, DeleteWorksWithAiOffAndEverythingElseDoesNot) {
  set_initial("completed");
  unlock_with(false, false);
  const std::string key = started();
  // The job has to exist before AI is switched off, so the flag is set afterwards on the held
  // data.
  vault::Data data = held();
  data.ai_disabled = true;
  qv_test::hold_unlocked(state, std::move(data));
  EXPECT_EQ(refused(key, "poll"), "KI-Funktionen sind ausgeschaltet.");
  // An unknown key gets the same sentence as a known one, so the AI switch is checked before the
  // job is looked up.
  EXPECT_EQ(refused("kein-auftrag", "poll"), "KI-Funktionen sind ausgeschaltet.");
  EXPECT_EQ(acted(key, "delete"), json({{"deleted", true}}));
  EXPECT_TRUE(held().norvash_jobs.empty());
}

TEST_F(Actions, AnUnknownJobKeyIsLookedUpAfterTheCapabilityStep) {
  // Knowledge is on, which makes the service be asked for its capabilities. That single request is
  // recorded although no job matches the key.
  unlock_with(true);
  EXPECT_EQ(refused("kein-auftrag", "poll"), norvash_service::kJobNotFound);
  const auto all = service_->requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, norvash_service::kCapabilitiesPath);

  vault::Data data = held();
  // Without settings the refusal names the setup and not the missing job, and this holds for
  // `delete` too.
  data.norvash.reset();
  qv_test::hold_unlocked(state, std::move(data));
  EXPECT_EQ(refused("kein-auftrag", "delete"), "Bitte Norvash zuerst einrichten.");
}

TEST_F(Actions, TwoEqualPollAnswersSaveTheVaultOnce) {
  unlock_with(false, false);
  const std::string key = started();
  Job queued = job();
  // Copies the stored analysis and changes only its status, so the pushed body still carries the
  // right ID and the other fields.
  json running = queued.analysis->get();
  running["status"] = "running";
  const std::string path = path_of(queued.analysis);
  service_->push(path, 200, running.dump());
  service_->push(path, 200, running.dump());

  const auto before = vault::testing::saves();
  EXPECT_EQ(acted(key, "poll")["analysis"]["status"], "running");
  const auto after_first = vault::testing::saves();
  // Queued to running is a change and costs one save. The second answer equals what is stored, so
  // the counter must stand still from here on.
  EXPECT_EQ(after_first, before + 1);
  EXPECT_EQ(acted(key, "poll")["analysis"]["status"], "running");
  EXPECT_EQ(vault::testing::saves(), after_first);
}

TEST_F(Actions, PollFollowsTheAnalysisThenTheSortingAndNamesTheHint) {
  service_->service({{"retry_after", "9"}});
  unlock_with();
  const std::string key = started();
  // The fake moves one step per poll: queued, running, completed. Its hint "9" arrives in the view
  // as the number 9.
  json view = acted(key, "poll");
  EXPECT_EQ(view["analysis"]["status"], "running");
  EXPECT_EQ(view["retryAfter"], 9);
  view = acted(key, "poll");  // completed: the sorting goes out in the same call
  EXPECT_EQ(view["analysis"]["status"], "completed");
  EXPECT_EQ(view["mailKind"]["status"], "queued");
  // Counted after the analysis has completed, so the next poll must add exactly one GET, and that
  // one must go to the sorting's path.
  const std::size_t gets = sent("GET").size();
  view = acted(key, "poll");  // nothing for the analysis, one step of the sorting
  EXPECT_EQ(view["mailKind"]["status"], "running");
  EXPECT_EQ(sent("GET").size(), gets + 1);
  EXPECT_EQ(sent("GET").back().path, path_of(job().mail_kind->analysis));
}

TEST_F(Actions, ARetryNeedsTheArchiveLockWithoutKnowledge) {
  set_initial("running", "failed");
  unlock_with(false, false);
  const std::string key = started();
  EXPECT_EQ(acted(key, "poll")["analysis"]["status"], "failed");
  Job failed = job();
  ASSERT_TRUE(failed.exclude_from_knowledge);  // made without knowledge permission

  // The start set the flag because knowledge is not permitted. Clearing it by hand creates a job
  // without the archive lock, and the unchanged request count shows that the retry is refused
  // before sending.
  failed.exclude_from_knowledge = false;
  store(failed);
  const std::size_t count = sent().size();
  EXPECT_EQ(refused(key, "retry"), norvash_service::kNoArchiveLock);
  EXPECT_EQ(sent().size(), count);

  failed.exclude_from_knowledge = true;
  store(failed);
  EXPECT_EQ(acted(key, "retry")["analysis"]["status"], "queued");
  EXPECT_EQ(sent().back().path, path_of(failed.analysis) + "/retry");
}

TEST_F(Actions, KnowledgeOnAnExcludedMailSendsNothing) {
  set_initial("completed");
  unlock_with(true, false);
  const std::string key = started(false);
  ASSERT_FALSE(job().exclude_from_knowledge);  // knowledge granted, the mail not excluded
  vault::Data data = held();
  // The exclusion is added after the start, so the job's own flag still says not excluded. The
  // refusal therefore has to come from the vault's list.
  data.knowledge_exclusions.insert(kMailKey);
  qv_test::hold_unlocked(state, std::move(data));
  const std::size_t count = sent().size();
  EXPECT_EQ(refused(key, "knowledge", {{"mode", "summary"}}), norvash::kExcludedForGood);
  EXPECT_EQ(sent().size(), count);
}

TEST_F(Actions, KindFeedbackTakesExactlyOneCategory) {
  set_initial("completed");
  unlock_with();
  const std::string key = started();
  // An extra key next to a valid category, a wrong type, an empty object, null and a misspelt key
  // all meet the same sentence.
  for (const json& bad : {json{{"categoryId", "human"}, {"note", "x"}}, json::array(), json::object(), json(),
                          json(5), json{{"category", "human"}}})
    EXPECT_EQ(refused(key, "kind_feedback", bad), norvash_service::kOneKind) << bad;
  // This payload has the right shape but names a category that is not accepted, which gets a
  // sentence of its own. The accepted correction below goes to the sub-job's feedback path, not to
  // the job's.
  EXPECT_EQ(refused(key, "kind_feedback", {{"categoryId", "rechnung"}}), norvash::kForeignCategory);
  const json view = acted(key, "kind_feedback", {{"categoryId", "process"}});
  EXPECT_EQ(view["mailKind"]["kind"], "process");
  EXPECT_EQ(view["mailKind"]["corrected"], true);
  EXPECT_EQ(sent().back().path, path_of(job().mail_kind->analysis) + "/feedback");
}

TEST_F(Actions, ClassifyChecksTheMailAndKeepsOneSubJob) {
  set_initial("completed");
  unlock_with(false, false);
  const std::string key = started();
  ASSERT_FALSE(job().mail_kind);

  // Sorting switched on after the analysis.
  vault::Data data = held();
  data.norvash->classify_mail = true;
  qv_test::hold_unlocked(state, std::move(data));
  // Each variant changes one field of the mail the job was made from. Another stable ID and
  // another expected address are both treated as a different mail, and neither leaves a sub-job
  // behind.
  json other = norvash::mail_input_to_value(mail()).get();
  other["stableId"] = std::string(64, 'b');
  EXPECT_EQ(refused(key, "classify", other), norvash_service::kMailMoved);
  json foreign = norvash::mail_input_to_value(mail()).get();
  foreign["expectedEmail"] = "eve@example.test";
  EXPECT_EQ(refused(key, "classify", foreign), norvash_service::kMailMoved);
  EXPECT_EQ(refused(key, "classify", json::array()), norvash_service::kBadClassifyMail);
  EXPECT_FALSE(job().mail_kind);

  const json view = acted(key, "classify", norvash::mail_input_to_value(mail()).get());
  EXPECT_EQ(view["mailKind"]["status"], "completed");
  // The idempotency key identifies the sub-job. If the second `classify` made a new one, the key
  // would be expected to differ.
  const std::string kind_key = job().mail_kind->idempotency_key;
  acted(key, "classify", norvash::mail_input_to_value(mail()).get());
  EXPECT_EQ(job().mail_kind->idempotency_key, kind_key);
}

TEST_F(Actions, AnAnalysisTheServiceForgotEndsFailedHereAndCanBeDeleted) {
  unlock_with(false, false);
  const std::string key = started();
  const Job queued = job();
  // The job stays in the vault while the fake loses its side, so the next poll asks for an ID the
  // fake does not know. The fake is then set up again in the same order as in `SetUp`.
  service_->reset();  // the service forgets every analysis
  service_->service();
  service_->route();

  const json view = acted(key, "poll");
  EXPECT_EQ(view["retryAfter"], 2);
  EXPECT_EQ(view["analysis"]["status"], "failed");
  // The ID survives the local closing, which is what lets the later DELETE address the analysis.
  // `localFailure` tells this state apart from a failure the service itself reported.
  EXPECT_EQ(view["analysis"]["analysisId"], analysis_id(queued.analysis));
  EXPECT_EQ(view["analysis"]["error"]["message"], k404);
  EXPECT_EQ(view["analysis"]["localFailure"], "poll-404");
  EXPECT_TRUE(norvash_service::is_local_failure(from_file().norvash_jobs.at(0).analysis));

  // The fake answers the DELETE with 404 too; for a closed zombie that is the confirmation.
  EXPECT_EQ(acted(key, "delete"), json({{"deleted", true}}));
  EXPECT_TRUE(held().norvash_jobs.empty());
}

TEST_F(Actions, TheStartsOwnPollClosesAForgottenAnalysisToo) {
  unlock_with(false, false);
  started();
  service_->reset();
  service_->service();
  service_->route();
  // The same mail is started again with the same exclusion. This succeeds as a call and leaves one
  // job, whose analysis is now closed; the 404 does not surface as an error of the start.
  auto again = norvash_service::start(state, mail());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get()["analysis"]["status"], "failed");
  EXPECT_EQ(again->get()["retryAfter"], 2);
  EXPECT_TRUE(norvash_service::is_local_failure(job().analysis));
}

TEST_F(Actions, AForgottenSortingIsClosedAndDeletedWithTheJob) {
  set_initial("completed");
  unlock_with();
  const std::string key = started();
  Job completed = job();
  // The sorting is still queued at the service's last word, and the service no longer knows it.
  json queued = completed.mail_kind->analysis->get();
  queued["status"] = "queued";
  queued["result"] = nullptr;
  completed.mail_kind->analysis = Value(queued);
  store(completed);
  const std::string kind_path = path_of(completed.mail_kind->analysis);
  service_->push(kind_path, 404, R"({"error":"not_found"})");

  const json view = acted(key, "poll");
  EXPECT_EQ(view["mailKind"]["status"], "failed");
  EXPECT_EQ(view["mailKind"]["error"], k404);
  const Job closed = job();
  EXPECT_TRUE(norvash_service::is_local_failure(closed.mail_kind->analysis));
  EXPECT_FALSE(mail_kind::job_open(closed));

  // A pushed answer serves one request, so the DELETE needs its own 404. Because the sorting is
  // already closed locally, this counts as confirmed and the job's DELETE follows, two in all.
  service_->push(kind_path, 404, R"({"error":"not_found"})");
  EXPECT_EQ(acted(key, "delete"), json({{"deleted", true}}));
  EXPECT_EQ(sent("DELETE").size(), 2u);
}

TEST_F(Actions, ARefusedSortingNoLongerBlocksTheDelete) {
  set_initial("completed");
  unlock_with();
  started();
  // As a sorting POST refused with 413 leaves it: sent, unanswered, with the refusal.
  ASSERT_TRUE(job().mail_kind);
  Job refused_kind = job();
  refused_kind.mail_kind->analysis.reset();
  refused_kind.mail_kind->error = std::string(norvash::status_sentence(413));
  store(refused_kind);
  // The baseline makes the check exact: one more DELETE, for the job itself. The refused sorting
  // has no analysis ID that could be deleted.
  const std::size_t deletes = sent("DELETE").size();
  EXPECT_EQ(acted(refused_kind.fingerprint, "delete"), json({{"deleted", true}}));
  ASSERT_EQ(sent("DELETE").size(), deletes + 1);
  EXPECT_EQ(sent("DELETE").back().path, path_of(refused_kind.analysis));

  // A sorting that went out unanswered for any other reason still blocks.
  started();
  // The first job is gone by now, so the new start again leaves exactly one, as `job` expects.
  // Only the stored error differs from the case above.
  Job unanswered = job();
  unanswered.mail_kind->analysis.reset();
  unanswered.mail_kind->error = std::string(norvash::kUnreachable);
  store(unanswered);
  EXPECT_EQ(refused(unanswered.fingerprint, "delete"), norvash_service::kKindUnconfirmed);
}

// Wrong payloads of every operation meet their sentence before anything is sent, and the
// stored job stays byte for byte.
TEST_F(Actions, EveryOperationRefusesWrongPayloads) {
  // A completed job makes `retry` with a valid payload fail on the status. Knowledge is granted
  // and the mail not excluded, so neither can be the reason for the refusals of `knowledge`.
  set_initial("completed");
  unlock_with(true);
  const std::string key = started(false);
  const std::string bytes = file_bytes();
  const std::size_t count = sent().size();
  const std::string bad_action = norvash::kBadAction, extra = norvash::kKeyNotAllowed;
  // An extra key is refused even beside a valid mode, a version must be text and not blank, and
  // operation names are case-sensitive: "Poll" is unknown.
  const struct {
    const char* operation;
    json payload;
    std::string sentence;
  } cases[] = {
      {"retry", json::array(), bad_action},
      {"retry", json(), bad_action},
      {"retry", json{{"x", 1}}, extra},
      {"retry", json::object(), norvash::kRetryNeedsFailure},
      {"delete", json(5), bad_action},
      {"delete", json{{"x", 1}}, extra},
      {"feedback", json::array(), bad_action},
      {"feedback", json{{"x", 1}}, extra},
      {"feedback", json::object(), norvash::kFeedbackNeeds},
      {"feedback", json{{"categoryId", 5}}, norvash::kForeignCategory},
      {"feedback", json{{"replyDraft", 5}}, norvash::kDraftNotText},
      {"knowledge", json("summary"), bad_action},
      {"knowledge", json{{"mode", "summary"}, {"x", 1}}, extra},
      {"knowledge", json{{"mode", "alles"}}, norvash::kKnowledgeNeeds},
      {"knowledge", json{{"mode", "full"}, {"expectedVersion", 5}}, norvash::kBadVersion},
      {"knowledge", json{{"mode", "full"}, {"expectedVersion", " "}}, norvash::kBadVersion},
      {"classify", json(), norvash_service::kBadClassifyMail},
      {"classify", json{{"x", 1}}, norvash_service::kBadClassifyMail},
      {"kind_feedback", json(5), norvash_service::kOneKind},
      {"kind_feedback", json{{"categoryId", nullptr}, {"x", 1}}, norvash_service::kOneKind},
      {"Poll", json::object(), norvash::kUnknownAction},
      {"foo", json::object(), norvash::kUnknownAction},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(key, c.operation, c.payload), c.sentence) << c.operation << " " << c.payload;
  EXPECT_EQ(sent().size(), count);
  EXPECT_EQ(file_bytes(), bytes);
}

TEST_F(Actions, AMalformedAnswerLeavesTheJobByteForByte) {
  unlock_with(false, false);
  const std::string key = started();
  const std::string path = path_of(job().analysis);
  const std::string bytes = file_bytes();
  // All three bodies arrive with status 200. A plausible status without an analysis ID is refused
  // just like an array, and only text that does not parse gets the other sentence.
  const struct {
    std::string body;
    const char* sentence;
  } answers[] = {
      {"nicht json", norvash::kNotJson},
      {R"({"status":"running"})", norvash::kUnexpectedContent},
      {R"([1,2])", norvash::kUnexpectedContent},
  };
  for (const auto& a : answers) {
    service_->push(path, 200, a.body);
    EXPECT_EQ(refused(key, "poll"), a.sentence) << a.body;
  }
  EXPECT_EQ(file_bytes(), bytes);
}

TEST_F(Actions, TheShellWantsThePayloadTheRouterReadsItAsNull) {
  set_initial("running");
  unlock_with(false, false);
  const std::string key = started();
  app::Dispatcher dispatcher(state);
  // The same arguments without a payload take two routes. The dispatcher names the missing field,
  // while the router hands on null, which the action then refuses as a bad payload.
  const app::Reply shell = qv_test::answer_of(dispatcher, "nv_action", json{{"jobKey", key}, {"operation", "poll"}}.dump());
  EXPECT_FALSE(shell.ok);
  EXPECT_NE(shell.json.find("payload"), std::string::npos) << shell.json;

  auto routed = core_api::command(state, "nv_action", Value(json{{"jobKey", key}, {"operation", "poll"}}));
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error(), norvash::kBadAction);

  const app::Reply polled =
      qv_test::answer_of(dispatcher, "nv_action", json{{"jobKey", key}, {"operation", "poll"}, {"payload", json::object()}}.dump());
  ASSERT_TRUE(polled.ok) << polled.json;
  EXPECT_EQ(json::parse(polled.json)["analysis"]["status"], "completed");
}

}  // namespace
