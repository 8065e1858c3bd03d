// Starting an analysis against the fake service: the first POST, polls, the mail-kind sub-job,
// the switches and the job store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/norvash_service.hpp"
#include "net/host_override.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using norvash::Job;

constexpr const char* kAnalyze = "/api/mail/analyze";
constexpr const char* kEmail = "alice@example.test";
// Mixed case on purpose of comparison: the tests expect these 64 characters back unchanged as
// messageId, so any case folding on the way would show.
const std::string kStable = std::string(32, 'a') + std::string(32, 'B');
const std::string kMailbox = core_state::mailbox_key(kEmail);
// The form in which a mail stands in auto_summary_suppressed and knowledge_exclusions: mailbox
// key, colon, stable id. It names no folder, so it holds wherever the mail lies, unlike a
// source_ref.
const std::string kMailKey = kMailbox + ":" + kStable;

// Turns each byte into two lowercase digits, so "A" becomes "41" and the password needs no shell
// quoting in the command below.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would give a negative index into
  // kDigits.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The vault's plaintext as the second implementation reads it.
std::optional<json> open_elsewhere(const std::filesystem::path& file) {
  const std::string command = std::string("/usr/bin/python3 '") + QV_SOURCE_DIR +
                              "/tests/vault/envelope_interop.py' open '" + file.string() + "' " +
                              hex(qv_test::kSampleVaultPassword) + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[4096];
  // The pipe is drained to its end before pclose, so the script is never cut off while still
  // writing.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  // Parsing runs without exceptions: text that is no JSON gives a discarded value, not nullopt.
  // Callers therefore check is_object() as well as the optional.
  return json::parse(out, nullptr, false);
}

