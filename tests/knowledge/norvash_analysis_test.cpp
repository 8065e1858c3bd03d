// The analysis request of one mail, the reader of the mail the page sends, the check of the
// service's answers and the follow-up requests on a stored analysis.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash.hpp"
#include "knowledge/norvash_service.hpp"
#include "support/norvash_settings.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

// Holds 64 hex digits in upper case. The length is what LimitsOfTheMail varies by one digit either
// way, and the case matters because the digits are expected in messageId exactly as written here.
const std::string kStable = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
// The key of the same address that mail_json() puts into `to`. It is 72 bytes long, which the size
// of 438 in the first test depends on.
const std::string kAccount = core_state::mailbox_key("c@d.de");

// Starts from the shared test settings and overwrites what the exact body texts depend on. The
// empty model and the cleared fallback category keep both optional members out of the body. The
// API key stays as the shared settings have it, and the fingerprint check reads it from there.
norvash::Config one_category() {
  norvash::Config c = qv_test::norvash_settings();
  c.categories = {{"rechnung", "Rechnung", "Rechnungen"}};
  c.fallback_category_id.reset();
  c.reply_style = "neutral";
  c.model.clear();
  return c;
}

// Carries just the six keys the reader requires. Tests change a fresh copy, so removing one of
// these keys must lead to a refusal, while anything the reader fills in itself stays visible as a
// default.
json mail_json() {
  return {{"stableId", kStable}, {"subject", "Hallo"},
          {"from", "a@b.de"},    {"to", {"c@d.de"}},
          {"receivedAt", "2024-05-01T10:00:00Z"}, {"text", "Guten Tag"}};
}

// Goes through the real reader, so the input carries the reader's defaults, such as
// exclude_from_knowledge being true. A failed read is recorded and a default MailInput returned,
// because gtest's ASSERT macros cannot be used in a function that returns a value.
norvash::MailInput mail() {
  auto read = norvash::read_mail_input(Value(mail_json()));
  EXPECT_TRUE(read) << read.error();
  return read ? *read : norvash::MailInput{};
}

