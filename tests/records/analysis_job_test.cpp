// The analysis job record in the vault's text and in the profile's values.
#include "records/analysis_job.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using core::json::Value;
using nlohmann::json;

// The sample with every job member set, mailKind and analysis included, so tests reach the other
// states by resetting single members. Its sub-job carries a running analysis and an error at the
// same time; tests that need an open sub-job must drop the error first.
norvash::Job full_job() {
  norvash::Job job;
  norvash::Classification kind;
  kind.submitted = true;
  kind.idempotency_key = "tavolind-kind-00000000-0000-4000-8000-000000000000";
  kind.analysis = Value(json{{"status", "running"}, {"n", 1.5}});
  kind.error = "Kaputt.";
  job.mail_kind = kind;
  job.automatic = true;
  job.source_refs = {std::string(64, 'a'), std::string(64, 'b')};
  job.fingerprint = std::string(64, 'f');
  job.idempotency_key = "tavolind-00000000-0000-4000-8000-000000000000";
  job.account_id = "mailbox-x";
  job.message_id = std::string(64, 'c');
  // The umlauts and quotes send the title through the writer's escaping and the reader's
  // unescaping on every round trip.
  job.title = "Grüße \"dir\"";
  job.category_ids = {"rechnung", "anfrage"};
  job.analysis = Value(json{{"analysisId", "ma_1"}, {"status", "completed"}, {"result", {{"summary", "S"}}}});
  job.exclude_from_knowledge = true;
  return job;
}

std::string text_of(const std::vector<norvash::Job>& jobs) {
  core::json::Writer out;
  norvash::write_jobs(out, jobs);
  return out.take_string();
}

// Broken JSON and a refused record both come back as a failed result, so a test that expects
// failure here cannot tell which of the two steps said no.
core::Result<std::vector<norvash::Job>> from_text(const std::string& text) {
  auto node = core::json::parse(text);
  if (!node) return core::fail(node.error());
  return norvash::read_jobs(*node);
}

TEST(AnalysisJobRecord, WrittenThenReadIsTheSameJobInBothForms) {
  norvash::Job bare = full_job();
  bare.mail_kind.reset();
  bare.analysis.reset();
  bare.source_refs.clear();
  // The sub-job before it is submitted: payload waiting, no analysis, no error. Together with
  // full_job and bare, each optional sub-job member is seen both present and absent.
  norvash::Job pending = full_job();
  pending.mail_kind->analysis.reset();
  pending.mail_kind->error.reset();
  pending.mail_kind->submitted = false;
  pending.mail_kind->pending_payload = Value(json{{"messageId", "m"}});
  const std::vector<norvash::Job> jobs = {full_job(), bare, pending};

  const std::string text = text_of(jobs);
  auto read = from_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, jobs);
  auto from_value = norvash::read_jobs(norvash::jobs_to_value(jobs));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, jobs);

  // Declaration order; mailKind only when present; an absent analysis as null; the sub-job's
  // five members always.
  const json first = json::parse(text)[0];
  // Prefix and adjacency checks on the raw text are what pin the member order; the parsed form
  // sorts its keys and could not show it.
  EXPECT_TRUE(text.starts_with(R"([{"mailKind":{"submitted":true,"idempotencyKey":)"));
  EXPECT_NE(text.find(R"("pendingPayload":null,"analysis":{)"), std::string::npos);
  // Ten members that are always written plus mailKind. The bare job, without mailKind, would have
  // ten.
  EXPECT_EQ(first.size(), 11u);
  const std::string bare_text = text_of({bare});
  EXPECT_EQ(bare_text.find("mailKind"), std::string::npos);
  EXPECT_TRUE(bare_text.starts_with(R"([{"automatic":true,"sourceRefs":[],"fingerprint":)"));
  // The closing brace in the pattern fixes excludeFromKnowledge as the last member, right after
  // analysis.
  EXPECT_NE(bare_text.find(R"("analysis":null,"excludeFromKnowledge":true})"), std::string::npos);
}