// Accepts the lowercase text form only: 36 characters, version digit 4 at index 14, variant digit
// 8, 9, a or b at index 19. The length is tested first, which keeps both index reads in range.
bool is_uuid4(std::string_view s) {
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Each test drives norvash_service::start through started() or refused(), then compares three
// things: the answer, the requests the fake received and the jobs in the held vault. The fake's
// records and the capability cache outlive a single test, so SetUp clears them.
class Start : public qv_test::FakeNorvashSuite, public qv_test::SampleVault {
 protected:
  void SetUp() override {
    service_->reset();
    // 7 differs from the 2 and the 60 expected elsewhere, so a retryAfter of 7 shows that the
    // service's own value was passed on.
    service_->service({{"retry_after", "7"}});
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
  }
  // These hooks are global and would reach into the next test. TearDown also runs after a failed
  // ASSERT, so a test may leave its hooks set.
  void TearDown() override {
    norvash_service::testing::set_before_store({});
    core::crypto::testing::set_uuid_failure(std::nullopt);
    vault::testing::set_failure(vault::testing::Fail::none);
    net::testing::clear_host_overrides();
  }

  // The account is entered twice, as the active one and under its mailbox key in accounts. A test
  // that moves the account has to change both.
  vault::Data vault_with(const norvash::Config& settings) {
    vault::Data data;
    data.account = qv_test::sample_account(kEmail, "Alice");
    data.accounts[kMailbox] = *data.account;
    data.norvash = settings;
    return data;
  }
  // The sample settings; with `knowledge` the service is asked and grants its permission.
  void unlock_with(bool knowledge = false, bool classify = true) {
    // With classify false the answer's mailKind is null and no sorting request follows, so request
    // counts cover the analysis alone.
    norvash::Config settings = qv_test::norvash_settings();
    settings.knowledge_storage = knowledge;
    settings.classify_mail = classify;
    unlock(vault_with(settings));
  }

  // An empty folder or id leaves the field out of the JSON instead of sending an empty string,
  // which is how a mail without a place is made.
  static json mail_json(const std::string& folder = "INBOX", const std::string& id = "7:1") {
    json m = {{"stableId", kStable}, {"subject", "Angebot"},   {"from", "bob@example.test"},
              {"to", {kEmail}},      {"receivedAt", "2024-05-01T10:00:00Z"}, {"text", "Guten Tag"}};
    if (!folder.empty()) m["sourceFolder"] = folder;
    if (!id.empty()) m["sourceId"] = id;
    return m;
  }
  // The reader's result is dereferenced unchecked, so the JSON given here must be one that
  // read_mail_input accepts.
  static norvash::MailInput mail(json given = mail_json()) { return *norvash::read_mail_input(Value(given)); }
  static norvash::MailInput automatic_mail() {
    norvash::MailInput m = mail();
    m.automatic = true;
    return m;
  }

  core::Result<json> start(norvash::MailInput input = mail()) {
    auto answer = norvash_service::start(state, std::move(input));
    if (!answer) return core::fail(answer.error());
    return answer->get();
  }
  // Uses EXPECT, since ASSERT cannot stand in a function that returns a value. On failure the
  // caller gets a null json and the test goes on.
  json started(norvash::MailInput input = mail()) {
    auto answer = start(std::move(input));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json();
  }
  // Returns the error sentence, or an empty string if the start unexpectedly succeeded, so a
  // comparison with a sentence fails as well. Tests that do not fix the wording just check that it
  // is not empty.
  std::string refused(norvash::MailInput input = mail()) {
    auto answer = start(std::move(input));
    EXPECT_FALSE(answer) << *answer;
    return answer ? std::string() : answer.error();
  }

  // An empty method or path means no filter. The result is a copy taken at the time of the call,
  // so it has to be fetched again after each start.
  std::vector<qv_test::NorvashRequest> sent(const std::string& method = "", const std::string& path = "") const {
    std::vector<qv_test::NorvashRequest> out;
    for (auto& r : service_->requests())
      if ((method.empty() || r.method == method) && (path.empty() || r.path == path)) out.push_back(r);
    return out;
  }
  // Reads the vault held in memory, not the file. Tests that care about the disk use from_file()
  // or open_elsewhere().
  std::vector<Job> jobs() { return held().norvash_jobs; }

};

TEST_F(Start, PostsThenPollsThenSortsTheMailOnceItsAnalysisIsCompleted) {
  unlock_with();
  const json first = started();
  ASSERT_EQ(sent().size(), 1u);
  const auto post = sent()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, kAnalyze);
  const std::string key = post.header("Idempotency-Key").value_or("");
  ASSERT_TRUE(key.starts_with("tavolind-")) << key;
  // "tavolind-" has 9 characters, so the UUID begins at index 9. The ASSERT above comes first
  // because substr throws on a shorter key.
  EXPECT_TRUE(is_uuid4(key.substr(9))) << key;
  EXPECT_EQ(post.json()["messageId"], kStable);
  EXPECT_EQ(post.json()["excludeFromKnowledge"], true);

  // The six members are analysis, categoryIds, excludeFromKnowledge, jobKey, mailKind and
  // retryAfter; one more or one less fails here.
  ASSERT_EQ(first.size(), 6u) << first;
  EXPECT_EQ(first["retryAfter"], 7);
  EXPECT_EQ(first["analysis"]["status"], "queued");
  EXPECT_EQ(first["categoryIds"], json({"rechnung", "anfrage"}));
  EXPECT_EQ(first["excludeFromKnowledge"], true);
  EXPECT_EQ(first["mailKind"]["status"], "queued");
  const std::string id = first["analysis"]["analysisId"];

  std::vector<Job> stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].fingerprint, first["jobKey"]);
  EXPECT_EQ(stored[0].idempotency_key, key);
  EXPECT_EQ(stored[0].title, "Angebot");
  EXPECT_EQ(stored[0].source_refs, std::vector<std::string>{norvash_service::source_ref(kMailbox, "INBOX", "7:1")});
  ASSERT_TRUE(stored[0].mail_kind);
  EXPECT_FALSE(stored[0].mail_kind->submitted);  // prepared, not sent while the analysis runs

  // The second start polls.
  EXPECT_EQ(started()["analysis"]["status"], "running");
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].method, "GET");
  EXPECT_EQ(sent()[1].path, "/api/mail/analyses/" + id);
  EXPECT_FALSE(sent()[1].header("Idempotency-Key"));

  // The poll that sees "completed" sends the sorting in the same call. The sorting POST is held
  // until the vault file shows the sub-job as submitted with its payload.
  service_->deliver(kAnalyze, {{"hold", true}});
  // Begins as a failure, so the later ASSERT_TRUE(third) also proves that the thread has stored
  // its answer.
  core::Result<json> third = core::fail(std::string());
  // The start blocks inside the held POST, so it needs a thread of its own while this one reads
  // the vault file.
  std::thread starting([&] { third = start(); });
  // The four are the analysis POST, the poll that saw "running", the poll that saw "completed" and
  // the sorting POST now being held.
  ASSERT_TRUE(service_->wait_for_requests(4));
  const auto on_disk = open_elsewhere(vault_file());
  // Releasing must come before join, which would otherwise wait for a start that is itself waiting
  // for the held answer.
  service_->release();
  starting.join();
  ASSERT_TRUE(on_disk && on_disk->is_object());
  const json& kind_on_disk = (*on_disk)["norvash_jobs"][0]["mailKind"];
  // Submitted with its payload and without an analysis: this state reaches the disk before the
  // service has answered. Once the POST is accepted, the payload is gone again, as checked below.
  EXPECT_EQ(kind_on_disk["submitted"], true);
  EXPECT_TRUE(kind_on_disk["pendingPayload"].is_object());
  EXPECT_TRUE(kind_on_disk["analysis"].is_null());

  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["analysis"]["status"], "completed");
  EXPECT_EQ((*third)["mailKind"]["status"], "queued");
  ASSERT_EQ(sent().size(), 4u);
  const auto sorting = sent()[3];
  EXPECT_EQ(sorting.method, "POST");
  EXPECT_EQ(sorting.path, kAnalyze);
  const std::string kind_key = sorting.header("Idempotency-Key").value_or("");
  // "tavolind-kind-" has 14 characters. The && keeps substr from running on a shorter key.
  EXPECT_TRUE(kind_key.starts_with("tavolind-kind-") && is_uuid4(kind_key.substr(14))) << kind_key;
  const json body = sorting.json();
  json categories = json::array();
  for (const auto& c : mail_kind::categories())
    categories.push_back({{"id", c.id}, {"name", c.name}, {"description", c.description}});
  EXPECT_EQ(body["categories"], categories);
  // The sorting goes out under a hash derived from the stable id, so its messageId differs from
  // that of the analysis of the same mail.
  EXPECT_EQ(body["messageId"], core::crypto::sha256_hex("tavolind-mail-kind-v1:" + kStable));
  EXPECT_EQ(body["excludeFromKnowledge"], true);
  EXPECT_EQ(body["useKnowledge"], false);
  EXPECT_FALSE(body.contains("fallbackCategoryId") || body.contains("thread"));
  EXPECT_EQ(body["text"], "Guten Tag");

  stored = jobs();
  ASSERT_TRUE(stored[0].mail_kind);
  EXPECT_TRUE(stored[0].mail_kind->submitted);
  EXPECT_FALSE(stored[0].mail_kind->pending_payload);  // accepted: waiting

  // Later starts poll the sorting until it is completed, then send nothing more.
  EXPECT_EQ(started()["mailKind"]["status"], "running");
  // Requests five and six are the two polls of the sorting, "running" above and "completed" here.
  const json done = started();
  EXPECT_EQ(done["mailKind"]["status"], "completed");
  EXPECT_EQ(done["mailKind"]["kind"], "human");
  ASSERT_EQ(sent().size(), 6u);
  EXPECT_EQ(sent()[4].method, "GET");
  EXPECT_EQ(sent()[4].path, "/api/mail/analyses/" + stored[0].mail_kind->analysis->get()["analysisId"].get<std::string>());
  // With both parts finished the start answers from the store: retryAfter is 2 instead of the
  // service's 7, and the count stays at six.
  EXPECT_EQ(started()["retryAfter"], 2);
  EXPECT_EQ(sent().size(), 6u);
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(Start, AFailedAnalysisIsAnsweredWithoutTraffic) {
  // The POST's own answer is already final here, so the second start has nothing to poll and the
  // count stays at one.
  service_->service({{"initial", "failed"}});
  unlock_with(false, false);
  EXPECT_EQ(started()["analysis"]["status"], "failed");
  const json again = started();
  EXPECT_EQ(again["retryAfter"], 2);
  EXPECT_EQ(again["mailKind"], nullptr);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Start, ACutPostIsRepeatedUnderTheSameKey) {
  unlock_with(false, false);
  service_->deliver(kAnalyze, {{"cut", true}});
  EXPECT_FALSE(refused().empty());
  ASSERT_EQ(jobs().size(), 1u);
  // The job was stored before its POST went out, and it stays without an analysis after the cut.
  // This record lets the next start repeat the request.
  EXPECT_FALSE(jobs()[0].analysis);
  const json answer = started();
  EXPECT_EQ(answer["analysis"]["status"], "queued");
  const auto posts = sent("POST", kAnalyze);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
  // Key and body are both identical, so the service can recognise the second POST as a repeat of
  // the first.
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(jobs()[0].analysis->get()["analysisId"], answer["analysis"]["analysisId"]);
}