// Gives the text of a body as check_size returns it, so comparisons work on serialized bytes and
// not on JSON values. A failure is recorded in the test and answered with an empty string, which
// then also fails the caller's comparison.
std::string body_text(const core::Result<Value>& body) {
  if (!body) {
    ADD_FAILURE() << body.error();
    return {};
  }
  auto text = norvash::check_size(*body);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// Drops the body and keeps the error sentence, so the table of limits can compare accepted and
// refused mails in the same way.
core::Status request_status(const norvash::MailInput& input) {
  auto body = norvash::analysis_request(one_category(), kAccount, input);
  if (!body) return core::fail(body.error());
  return core::ok();
}

// A text of `n` copies of `unit`.
std::string repeat(std::string_view unit, std::size_t n) {
  // `n` counts copies, not bytes: the four-byte unit repeated 80,000 times gives 320,000 bytes.
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AnalysisRequest, TheCanonicalBodyAndItsFingerprint) {
  const std::string text = body_text(norvash::analysis_request(one_category(), kAccount, mail()));
  // The keys stand in byte order with no blanks between them. The exact text matters because the
  // fingerprint further down hashes these bytes: another key order or an added space would give
  // the same request a different fingerprint. `language` and `useKnowledge` appear although the
  // mail does not name them.
  EXPECT_EQ(text, R"({"accountId":")" + kAccount +
                      R"(","categories":[{"description":"Rechnungen","id":"rechnung","name":"Rechnung"}],)"
                      R"("excludeFromKnowledge":true,"from":"a@b.de","language":"de","messageId":")" +
                      kStable +
                      R"(","receivedAt":"2024-05-01T10:00:00Z","replyStyle":"neutral","subject":"Hallo",)"
                      R"("text":"Guten Tag","to":["c@d.de"],"useKnowledge":false})");
  // 366 bytes are fixed text, values and the 64-digit message id, and the account key adds 72,
  // which makes 438.
  EXPECT_EQ(text.size(), 438u);

  // The order in which the page wrote the keys does not show.
  auto other = norvash::read_mail_input_text(R"({"text":"Guten Tag","receivedAt":"2024-05-01T10:00:00Z",)"
                                             R"("to":["c@d.de"],"from":"a@b.de","subject":"Hallo","stableId":")" +
                                             kStable + R"("})");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(body_text(norvash::analysis_request(one_category(), kAccount, *other)), text);

  norvash::MailInput included = mail();
  included.exclude_from_knowledge = false;
  // One byte more than before, since `false` is one letter longer than `true`.
  EXPECT_EQ(body_text(norvash::analysis_request(one_category(), kAccount, included)).size(), 439u);

  // The job key: SHA-256 of the API key, one zero byte and exactly those bytes.
  const norvash::Config settings = one_category();
  auto body = norvash::analysis_request(settings, kAccount, mail());
  ASSERT_TRUE(body);
  auto job = norvash_service::new_job(settings, *body, "Hallo");
  ASSERT_TRUE(job) << job.error();
  // Built by hand so that the test does not rely on the code it checks. The zero byte is added
  // with push_back because appending the literal "\0" would add nothing. As a separator it keeps
  // key and body apart: without it, "ab" followed by "c" would hash like "a" followed by "bc".
  std::string hashed(settings.api_key.view());
  hashed.push_back('\0');
  hashed += text;
  EXPECT_EQ(job->fingerprint, core::crypto::sha256_hex(hashed));
  EXPECT_EQ(job->account_id, kAccount);
  EXPECT_EQ(job->message_id, kStable);
  EXPECT_EQ(job->title, "Hallo");
  // The job keeps the ids of the categories that were offered, and check_analysis later measures
  // the category of an answer against them.
  EXPECT_EQ(job->category_ids, std::vector<std::string>{"rechnung"});
  EXPECT_TRUE(job->exclude_from_knowledge);
  // A new job starts with no answer, no sub-job and no source references, and it counts as not
  // automatic.
  EXPECT_FALSE(job->automatic || job->analysis || job->mail_kind || !job->source_refs.empty());
  // 9 bytes of prefix and 36 of UUID text make 45. The version digit stands at offset 14 of the
  // UUID, after 8 digits, a hyphen, 4 digits and another hyphen.
  ASSERT_EQ(job->idempotency_key.size(), 45u);
  EXPECT_TRUE(job->idempotency_key.starts_with("tavolind-"));
  EXPECT_EQ(job->idempotency_key[9 + 14], '4');  // the UUID's version digit

  // A second job of the same body: same fingerprint, fresh key.
  auto again = norvash_service::new_job(settings, *body, "Hallo");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, job->fingerprint);
  // The fingerprint says what is asked and repeats with the same body, while the idempotency key
  // belongs to one job and must differ even then.
  EXPECT_NE(again->idempotency_key, job->idempotency_key);
}

TEST(AnalysisRequest, OptionalMembersOnlyWhenThereIsSomethingToSend) {
  norvash::Config settings = one_category();
  settings.fallback_category_id = "rechnung";
  settings.model = "norvash-mail-1";
  norvash::MailInput input = mail();
  // The first message has no time and the second has one, so the comparison below shows that
  // `sentAt` is left out for one message without affecting the other.
  input.thread = {{"x@y.de", "Vorher", std::nullopt}, {"z@y.de", "Davor", "2024-04-30T08:00:00Z"}};
  auto body = norvash::analysis_request(settings, kAccount, input);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ((*body)->at("fallbackCategoryId"), "rechnung");
  EXPECT_EQ((*body)->at("model"), "norvash-mail-1");
  EXPECT_EQ((*body)->at("thread"), json::parse(R"([{"from":"x@y.de","text":"Vorher"},)"
                                               R"({"from":"z@y.de","sentAt":"2024-04-30T08:00:00Z","text":"Davor"}])"));

  auto plain = norvash::analysis_request(one_category(), kAccount, mail());
  ASSERT_TRUE(plain);
  // Empty settings and an empty thread leave the key out altogether, so neither null nor an empty
  // array is sent in its place.
  for (const char* key : {"fallbackCategoryId", "model", "thread"}) EXPECT_FALSE((*plain)->contains(key)) << key;

  // Settings that do not validate answer their own sentence.
  norvash::Config broken = one_category();
  broken.reply_style = "rude";
  auto refused = norvash::analysis_request(broken, kAccount, mail());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), norvash::kBadReplyStyle);
}

