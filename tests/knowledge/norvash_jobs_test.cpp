// Jobs in memory: the page's view, the mail-kind sub-job and its view, folding the duplicates a
// profile merge leaves, the source reference, and the start's fixed sentences.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "mail/incoming.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

// The fingerprint also goes into the title and the idempotency key, so after folding these fields
// show which job they came from.
Job job(const std::string& fingerprint, std::vector<std::string> refs = {}) {
  Job j;
  j.fingerprint = fingerprint;
  j.idempotency_key = "tavolind-" + fingerprint;
  j.account_id = "mailbox-a";
  j.message_id = std::string(64, 'c');
  j.title = fingerprint;
  j.category_ids = {"rechnung"};
  j.source_refs = std::move(refs);
  return j;
}

// The key is repeated in the payload, so sub-jobs from different jobs stay distinguishable.
// `submitted` decides whether folding may replace the sub-job.
norvash::Classification kind(const std::string& key, bool submitted = false) {
  norvash::Classification k;
  k.idempotency_key = key;
  k.submitted = submitted;
  k.pending_payload = Value(json{{"k", key}});
  return k;
}

TEST(FoldDuplicates, LaterJobsOfAFingerprintGoIntoTheFirst) {
  Job first = job("f", {"r1", "r2"});
  first.mail_kind = kind("first-kind");
  Job other = job("g", {"r9"});
  Job second = job("f", {"r2", "r3"});
  second.automatic = true;
  second.exclude_from_knowledge = true;
  second.analysis = Value(json{{"analysisId", "ma_2"}, {"status", "running"}});
  second.mail_kind = kind("second-kind");
  // Set apart from the first job's key, which would otherwise be the same text because both derive
  // from "f". Without this the check of the folded key could not tell whose key survived.
  second.idempotency_key = "tavolind-second";
  Job third = job("f", {"r4"});
  third.analysis = Value(json{{"analysisId", "ma_3"}, {"status", "completed"}});
  third.mail_kind = kind("third-kind");

  // The order counts: the first job with a fingerprint is the one kept, and the later ones are
  // read in list order. The job "g" stands between them to show that duplicates need not be
  // neighbours.
  std::vector<Job> jobs = {first, other, second, third};
  norvash_service::fold_duplicates(jobs);
  ASSERT_EQ(jobs.size(), 2u);
  const Job& folded = jobs[0];
  // References are joined in order of appearance, and r2, which two jobs hold, stays once.
  EXPECT_EQ(folded.source_refs, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  // Both flags are set in the second job alone. One duplicate is enough to turn them on, so an
  // exclusion from knowledge is not lost in a merge.
  EXPECT_TRUE(folded.automatic);
  EXPECT_TRUE(folded.exclude_from_knowledge);
  EXPECT_EQ(folded.analysis->get()["analysisId"], "ma_2");  // the first duplicate that has one
  ASSERT_TRUE(folded.mail_kind);
  // The first job had its own sub-job, but it was not submitted, so the one that belongs to the
  // adopted answer takes its place.
  EXPECT_EQ(folded.mail_kind->idempotency_key, "second-kind");  // came with that answer
  EXPECT_EQ(folded.idempotency_key, "tavolind-f");
  EXPECT_EQ(folded.title, "f");
  EXPECT_EQ(jobs[1], other);

  // A submitted sub-job of the first stays even when the answer comes from a duplicate.
  Job sent = job("f");
  sent.mail_kind = kind("sent-kind", true);
  jobs = {sent, second};
  norvash_service::fold_duplicates(jobs);
  ASSERT_EQ(jobs.size(), 1u);
  // Here answer and sub-job come from different jobs: the answer is adopted from the duplicate,
  // while the submitted sub-job stays where it was.
  EXPECT_EQ(jobs[0].mail_kind->idempotency_key, "sent-kind");
  EXPECT_EQ(jobs[0].analysis->get()["analysisId"], "ma_2");

  // The first's answer stays; a missing sub-job comes from a duplicate.
  Job answered = job("f");
  answered.analysis = Value(json{{"analysisId", "ma_1"}, {"status", "queued"}});
  jobs = {answered, second};
  norvash_service::fold_duplicates(jobs);
  EXPECT_EQ(jobs[0].analysis->get()["analysisId"], "ma_1");
  // The gap is filled although the duplicate's answer is not taken, so the two parts are decided
  // separately.
  EXPECT_EQ(jobs[0].mail_kind->idempotency_key, "second-kind");

  // A list without duplicates is left as it is.
  jobs = {first, other};
  norvash_service::fold_duplicates(jobs);
  EXPECT_EQ(jobs, (std::vector<Job>{first, other}));
}

TEST(JobView, SixMembersAndTheKindView) {
  Job j = job("f");
  // The 7 is passed in by the caller and appears as retryAfter; the job itself holds no waiting
  // time.
  json view = norvash_service::job_view(j, 7).get();
  EXPECT_EQ(view, (json{{"jobKey", "f"},
                        {"analysis", nullptr},
                        {"retryAfter", 7},
                        {"categoryIds", {"rechnung"}},
                        {"excludeFromKnowledge", false},
                        {"mailKind", nullptr}}));

  // `later` is a member the view does not know. The analysis is handed on whole, so it must come
  // out again.
  j.analysis = Value(json{{"status", "completed"}, {"later", {1}}});
  j.mail_kind = kind("k");
  view = norvash_service::job_view(j, 2).get();
  EXPECT_EQ(view["analysis"], j.analysis->get());
  // A sub-job without an answer shows as queued with its other members empty. Its key and its
  // pending payload do not appear in the view.
  EXPECT_EQ(view["mailKind"],
            (json{{"status", "queued"}, {"kind", nullptr}, {"reason", nullptr}, {"error", nullptr}, {"corrected", false}}));
}

// A kind is shown for a completed analysis alone, and only if it is human or process. A correction
// replaces the service's category even when it names something else, which leaves the kind null
// with `corrected` true. A local error overrides the status with failed and hides the kind, but
// keeps the reason.
TEST(KindView, StatusKindReasonErrorCorrection) {
  struct Case {
    const char* what;
    json analysis;  // null: none
    const char* error;
    json expected;
  };
  // The reason is an object here and not a text, which shows that it is passed on as it came.
  const json result = {{"categoryId", "human"}, {"categoryReason", {{"why", 1}}}};
  const std::vector<Case> cases = {
      {"no analysis", nullptr, nullptr,
       {{"status", "queued"}, {"kind", nullptr}, {"reason", nullptr}, {"error", nullptr}, {"corrected", false}}},
      {"completed", {{"status", "completed"}, {"result", result}}, nullptr,
       {{"status", "completed"}, {"kind", "human"}, {"reason", {{"why", 1}}}, {"error", nullptr}, {"corrected", false}}},
      {"running names a category", {{"status", "running"}, {"result", result}}, nullptr,
       {{"status", "running"}, {"kind", nullptr}, {"reason", {{"why", 1}}}, {"error", nullptr}, {"corrected", false}}},
      {"corrected to process",
       {{"status", "completed"}, {"result", result}, {"feedback", {{"categoryId", "process"}}}}, nullptr,
       {{"status", "completed"}, {"kind", "process"}, {"reason", {{"why", 1}}}, {"error", nullptr}, {"corrected", true}}},
      {"corrected to something else",
       {{"status", "completed"}, {"result", result}, {"feedback", {{"categoryId", "rechnung"}}}}, nullptr,
       {{"status", "completed"}, {"kind", nullptr}, {"reason", {{"why", 1}}}, {"error", nullptr}, {"corrected", true}}},
      {"service error", {{"status", "failed"}, {"error", {{"message", "Zu lang"}}}}, nullptr,
       {{"status", "failed"}, {"kind", nullptr}, {"reason", nullptr}, {"error", "Zu lang"}, {"corrected", false}}},
      {"local error over a completed answer", {{"status", "completed"}, {"result", result}}, "Weg.",
       {{"status", "failed"}, {"kind", nullptr}, {"reason", {{"why", 1}}}, {"error", "Weg."}, {"corrected", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job j = job("f");
    j.mail_kind = kind("k");
    // Null in the table means that no analysis is set at all, as opposed to one holding JSON null.
    if (!c.analysis.is_null()) j.mail_kind->analysis = Value(c.analysis);
    if (c.error) j.mail_kind->error = c.error;
    EXPECT_EQ(mail_kind::job_state(j).get(), c.expected);
  }
  // Without a sub-job the result is still a success, and its value is JSON null.
  EXPECT_TRUE(mail_kind::job_state(job("f"))->is_null());
}

TEST(MailKindRequest, TheSortingBody) {
  // Contains members the sorting request must drop or replace, with both knowledge flags set
  // opposite to what is expected afterwards.
  const json request = {{"accountId", "mailbox-a"},
                        {"messageId", std::string(64, 'c')},
                        {"categories", {{{"id", "rechnung"}, {"name", "R"}, {"description", ""}}}},
                        {"excludeFromKnowledge", false},
                        {"useKnowledge", true},
                        {"fallbackCategoryId", "rechnung"},
                        {"thread", {{{"from", "x"}, {"text", "y"}}}},
                        {"text", "Guten Tag"}};
  auto made = mail_kind::request_body("", Value(request));
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->submitted);
  EXPECT_FALSE(made->analysis || made->error);
  // 14 bytes of prefix and 36 of UUID text make 50.
  ASSERT_EQ(made->idempotency_key.size(), 50u);
  EXPECT_TRUE(made->idempotency_key.starts_with("tavolind-kind-"));
  const json& body = made->pending_payload->get();
  // The hash gives the sub-job a message id of its own, so its analysis does not collide with the
  // mail's. The result is again 64 hex digits, and the same mail leads to the same id each time.
  EXPECT_EQ(body["messageId"], core::crypto::sha256_hex("tavolind-mail-kind-v1:" + std::string(64, 'c')));
  EXPECT_EQ(body["messageId"], mail_kind::message_id(std::string(64, 'c')));
  EXPECT_EQ(body["excludeFromKnowledge"], true);
  EXPECT_EQ(body["useKnowledge"], false);
  EXPECT_FALSE(body.contains("fallbackCategoryId") || body.contains("thread") || body.contains("model"));
  EXPECT_EQ(body["text"], "Guten Tag");
  // The mail's own category is replaced, not extended, and human comes before process.
  ASSERT_EQ(body["categories"].size(), 2u);
  EXPECT_EQ(body["categories"][0]["id"], "human");
  EXPECT_EQ(body["categories"][0]["name"], "Menschen-Mails");
  EXPECT_EQ(body["categories"][1]["id"], "process");
  EXPECT_EQ(body["categories"][1]["name"], "Prozess-Mails");

  auto modelled = mail_kind::request_body("norvash-mail-1", Value(request));
  ASSERT_TRUE(modelled);
  EXPECT_EQ(modelled->pending_payload->get()["model"], "norvash-mail-1");
  EXPECT_NE(modelled->idempotency_key, made->idempotency_key);

  json without_id = request;
  without_id.erase("messageId");
  auto refused = mail_kind::request_body("", Value(without_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mail_kind::kNoMessageId);

  // The classification job: the sub-job seen as a job of its own.
  Job j = job("f");
  EXPECT_EQ(mail_kind::classify_request(j).error(), mail_kind::kNoSubJob);
  j.mail_kind = *made;
  auto classified = mail_kind::classify_request(j);
  ASSERT_TRUE(classified);
  EXPECT_FALSE(classified->mail_kind);
  // Message id and categories come from the pending payload and not from the outer job. These are
  // the values check_analysis compares an answer with, so the sub-job's answer is measured against
  // what was asked for it.
  EXPECT_EQ(classified->message_id, body["messageId"]);
  EXPECT_EQ(classified->category_ids, (std::vector<std::string>{"human", "process"}));
  EXPECT_EQ(classified->idempotency_key, made->idempotency_key);
  EXPECT_TRUE(classified->exclude_from_knowledge);
}

TEST(RandomSource, ABrokenSourceMakesNoJobAndNoSubJob) {
  norvash::Config settings;
  settings.api_key = core::Secret("k");
  const Value request(json{{"messageId", "m"}, {"accountId", "a"}});
  core::crypto::testing::set_uuid_failure(0);
  auto made = norvash_service::new_job(settings, request, "t");
  auto kind = mail_kind::request_body("", request);
  // Must come before the first ASSERT. A failing ASSERT leaves the test at once, and the broken
  // source would then stay on for the tests that follow.
  core::crypto::testing::set_uuid_failure(std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Eine zufällige Kennung konnte nicht erzeugt werden.");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), made.error());
  // Shows that the same settings and request make a job once the source works, so the refusal
  // above came from the random source alone.
  EXPECT_TRUE(norvash_service::new_job(settings, request, "t"));
}

TEST(SourceRef, TheHashedArrayText) {
  // The three parts are hashed as a compact JSON array. The quoting keeps their borders clear, so
  // a folder name containing commas or quotes cannot imitate another combination.
  EXPECT_EQ(norvash_service::source_ref("mailbox-a", "INBOX", "7:1"),
            core::crypto::sha256_hex(R"(["mailbox-a","INBOX","7:1"])"));
  EXPECT_EQ(norvash_service::source_ref("mailbox-a", "Ab\"ge\\legt", "7:1"),
            core::crypto::sha256_hex(R"(["mailbox-a","Ab\"ge\\legt","7:1"])"));
  // The umlaut stays as raw UTF-8 and the line break becomes a backslash and an n. Escaping the
  // umlaut would change the hash and thus the reference.
  EXPECT_EQ(norvash_service::source_ref("mailbox-a", "Entwürfe\n", "7:1"),
            core::crypto::sha256_hex("[\"mailbox-a\",\"Entwürfe\\n\",\"7:1\"]"));
  EXPECT_EQ(norvash_service::source_ref("mailbox-a", std::string("a\x01", 2), "7:1"),
            core::crypto::sha256_hex(R"(["mailbox-a","a\u0001","7:1"])"));
}

TEST(StartSentences, TheMonitorsListsAreSentencesOfTheStart) {
  const auto& sentences = norvash_service::start_sentences();
  const auto known = [&](std::string_view s) {
    return std::find(sentences.begin(), sentences.end(), s) != sentences.end();
  };
  // The sentences are matched as text, so a wording changed on one side alone would no longer be
  // recognised. This loop makes such a change fail here.
  for (std::string_view s : incoming::kStartFailsForGood) EXPECT_TRUE(known(s)) << s;
  EXPECT_TRUE(known(incoming::kStartRefusedByTheStore));
  // Compared as string_view so that the characters count and not the addresses of two constants.
  EXPECT_EQ(std::string_view(incoming::kStartRefusedByTheStore), std::string_view(norvash::kJobLimit));
}

}  // namespace