TEST_F(Start, AMalformedStoredIdOrAnswerChangesNothing) {
  unlock_with(false, false);
  started();
  vault::Data data = held();
  const std::string good = data.norvash_jobs[0].analysis->get()["analysisId"];
  // The id becomes part of the poll's path. Cut to 34 characters it is refused before a request is
  // made, so the count stays at the one POST.
  data.norvash_jobs[0].analysis->get()["analysisId"] = good.substr(0, 34);
  qv_test::hold_unlocked(state, data);
  EXPECT_EQ(refused(), "Ungültige gespeicherte Analyse-ID.");
  EXPECT_EQ(sent().size(), 1u);

  // An answer of the wrong shape: the job stays byte for byte.
  data.norvash_jobs[0].analysis->get()["analysisId"] = good;
  qv_test::hold_unlocked(state, data);
  service_->push("/api/mail/analyses/" + good, 200, R"({"analysisId":")" + good + R"(","apiVersion":1})");
  EXPECT_EQ(refused(), norvash::kUnexpectedContent);
  EXPECT_EQ(held().norvash_jobs, data.norvash_jobs);
}

TEST_F(Start, Switches) {
  norvash::Config off = qv_test::norvash_settings();
  off.automatic_summaries = false;
  unlock(vault_with(off));
  EXPECT_EQ(refused(automatic_mail()), "Automatische Zusammenfassungen sind ausgeschaltet.");
  EXPECT_TRUE(sent().empty());

  // A suppressed mail: the automatic start sends nothing; the user's start analyses it and lifts
  // the suppression of its key and this place.
  unlock_with();
  const std::string ref = norvash_service::source_ref(kMailbox, "INBOX", "7:1");
  const std::string other_ref = norvash_service::source_ref(kMailbox, "Archiv", "9:9");
  // Either entry is enough by itself: the key covers the mail anywhere, the reference covers this
  // one place. other_ref is in both sets and belongs to another place, so it must neither match
  // nor be removed later.
  for (const std::string& entry : {kMailKey, ref}) {
    vault::Data data = held();
    data.auto_summary_suppressed = {entry, other_ref};
    qv_test::hold_unlocked(state, data);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(started(automatic_mail()), (json{{"suppressed", true}})) << entry;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(jobs().empty());
  {
    vault::Data data = held();
    data.auto_summary_suppressed = {kMailKey, ref, other_ref};
    qv_test::hold_unlocked(state, data);
  }
  started();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(held().auto_summary_suppressed, std::set<std::string>{other_ref});
}

TEST_F(Start, KnowledgePermissionAndExclusions) {
  unlock_with(true);
  // Automatic: the caller's flag is replaced by the permission.
  started(automatic_mail());
  EXPECT_EQ(sent("POST", kAnalyze).back().json()["excludeFromKnowledge"], false);
  EXPECT_TRUE(held().knowledge_exclusions.empty());

  // By the user: the caller's true stays, and the mail is excluded from now on, once.
  norvash::MailInput by_user = mail();
  by_user.subject = "Anders";  // another body, another job
  started(by_user);
  EXPECT_EQ(sent("POST", kAnalyze).back().json()["excludeFromKnowledge"], true);
  // The exclusion is recorded by mail key, not by job. The automatic start below has another
  // subject and thus another job, yet it goes out excluded too.
  EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{kMailKey});
  started(by_user);  // merged
  EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{kMailKey});

  // Now the automatic start is excluded too.
  norvash::MailInput later = automatic_mail();
  later.subject = "Später";
  started(later);
  EXPECT_EQ(sent("POST", kAnalyze).back().json()["excludeFromKnowledge"], true);

  // Without permission everything goes out excluded.
  unlock_with(false);
  // unlock_with(false) put in a fresh vault with no exclusions, so the true expected below comes
  // from the missing permission alone.
  norvash::MailInput included = automatic_mail();
  included.subject = "Ohne";
  started(included);
  EXPECT_EQ(sent("POST", kAnalyze).back().json()["excludeFromKnowledge"], true);
}