// Each row changes a valid mail in one respect and names the sentence expected. The pairs sit on
// both sides of a limit, for example 80,000 and 80,001 characters, so a comparison that is off by
// one fails here.
TEST(AnalysisRequest, LimitsOfTheMail) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // one character, four bytes
  const std::string thread_text = repeat("b", 20'000);
  // `change` works on a fresh mail() for each row, so rows do not influence one another.
  struct Case {
    const char* what;
    std::function<void(norvash::MailInput&)> change;
    std::string sentence;  // empty: accepted
  };
  // Lengths are counted in characters and the request as a whole in bytes. 80,000 four-byte
  // characters therefore pass the text limit, but their 320,000 bytes are refused as too large a
  // request. A text made of nothing but spaces, tabs and line breaks counts as empty.
  const std::vector<Case> cases = {
      {"64 upper-case digits", [](auto&) {}, ""},
      {"64 lower-case digits", [](auto& m) { m.stable_id = std::string(64, 'a'); }, ""},
      {"63 digits", [](auto& m) { m.stable_id.pop_back(); }, norvash::kNoStableId},
      {"65 digits", [](auto& m) { m.stable_id += "0"; }, norvash::kNoStableId},
      {"a g", [](auto& m) { m.stable_id[10] = 'g'; }, norvash::kNoStableId},
      {"80,000 characters", [](auto& m) { m.text = repeat("a", 80'000); }, ""},
      {"80,000 four-byte characters",
       [&](auto& m) { m.text = repeat(four_byte, 80'000); }, norvash::kRequestTooLarge},
      {"80,001 characters", [](auto& m) { m.text = repeat("a", 80'001); }, norvash::kTextLimit},
      {"empty text", [](auto& m) { m.text.clear(); }, norvash::kTextLimit},
      {"blank text", [](auto& m) { m.text = " \n\t\r\n "; }, norvash::kTextLimit},
      {"20 thread messages", [](auto& m) { m.thread.assign(20, {"x", "t", std::nullopt}); }, ""},
      {"21 thread messages", [](auto& m) { m.thread.assign(21, {"x", "t", std::nullopt}); }, norvash::kThreadLimit},
      {"thread text of 20,000", [&](auto& m) { m.thread = {{"x", thread_text, std::nullopt}}; }, ""},
      {"thread text of 20,001",
       [&](auto& m) { m.thread = {{"x", thread_text + "b", std::nullopt}}; }, norvash::kThreadLimit},
      {"120,000 in all",
       [&](auto& m) {
         // 80,000 characters of text plus two thread messages of 20,000 reach exactly 120,000,
         // which is still accepted.
         m.text = repeat("a", 80'000);
         m.thread.assign(2, {"x", thread_text, std::nullopt});
       },
       ""},
      {"120,001 in all",
       [&](auto& m) {
         m.text = repeat("a", 80'000);
         // The third message adds a single character, giving 120,001. No message exceeds its own
         // limit and three messages are few, so the refusal can come from the total alone. It is
         // reported with the thread's sentence and not the text's.
         m.thread = {{"x", thread_text, std::nullopt}, {"x", thread_text, std::nullopt}, {"x", "c", std::nullopt}};
       },
       norvash::kThreadLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    norvash::MailInput input = mail();
    c.change(input);
    const core::Status status = request_status(input);
    if (c.sentence.empty()) {
      EXPECT_TRUE(status) << status.error();
    } else {
      // An ASSERT is needed because error() is read next and means something only for a refused
      // request. When it fails, it leaves the whole test and the remaining rows do not run.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.sentence);
    }
  }
  // Upper-case digits go out unchanged.
  auto body = norvash::analysis_request(one_category(), kAccount, mail());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)->at("messageId"), kStable);
}

TEST(MailInputReader, KeysTypesAndDefaults) {
  // `accepted` holds for both forms of the reader, since each row is given once as a parsed value
  // and once as text.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool accepted;
  };
  // The reader is strict: an unknown key, a wrong type or a null where a value is expected refuses
  // the whole mail, and this applies inside thread messages too. Nothing is converted, so the
  // string "true" does not pass as a boolean.
  const std::vector<Case> cases = {
      {"the six required keys", [](json&) {}, true},
      {"all twelve", [](json& m) {
         // These six optional keys and the six required ones make up the twelve.
         m["expectedEmail"] = "c@d.de";
         m["automatic"] = true;
         m["sourceFolder"] = "INBOX";
         m["sourceId"] = "1:2";
         m["thread"] = json::array();
         m["excludeFromKnowledge"] = false;
       }, true},
      {"a cc key", [](json& m) { m["cc"] = json::array(); }, false},
      {"subject null", [](json& m) { m["subject"] = nullptr; }, false},
      {"sourceFolder null", [](json& m) { m["sourceFolder"] = nullptr; }, false},
      {"text missing", [](json& m) { m.erase("text"); }, false},
      {"to a string", [](json& m) { m["to"] = "c@d.de"; }, false},
      {"to with a number", [](json& m) { m["to"] = {"c@d.de", 1}; }, false},
      {"automatic a string", [](json& m) { m["automatic"] = "true"; }, false},
      {"excludeFromKnowledge null", [](json& m) { m["excludeFromKnowledge"] = nullptr; }, false},
      {"thread an object", [](json& m) { m["thread"] = json::object(); }, false},
      {"thread message with an extra key",
       [](json& m) { m["thread"] = {{{"from", "x"}, {"text", "t"}, {"cc", "y"}}}; }, false},
      {"thread message without text", [](json& m) { m["thread"] = {{{"from", "x"}}}; }, false},
      {"thread message with sentAt a number",
       [](json& m) { m["thread"] = {{{"from", "x"}, {"text", "t"}, {"sentAt", 5}}}; }, false},
      {"not an object", [](json& m) { m = json::array({mail_json()}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json given = mail_json();
    c.change(given);
    EXPECT_EQ(norvash::read_mail_input(Value(given)).has_value(), c.accepted);
    EXPECT_EQ(norvash::read_mail_input_text(given.dump()).has_value(), c.accepted);
  }
  // A key given twice is refused in the text form.
  EXPECT_FALSE(norvash::read_mail_input_text(R"({"subject":"a","subject":"b"})"));
  auto repeated = mail_json().dump();
  // Inserted just behind the opening brace, so `text` occurs twice while all required keys are
  // present, and the repetition is the one thing wrong. A parsed JSON object cannot hold a key
  // twice, which is why this can be tested on the text form alone.
  repeated.insert(1, R"("text":"x",)");
  EXPECT_FALSE(norvash::read_mail_input_text(repeated));

  const norvash::MailInput input = mail();
  EXPECT_TRUE(input.exclude_from_knowledge);  // missing means excluded
  EXPECT_FALSE(input.automatic);
  EXPECT_EQ(input.source_folder, "");
  EXPECT_EQ(input.expected_email, "");

  // sentAt null and absent alike are not written.
  json threaded = mail_json();
  // A null `sentAt` is let through, unlike a null subject or sourceFolder. Both messages come out
  // with just `from` and `text`.
  threaded["thread"] = {{{"from", "x"}, {"text", "t"}, {"sentAt", nullptr}}, {{"from", "y"}, {"text", "u"}}};
  auto read = norvash::read_mail_input(Value(threaded));
  ASSERT_TRUE(read) << read.error();
  auto body = norvash::analysis_request(one_category(), kAccount, *read);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)->at("thread"), json::parse(R"([{"from":"x","text":"t"},{"from":"y","text":"u"}])"));
}

// ---- the answers ----------------------------------------------------------------------------

const std::string kId = "ma_0123456789abcdef0123456789ABCDEF";

// Account and message match what answer() sends, otherwise check_analysis would refuse every row.
// The second category gives the feedback rows a valid id other than the one in completed().
norvash::Job stored_job() {
  norvash::Job job;
  job.fingerprint = std::string(64, 'f');
  job.idempotency_key = "tavolind-x";
  job.account_id = kAccount;
  job.message_id = kStable;
  job.title = "Hallo";
  job.category_ids = {"rechnung", "anfrage"};
  return job;
}

// The result is null, as fits a status other than completed. Asking for "completed" here gives an
// answer that check_analysis refuses, so completed() exists for that check.
json answer(const std::string& status = "queued") {
  return {{"analysisId", kId}, {"apiVersion", "1"}, {"accountId", kAccount},
          {"messageId", kStable}, {"status", status}, {"result", nullptr}};
}

json completed() {
  json a = answer("completed");
  // A full result that passes the check. `needsReview` must be true: the rows below refuse false
  // as well as a missing member.
  a["result"] = {{"categoryId", "rechnung"}, {"needsReview", true}, {"summary", "S"},
                 {"replyDraft", "R"},        {"priority", "high"},  {"actionRequired", false}};
  return a;
}

// An answer must belong to the job by account, message and category, and must keep the id of an
// analysis already stored. Extra members are tolerated, here and inside the result, so the service
// can add some without breaking the check.
TEST(CheckAnalysis, AnswersAgainstTheJob) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool accepted;
    bool job_holds_analysis = false;
  };
  // Builds a change that sets one member of a completed result, or removes it. The inner lambda
  // captures by copy because it runs long after `key` and `value` have gone out of scope.
  const auto result = [](const char* key, json value) {
    return [=](json& a) {
      a = completed();
      if (value.is_discarded()) a["result"].erase(key);
      else a["result"][key] = value;
    };
  };
  // Stands for removal. Null could not serve as the marker, because null is itself a value under
  // test: a null category is accepted.
  const json gone = json(json::value_t::discarded);
  const std::vector<Case> cases = {
      {"queued", [](json&) {}, true},
      {"queued without result", [](json& a) { a.erase("result"); }, true},
      {"running", [](json& a) { a["status"] = "running"; }, true},
      {"failed", [](json& a) { a["status"] = "failed"; }, true},
      {"queued with a result", [](json& a) { a["result"] = json::object(); }, false},
      {"completed", [](json& a) { a = completed(); }, true},
      {"completed, extra members", [](json& a) {
         a = completed();
         a["extra"] = 1;
         a["result"]["categoryReason"] = "x";
       }, true},
      {"upper-case hex id", [](json& a) { a["analysisId"] = "ma_0123456789ABCDEF0123456789ABCDEF"; }, true},
      {"other prefix", [](json& a) { a["analysisId"] = "mb_0123456789abcdef0123456789abcdef"; }, false},
      {"34 bytes", [](json& a) { a["analysisId"] = kId.substr(0, 34); }, false},
      {"36 bytes", [](json& a) { a["analysisId"] = kId + "0"; }, false},
      {"not hex", [](json& a) { a["analysisId"] = "ma_0123456789abcdef0123456789abcdeg"; }, false},
      {"apiVersion the number 1", [](json& a) { a["apiVersion"] = 1; }, false},
      {"apiVersion 2", [](json& a) { a["apiVersion"] = "2"; }, false},
      {"other account", [](json& a) { a["accountId"] = "mailbox-x"; }, false},
      {"other message", [](json& a) { a["messageId"] = std::string(64, 'a'); }, false},
      {"status complete", [](json& a) { a["status"] = "complete"; }, false},
      {"status Completed", [](json& a) {
         a = completed();
         a["status"] = "Completed";
       }, false},
      {"status a number", [](json& a) { a["status"] = 1; }, false},
      {"completed without result", [](json& a) {
         a = completed();
         a["result"] = nullptr;
       }, false},
      {"needsReview false", result("needsReview", false), false},
      {"needsReview missing", result("needsReview", gone), false},
      {"foreign category", result("categoryId", "human"), false},
      {"category null", result("categoryId", nullptr), true},
      {"category missing, no draft", [](json& a) {
         // A category that is missing and one that is null are both fine, and so is a missing
         // draft. A category that is present must match one of the job's ids exactly, including
         // its case.
         a = completed();
         a["result"].erase("categoryId");
         a["result"].erase("replyDraft");
       }, true},
      {"category with another case", result("categoryId", "Rechnung"), false},
      {"summary missing", result("summary", gone), false},
      {"draft a number", result("replyDraft", 3), false},
      {"priority urgent", result("priority", "urgent"), false},
      {"actionRequired a string", result("actionRequired", "false"), false},
      {"not an object", [](json& a) { a = json::array(); }, false},
      {"same id as stored", [](json&) {}, true, true},
      {"another id than stored", [](json& a) { a["analysisId"] = "ma_" + std::string(32, '1'); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json given = answer();
    c.change(given);
    norvash::Job job = stored_job();
    // The stored answer is "running" with the same id, so a queued answer for that id still passes
    // and a different id does not.
    if (c.job_holds_analysis) job.analysis = Value(answer("running"));
    const core::Status checked = norvash::check_analysis(Value(given), job);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // Refusals share one sentence, so the row's name in the trace is what tells which check was
      // meant.
      EXPECT_EQ(checked.error(), norvash::kUnexpectedContent);
    }
  }
  // A stored analysis without a valid id refuses every answer.
  norvash::Job broken = stored_job();
  // The stored id is too short. The fresh answer would pass by itself, so the refusal comes from
  // the stored side.
  broken.analysis = Value(json{{"analysisId", "ma_1"}, {"status", "queued"}});
  EXPECT_FALSE(norvash::check_analysis(Value(answer()), broken));
}

TEST(AnalysisAction, OperationByStoredStatusByPayload) {
  struct Case {
    const char* operation;
    const char* stored;  // nullptr: no stored analysis
    json payload;
    std::string expected;  // "METHOD suffix" or the sentence
    bool excluded = false;
  };
  // An empty object is a valid payload without keys. That differs from the `nullptr` rows, where
  // the payload is JSON null and is refused.
  const json none = json::object();
  // Rows with two faults fix the order of the checks: a missing analysis comes first, then a
  // payload that is no object, then the operation's name. For delete, a foreign key is reported
  // before the running state. For knowledge, the exclusion is reported before a foreign key.
  const std::vector<Case> cases = {
      {"poll", nullptr, none, norvash::kNotConfirmed},
      {"anything", nullptr, nullptr, norvash::kNotConfirmed},
      {"anything", "queued", nullptr, norvash::kBadAction},
      {"poll", "queued", json::array(), norvash::kBadAction},
      {"anything", "queued", none, norvash::kUnknownAction},
      {"Poll", "queued", none, norvash::kUnknownAction},
      {"poll", "queued", none, "GET "},
      {"poll", "running", {{"x", 1}}, norvash::kKeyNotAllowed},
      {"retry", "failed", none, "POST /retry"},
      {"retry", "completed", none, norvash::kRetryNeedsFailure},
      {"retry", "failed", {{"x", 1}}, norvash::kKeyNotAllowed},
      {"delete", "queued", none, "DELETE "},
      {"delete", "failed", none, "DELETE "},
      {"delete", "completed", none, "DELETE "},
      {"delete", "running", none, norvash::kStillRunning},
      {"delete", "running", {{"x", 1}}, norvash::kKeyNotAllowed},
      {"feedback", "completed", none, norvash::kFeedbackNeeds},
      {"feedback", "running", {{"categoryId", "rechnung"}}, norvash::kFeedbackNeeds},
      {"feedback", "completed", {{"categoryId", nullptr}}, "POST /feedback"},
      {"feedback", "completed", {{"categoryId", "anfrage"}, {"replyDraft", "Neu"}}, "POST /feedback"},
      {"feedback", "completed", {{"categoryId", "human"}}, norvash::kForeignCategory},
      {"feedback", "completed", {{"replyDraft", 5}}, norvash::kDraftNotText},
      {"feedback", "completed", {{"replyDraft", nullptr}}, norvash::kDraftNotText},
      {"feedback", "completed", {{"note", "x"}}, norvash::kKeyNotAllowed},
      {"knowledge", "completed", {{"mode", "full"}}, "POST /knowledge"},
      {"knowledge", "completed", {{"mode", "summary"}, {"expectedVersion", "v2"}}, "POST /knowledge"},
      {"knowledge", "completed", {{"mode", "Full"}}, norvash::kKnowledgeNeeds},
      {"knowledge", "running", {{"mode", "full"}}, norvash::kKnowledgeNeeds},
      {"knowledge", "completed", {{"mode", "full"}, {"expectedVersion", "  "}}, norvash::kBadVersion},
      {"knowledge", "completed", {{"mode", "full"}, {"expectedVersion", 2}}, norvash::kBadVersion},
      {"knowledge", "completed", {{"mode", "full"}, {"x", 1}}, norvash::kKeyNotAllowed},
      {"knowledge", "completed", {{"mode", "full"}, {"x", 1}}, norvash::kExcludedForGood, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + (c.stored ? c.stored : "-") + " " + c.payload.dump());
    norvash::Job job = stored_job();
    job.exclude_from_knowledge = c.excluded;
    // The result stays null even for "completed", so the accepted feedback and knowledge rows show
    // that the action goes by the status.
    if (c.stored) job.analysis = Value(answer(c.stored));
    auto request = norvash::analysis_action(c.operation, job, Value(c.payload));
    if (c.expected.starts_with("GET ") || c.expected.starts_with("POST ") || c.expected.starts_with("DELETE ")) {
      ASSERT_TRUE(request) << request.error();
      // Splits at the first blank: "POST /retry" gives the method POST and the suffix /retry. "GET
      // " ends in its blank, so the suffix is empty and the path stops after the analysis id.
      const auto space = c.expected.find(' ');
      EXPECT_EQ(request->method, c.expected.substr(0, space));
      EXPECT_EQ(request->path, "/api/mail/analyses/" + kId + c.expected.substr(space + 1));
      if (request->method == "POST") {
        ASSERT_TRUE(request->body);
        // A retry posts an empty object and not an absent body, while feedback and knowledge pass
        // the payload on unchanged.
        EXPECT_EQ(request->body->get(), std::string(c.operation) == "retry" ? json::object() : c.payload);
      } else {
        EXPECT_FALSE(request->body);
      }
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), c.expected);
    }
  }
  // A stored analysis without a valid id.
  norvash::Job job = stored_job();
  // 3 bytes of prefix and 31 digits make 34, one short of a valid id, so no path is built from it.
  job.analysis = Value(json{{"analysisId", "ma_" + std::string(31, 'a')}, {"status", "queued"}});
  auto refused = norvash::analysis_action("poll", job, Value(json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), norvash::kBadAnalysisId);
}

}  // namespace