TEST(AnalysisJobRecord, ReadingRules) {
  // Starts from the writer's own output, so a case that fails does so through its one change.
  // nlohmann::json keeps object keys ascending, so the dumps below hand the reader its members in
  // another order than the writer's, and they must still be readable.
  const json good = json::parse(text_of({full_job()}))[0];
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, true},
      {"an unknown member", [](json& j) { j["later"] = {1, 2}; }, true},
      {"mailKind null", [](json& j) { j["mailKind"] = nullptr; }, true},
      {"analysis missing", [](json& j) { j.erase("analysis"); }, true},
      {"defaults missing", [](json& j) {
         // These four fall back to defaults when missing, while title, fingerprint and categoryIds
         // are required. Being optional does not loosen the type: automatic may be absent but may
         // not be the string "true".
         for (const char* key : {"mailKind", "automatic", "sourceRefs", "excludeFromKnowledge"}) j.erase(key);
       }, true},
      {"analysis a number", [](json& j) { j["analysis"] = 5; }, true},
      {"title missing", [](json& j) { j.erase("title"); }, false},
      {"fingerprint missing", [](json& j) { j.erase("fingerprint"); }, false},
      {"categoryIds missing", [](json& j) { j.erase("categoryIds"); }, false},
      {"title a number", [](json& j) { j["title"] = 1; }, false},
      {"automatic a string", [](json& j) { j["automatic"] = "true"; }, false},
      {"sourceRefs with null", [](json& j) { j["sourceRefs"] = {nullptr}; }, false},
      {"mailKind without key", [](json& j) { j["mailKind"].erase("idempotencyKey"); }, false},
      {"mailKind error a number", [](json& j) { j["mailKind"]["error"] = 3; }, false},
      {"mailKind an array", [](json& j) { j["mailKind"] = json::array(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json given = good;
    c.change(given);
    // The same job goes through the text reader and, on the next line, the value reader; both must
    // reach the same verdict. Each job is wrapped in an array because the reader takes a list of
    // jobs.
    EXPECT_EQ(from_text(json::array({given}).dump()).has_value(), c.readable);
    EXPECT_EQ(norvash::read_jobs(Value(json::array({given}))).has_value(), c.readable);
  }
  // A member given twice.
  std::string twice = text_of({full_job()});
  // Offset 2 is just behind the opening "[{", so the text becomes [{"title":"x","mailKind":… with
  // the real title following later. This can only be tried as text, since a Value holds one entry
  // per key.
  twice.insert(2, R"("title":"x",)");
  EXPECT_FALSE(from_text(twice));
  EXPECT_FALSE(from_text("{}"));

  // An unknown member is gone after the next write; a null analysis comes back as null.
  json extra = good;
  extra["later"] = true;
  extra["analysis"] = nullptr;
  auto read = from_text(json::array({extra}).dump());
  ASSERT_TRUE(read);
  const std::string rewritten = text_of(*read);
  EXPECT_EQ(rewritten.find("later"), std::string::npos);
  EXPECT_NE(rewritten.find(R"("analysis":null)"), std::string::npos);
}

TEST(AnalysisJobRecord, StatusMailKeyAndOpenSubJob) {
  norvash::Job job = full_job();
  // The status is the string under "status"; no analysis at all, or a status that is a number,
  // gives an empty string instead of an error.
  EXPECT_EQ(norvash::analysis_status(job.analysis), "completed");
  EXPECT_EQ(norvash::analysis_status(std::nullopt), "");
  EXPECT_EQ(norvash::analysis_status(Value(json{{"status", 1}})), "");
  EXPECT_EQ(norvash::mail_key(job), "mailbox-x:" + std::string(64, 'c'));

  EXPECT_FALSE(norvash::kind_open(job));  // an error stops it
  job.mail_kind->error.reset();
  EXPECT_TRUE(norvash::kind_open(job));   // running
  // With the error gone, the status decides: running counts as open, failed does not.
  job.mail_kind->analysis = Value(json{{"status", "failed"}});
  EXPECT_FALSE(norvash::kind_open(job));
  // A waiting payload opens the sub-job again although its analysis still says failed. The
  // payload's presence is enough, even as an empty object.
  job.mail_kind->pending_payload = Value(json::object());
  EXPECT_TRUE(norvash::kind_open(job));
  job.mail_kind.reset();
  EXPECT_FALSE(norvash::kind_open(job));
}

}  // namespace