TEST_F(Start, ExpectedAddressAndTheMailsPlace) {
  unlock_with(false, false);
  // Takes the valid sample mail and changes it in one spot, so a refusal can be traced to that
  // change.
  const auto with = [](auto change) {
    json m = mail_json();
    change(m);
    return mail(m);
  };
  EXPECT_EQ(refused(with([](json& m) { m["expectedEmail"] = std::string(kEmail) + " "; })),
            "Das aktive Mailkonto hat sich geändert.");
  EXPECT_EQ(refused(with([](json& m) { m["expectedEmail"] = "bob@example.test"; })),
            "Das aktive Mailkonto hat sich geändert.");
  // One over the limit: 2,001 characters for the folder here and 101 for the id below. Exactly
  // 2,000 and 100 are accepted further down.
  EXPECT_EQ(refused(with([](json& m) { m["sourceFolder"] = std::string(2'001, 'f'); })), "Ungültige Mailzuordnung.");
  EXPECT_EQ(refused(with([](json& m) { m["sourceId"] = std::string(101, '1'); })), "Ungültige Mailzuordnung.");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(jobs().empty());

  started(with([](json& m) {
    m["expectedEmail"] = "ALICE@Example.TEST";
    m["sourceFolder"] = std::string(2'000, 'f');
    m["sourceId"] = std::string(100, '1');
  }));
  EXPECT_EQ(jobs()[0].source_refs,
            std::vector<std::string>{norvash_service::source_ref(kMailbox, std::string(2'000, 'f'), std::string(100, '1'))});

  // No place, no source reference.
  norvash::MailInput nowhere = mail(mail_json("", ""));
  // The new subject makes this a second job. Otherwise the start would merge into the first one,
  // which already has a source reference.
  nowhere.subject = "Nirgends";
  started(nowhere);
  EXPECT_TRUE(jobs()[1].source_refs.empty());
}

TEST_F(Start, TheStoreMergesRepeatedStartsAndKeepsItsLimit) {
  unlock_with(false, false);
  started();
  started(mail(mail_json("Archiv", "3:4")));
  // The three starts are a POST and two polls, after which the analysis is completed. The repeated
  // place is not added twice, so two references remain.
  started(mail(mail_json("Archiv", "3:4")));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].source_refs, (std::vector<std::string>{norvash_service::source_ref(kMailbox, "INBOX", "7:1"),
                                                             norvash_service::source_ref(kMailbox, "Archiv", "3:4")}));
  EXPECT_FALSE(jobs()[0].automatic);
  started(automatic_mail());
  // The flag only needs one automatic start to become true; the starts by the user before it left
  // it false.
  EXPECT_TRUE(jobs()[0].automatic);

  // 1,000 jobs: a new mail is refused, the stored one still merges.
  vault::Data data = held();
  // i runs from 1 to 999, which together with the job already there makes 1,000. Each filler gets
  // its own fingerprint, so none of them merge.
  for (int i = 1; i < 1'000; ++i) {
    Job filler = data.norvash_jobs[0];
    filler.fingerprint = core::crypto::sha256_hex(std::to_string(i));
    data.norvash_jobs.push_back(filler);
  }
  unlock(data);
  norvash::MailInput fresh = mail();
  fresh.subject = "Neu";
  EXPECT_EQ(refused(fresh), norvash::kJobLimit);
  EXPECT_EQ(held().norvash_jobs.size(), 1'000u);
  const std::size_t before = sent().size();
  EXPECT_TRUE(start(mail()));
  EXPECT_EQ(sent().size(), before);  // its analysis is completed: nothing to ask
  EXPECT_EQ(held().norvash_jobs.size(), 1'000u);
}

TEST_F(Start, TwoJobsOfOneFingerprintBecomeOne) {
  unlock_with(false, false);
  started(mail(mail_json("Archiv", "3:4")));  // the service knows this one, running
  started(mail(mail_json("Archiv", "3:4")));
  vault::Data data = held();
  ASSERT_EQ(data.norvash_jobs.size(), 1u);
  Job second = data.norvash_jobs[0];
  second.exclude_from_knowledge = true;
  Job first = second;  // as another device made it: no answer yet, included, from INBOX
  first.analysis.reset();
  first.exclude_from_knowledge = false;
  first.idempotency_key = "tavolind-00000000-0000-4000-8000-000000000001";
  first.source_refs = {norvash_service::source_ref(kMailbox, "INBOX", "7:1")};
  data.norvash_jobs = {first, second};
  unlock(data);

  const std::size_t before = sent().size();
  const json view = started();
  const auto now = sent();
  // One GET and no POST: the merged job takes over the analysis of the second entry, although the
  // first has none and stands in front.
  ASSERT_EQ(now.size(), before + 1);
  EXPECT_EQ(now.back().method, "GET");
  EXPECT_EQ(now.back().path, "/api/mail/analyses/" + second.analysis->get()["analysisId"].get<std::string>());
  EXPECT_EQ(view["analysis"]["analysisId"], second.analysis->get()["analysisId"]);
  EXPECT_EQ(view["excludeFromKnowledge"], true);

  for (const vault::Data& stored : {held(), from_file()}) {
    ASSERT_EQ(stored.norvash_jobs.size(), 1u);
    const Job& one = stored.norvash_jobs[0];
    // The merge keeps the idempotency key of the first entry, the exclusion if either entry has
    // it, and the references of both in list order.
    EXPECT_EQ(one.idempotency_key, first.idempotency_key);
    EXPECT_TRUE(one.exclude_from_knowledge);
    EXPECT_EQ(one.source_refs, (std::vector<std::string>{norvash_service::source_ref(kMailbox, "INBOX", "7:1"),
                                                         norvash_service::source_ref(kMailbox, "Archiv", "3:4")}));
  }
}

TEST_F(Start, NothingIsStoredWhenTheVaultMovedOrCannotBeSaved) {
  unlock_with(false, false);
  const vault::Data before = held();
  // The hook runs inside start, before the job is stored, and swaps the held vault for one with
  // another service key. The start must notice this and store nothing.
  norvash_service::testing::set_before_store([&] {
    vault::Data moved = before;
    moved.norvash->api_key = core::Secret(qv_test::norvash_key(2));
    qv_test::hold_unlocked(state, moved);
  });
  EXPECT_EQ(refused(), "Die Kontokonfiguration hat sich geändert. Bitte erneut versuchen.");
  norvash_service::testing::set_before_store([&] {
    // Built from before again, so the service key is the old one and only the account differs.
    vault::Data moved = before;
    moved.account->email = "other@example.test";
    moved.accounts.clear();
    qv_test::hold_unlocked(state, moved);
  });
  EXPECT_EQ(refused(), "Die Kontokonfiguration hat sich geändert. Bitte erneut versuchen.");
  norvash_service::testing::set_before_store({});
  EXPECT_TRUE(held().norvash_jobs.empty());

  // The hooks left a changed vault in memory; the save failure has to be tested from the original
  // state.
  qv_test::hold_unlocked(state, before);
  vault::testing::set_failure(vault::testing::Fail::commit);
  EXPECT_FALSE(refused().empty());
  EXPECT_EQ(held(), before);
  EXPECT_TRUE(from_file().norvash_jobs.empty());
  // A job that could not be saved is not sent either: storing comes before the POST, so no request
  // exists without a record of its key.
  EXPECT_TRUE(sent().empty());

  // A broken random source makes no job.
  core::crypto::testing::set_uuid_failure(0);
  EXPECT_EQ(refused(), "Eine zufällige Kennung konnte nicht erzeugt werden.");
  EXPECT_EQ(held(), before);
}

TEST_F(Start, AFailedSortingIsStoredAsTheSubJobsError) {
  // The analysis completes at its POST; the sorting POST right behind it meets a 503.
  service_->service({{"initial", "completed"}});
  unlock_with();
  // Deliveries are used up in order. This plain one goes to the analysis POST, so the 503 meets
  // the sorting POST behind it.
  service_->deliver(kAnalyze, json::object());
  service_->deliver(kAnalyze, {{"status", 503}});
  const json view = started();
  EXPECT_EQ(view["analysis"]["status"], "completed");
  EXPECT_EQ(view["retryAfter"], 60);
  EXPECT_EQ(view["mailKind"]["status"], "failed");
  EXPECT_EQ(view["mailKind"]["error"], std::string(norvash::status_sentence(503)));
  ASSERT_EQ(sent("POST", kAnalyze).size(), 2u);

  const Job stored = jobs()[0];
  ASSERT_TRUE(stored.mail_kind);
  EXPECT_EQ(stored.mail_kind->error, std::string(norvash::status_sentence(503)));
  // Unlike after an accepted POST, the payload stays. It is the recorded error that closes the
  // job, so job_open is false and no later start repeats the sorting.
  EXPECT_TRUE(stored.mail_kind->pending_payload);
  EXPECT_TRUE(stored.mail_kind->submitted);
  EXPECT_FALSE(mail_kind::job_open(stored));

  // The job is no longer open: later starts send nothing for it.
  EXPECT_EQ(started()["retryAfter"], 2);
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
