// The road from Dovecot to the semantic index and back: the new-mail monitor queues mail, each
// background pass indexes one mail per account through the fake knowledge service, and the
// search answers from the index file; with the failure classes of the indexing step.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core_api.hpp"
#include "assistant/embedding.hpp"
#include "assistant/semantic_search.hpp"
#include "assistant/semantic_service.hpp"
#include "assistant/semantic_step.hpp"
#include "cloud/customer_mail.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash_service.hpp"
#include "core/text.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "mail/incoming.hpp"
#include "net/host_override.hpp"
#include "state/preferences.hpp"
#include "support/dovecot.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/index_entries.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "support/wait.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;
using semantic_service::Task;

// Runs mail through indexing and search with a Dovecot server, a fake embedding service and a
// clock moved by hand. A test appends mail over IMAP, has it queued by the monitor or by an
// explicit enqueue, and then calls pass(), which moves the clock and gives each account one turn.
// Results are read from the status view, the search answer, the requests the service recorded, and
// the index file as decoded by a separate Python script. The state object ties this together: it
// holds the unlocked vault with accounts, queue and failures, and its scoped copies work on the
// same data.
constexpr const char* kAlice = "alice@example.test";
constexpr const char* kBob = "bob@example.test";
constexpr const char* kEmbeddings = "/api/mail/embeddings";
const qv_test::DovecotUser kBobUser{kBob, "Sesam-994"};

// The text depends on the arguments alone, so equal arguments give equal bytes and the same
// SHA-256. The tests rely on this, because the index knows a mail by that hash.
std::string message(const std::string& subject, const std::string& body = "") {
  return "From: Carla <carla@example.test>\r\n"
         "To: Alice <alice@example.test>\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Wed, 01 May 2024 09:30:00 +0200\r\n"
         "Message-ID: <" + subject + "@example.test>\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" + (body.empty() ? "Hallo, hier geht es um " + subject + ".\r\n" : body);
}

// Returns the wait status from pclose, which is 0 only for a clean exit, or -1 if no pipe could be
// opened. Error output is merged into the result so that a failing script explains itself in the
// test log.
int run(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  return ::pclose(pipe);
}

std::string script() { return std::string("/usr/bin/python3 '") + QV_SOURCE_DIR + "/tests/assistant/index_decode.py'"; }

// The fixture for all tests below: one server with two users, Alice connected from the start, and
// Bob added by the tests that need him. The fake service and the certificate come from the base
// class.
class SemanticRoad : public qv_test::FakeNorvashImapSuite {
 protected:
  void SetUp() override {
    // Requests and prepared answers of an earlier test must not be counted here; the capability
    // cache below is cleared for the same reason.
    service_->reset();
    service_->service({{"initial", "completed"}});
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
    // The semantic step and the monitor both follow clock_, so one change in pass() moves polling
    // and pauses together without any real waiting.
    semantic_service::testing::set_clock([this] { return start_ + std::chrono::milliseconds(clock_); });
    dovecot_ = std::make_unique<qv_test::Dovecot>(
        qv_test::DovecotOptions{*imap_cert_, {qv_test::kDefaultDovecotUser, kBobUser}});
    alice_ = qv_test::dovecot_account(*dovecot_);

    vault::Data data;
    data.account = alice_;
    data.accounts[core_state::mailbox_key(kAlice)] = alice_;
    data.norvash = qv_test::norvash_settings();
    // The vault is kept twice: the file is what the restart test opens, and the copy held in
    // memory is what the steps work on. The save comes first because the data is moved away by the
    // next call.
    ASSERT_TRUE(vault::save(vault::vault_path(data_.path()), data, qv_test::kSampleVaultPassword));
    qv_test::hold_unlocked(state_, std::move(data));

    preferences::Preferences prefs;
    // With this interval the monitor's next check falls due after 30 s, which is why the first
    // test advances the clock by 30,000 ms once.
    prefs.poll_seconds = 30;
    qv_test::write_file(preferences::file_path(data_.path()), preferences::to_json_text(prefs));

    services_.now_ms = [this] { return clock_; };
    services_.start_analysis = [](const norvash::MailInput& input, const core_state::AppState& state) {
      return norvash_service::start(state, input);
    };
    // The task goes through the typed reader, so a malformed task from the monitor comes back as
    // an error and never enters the queue.
    services_.enqueue_semantic = [](const core_state::AppState& state, const Value& task) -> core::Status {
      auto typed = semantic_service::read_task(core::json::from_value(task.get()));
      if (!typed) return core::fail(typed.error());
      return semantic_service::enqueue_and_save(state, std::move(*typed));
    };
    // The stub gives the same retry answer on each call, so polling an analysis job never
    // completes it in these tests.
    services_.poll_job = [](const std::string&, const core_state::AppState&) -> core::Result<Value> {
      return Value(json{{"retryAfter", 2}});
    };
  }
  void TearDown() override {
    // The clock hook captures this fixture, so it has to go before the fixture does.
    semantic_service::testing::set_clock({});
    net::testing::clear_host_overrides();
  }

  // Takes the server as an argument so that Bob can share Alice's server or have one of his own.
  mail::AccountConfig bob_on(const qv_test::Dovecot& dovecot) {
    mail::AccountConfig bob = qv_test::dovecot_account(dovecot, "Bob");
    bob.email = bob.username = kBob;
    bob.password = core::Secret(kBobUser.password);
    return bob;
  }
  // Works on a copy of the held data and puts the whole of it back, so the queue and the other
  // account are kept.
  void connect_bob(const mail::AccountConfig& bob) {
    vault::Data data = qv_test::held_data(state_);
    data.accounts[core_state::mailbox_key(kBob)] = bob;
    qv_test::hold_unlocked(state_, std::move(data));
  }
  // A copied state still shares the vault and index runtime with state_; only the scope differs.
  // What is queued through the copy is therefore seen by the next pass.
  core_state::AppState scoped(const char* email) {
    core_state::AppState s = state_;
    s.scope = core_state::mailbox_key(email);
    return s;
  }

  // Appends to `folder` of `account`; answers the message ids "<validity>:<uid>".
  std::vector<std::string> append(const mail::AccountConfig& account, const std::vector<std::string>& raws,
                                  const std::string& folder = "INBOX") {
    std::vector<std::string> ids;
    auto s = mail::connect_imap(account);
    EXPECT_TRUE(s) << s.error();
    // A function with a return value cannot use ASSERT, so it returns an empty list here to avoid
    // using a failed connection. Callers notice by the number of ids.
    if (!s) return ids;
    // The result is ignored because the folder may exist already; a real problem shows up in the
    // append that follows.
    if (folder != "INBOX") (void)s->command("CREATE \"" + folder + "\"");
    for (const std::string& raw : raws) {
      auto appended = s->append(folder, {}, raw);
      EXPECT_TRUE(appended && appended->uid && appended->uid_validity);
      if (appended && appended->uid) ids.push_back(mail::message_id(*appended->uid_validity, *appended->uid));
    }
    (void)s->logout();
    return ids;
  }
  void expunge(const mail::AccountConfig& account, const std::string& id) {
    auto s = mail::connect_imap(account);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->select("INBOX"));
    // The UID is the part after the colon, so "17:3" gives "3".
    const std::string uid = id.substr(id.find(':') + 1);
    // UID EXPUNGE removes only messages that carry the Deleted flag, so the flag has to be stored
    // first.
    ASSERT_TRUE(s->uid_store(uid, "+FLAGS.SILENT (\\Deleted)"));
    ASSERT_TRUE(s->uid_expunge(uid));
    (void)s->logout();
  }

  // One background pass at the given clock: per account its monitor step, then its turn.
  void pass(std::int64_t after_ms = 2'000) {
    // The clock moves before the steps run, so pass(59'000) does its work 59 s after the previous
    // pass.
    clock_ += after_ms;
    // The monitor step comes first for each account, so mail it has just queued can already be
    // indexed in the same pass.
    for (const core_state::AppState& account : state_.account_states()) {
      (void)incoming::process_new_mail(account, services_);
      customer_mail::semantic_step(account);
    }
  }
  // Queues ids of one folder through the search operation, as the page does; its answer, the
  // status view, fails while the index file cannot be read.
  void enqueue_only(const char* email, const std::string& folder, const std::vector<std::string>& ids) {
    (void)core_api::semantic_command(scoped(email), "enqueue", Value(json{{"folder", folder}, {"ids", ids}}));
  }
  json enqueue(const char* email, const std::string& folder, const std::vector<std::string>& ids) {
    auto answer = core_api::semantic_command(scoped(email), "enqueue", Value(json{{"folder", folder}, {"ids", ids}}));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->get() : json();
  }
  core::Result<Value> search(const char* email, const std::string& query) {
    return core_api::semantic_command(scoped(email), "search", Value(json{{"query", query}}));
  }
  // Counts are those of one account. On failure an empty value is returned, so that comparisons on
  // it fail instead of reading a missing answer.
  json status(const char* email) {
    auto answer = core_api::semantic_command(scoped(email), "status", Value(json::object()));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->get() : json();
  }
  std::string last_error() {
    auto held = state_.semantic.lock();
    const auto& error = semantic_service::runtime(**held).last_error;
    return error ? *error : std::string("(none)");
  }
  // Counts requests, not mails: a long mail sends several batches, and a search adds one for its
  // query.
  std::vector<qv_test::NorvashRequest> embeddings() const {
    std::vector<qv_test::NorvashRequest> out;
    for (auto& r : service_->requests())
      if (r.path == kEmbeddings) out.push_back(r);
    return out;
  }
  std::filesystem::path index_file() const { return semantic_service::index_path(data_.path()); }
  std::string key_hex() {
    auto key = semantic_service::search_key(state_);
    EXPECT_TRUE(key);
    return core::to_hex(key ? std::string(key->view()) : std::string());
  }
  // Each entry key and document as the second implementation reads them.
  std::vector<std::pair<std::string, json>> documents() {
    std::string out;
    EXPECT_EQ(run(script() + " documents '" + index_file().string() + "' " + key_hex(), out), 0) << out;
    std::vector<std::pair<std::string, json>> docs;
    std::size_t pos = 0;
    while (pos < out.size()) {
      const std::size_t end = out.find('\n', pos);
      const std::string line = out.substr(pos, end - pos);
      // A last line without a newline moves the position to the end, which stops the loop.
      pos = end == std::string::npos ? out.size() : end + 1;
      const std::size_t tab = line.find('\t');
      // Lines without a tab are no documents, for instance a warning from the merged error output.
      if (tab == std::string::npos) continue;
      docs.emplace_back(line.substr(0, tab), json::parse(line.substr(tab + 1)));
    }
    return docs;
  }
  // Changes the held settings and leaves the index file alone, which stays sealed under the former
  // key. Tests use this to create the mismatch.
  void set_key(unsigned seed) {
    vault::Data data = qv_test::held_data(state_);
    data.norvash = qv_test::norvash_settings(seed);
    qv_test::hold_unlocked(state_, std::move(data));
  }
  std::size_t failures() { return qv_test::held_data(state_).embedding_failures.size(); }
  // Counts the queue of the whole vault, including tasks that belong to no connected account.
  std::size_t queued() { return qv_test::held_data(state_).embedding_pending.size(); }

  qv_test::TempDir data_;
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  mail::AccountConfig alice_;
  core_state::AppState state_{data_.path()};
  incoming::Services services_;
  std::int64_t clock_ = 10'000'000;
  const semantic_service::Instant start_ = std::chrono::steady_clock::now();
};

TEST_F(SemanticRoad, FiveNewMailsAreIndexedOnePerPassAndFoundAgainAfterARestart) {
  pass(0);  // the first check stores the monitor's cursor only
  const std::vector<std::string> subjects = {"Rechnung", "Urlaub", "Termin", "Angebot", "Reise"};
  std::vector<std::string> raws;
  for (const std::string& s : subjects) raws.push_back(message(s));
  const std::vector<std::string> ids = append(alice_, raws);
  ASSERT_EQ(ids.size(), 5u);

  std::size_t indexed = 0;
  // Stops once five mails are indexed and nothing is pending; the bound of 20 keeps a stuck queue
  // from looping forever. The first round jumps 30 s so that the monitor looks for mail, the
  // others 2 s.
  for (int i = 0; i < 20 && (indexed < 5 || status(kAlice)["pending"] != 0); ++i) {
    pass(i == 0 ? 30'000 : 2'000);
    const std::size_t now_indexed = status(kAlice)["indexed"].get<std::size_t>();
    EXPECT_LE(now_indexed, indexed + 1) << "one mail per pass";
    indexed = now_indexed;
  }
  EXPECT_EQ(last_error(), "(none)");
  json st = status(kAlice);
  EXPECT_EQ(st["indexed"], 5);
  EXPECT_EQ(st["pending"], 0);
  EXPECT_EQ(st["failed"], 0);

  const std::string alice = core_state::mailbox_key(kAlice);
  const auto docs = documents();
  ASSERT_EQ(docs.size(), 5u);
  std::set<std::string> seen;
  for (const auto& [key, doc] : docs) {
    // An unknown id gives ids.size(), which the next assertion catches before it is used as an
    // index.
    const std::size_t i = std::find(ids.begin(), ids.end(), doc["source_id"].get<std::string>()) - ids.begin();
    ASSERT_LT(i, ids.size()) << doc.dump();
    // The stable id is the hash of the raw message and so does not depend on folder or UID.
    const std::string stable = core::crypto::sha256_hex(raws[i]);
    // The entry key is a JSON array in text form: mailbox key, stable id and the number of the
    // piece. A short mail has just piece 0.
    EXPECT_EQ(key, json::array({alice, stable, 0}).dump());
    EXPECT_EQ(doc["folder"], "INBOX");
    EXPECT_EQ(doc["subject"], subjects[i]);
    EXPECT_EQ(doc["summary"], "Zusammenfassung: " + subjects[i]);
    seen.insert(stable);
  }
  EXPECT_EQ(seen.size(), 5u);

  // A restart: a new state on the same directory, unlocked again.
  core_state::AppState restarted(data_.path());
  auto opened = vault::open(vault::vault_path(data_.path()), qv_test::kSampleVaultPassword);
  ASSERT_TRUE(opened) << opened.error();
  qv_test::hold_unlocked(restarted, std::move(*opened));
  // The helpers all read state_, so the reopened state has to take its place before the search.
  state_ = restarted;

  // The query's vector points between two of the mails; the test ranks them itself.
  std::vector<double> q(semantic_service::kDimensions, 0.0);
  // The vector is deliberately far from unit length, so the scores match only if the search
  // normalises the query.
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::sin(static_cast<double>(i) * 0.37) * 0.01;
  service_->embedding("worum ging es?", q);
  const std::size_t before = embeddings().size();
  auto answer = search(kAlice, "worum ging es?");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(embeddings().size(), before + 1);
  EXPECT_EQ(embeddings().back().json()["input"], json::array({"worum ging es?"}));

  auto loaded = semantic_service::load_index(state_, qv_test::norvash_settings().api_key.view());
  ASSERT_TRUE(loaded.index);
  std::vector<float> query(q.begin(), q.end());
  // The sum is taken in double and the result cast back to float. The scores are compared for
  // exact equality further down, so this has to follow the same arithmetic as the search.
  double norm = 0;
  for (float x : query) norm += static_cast<double>(x) * x;
  norm = std::sqrt(norm);
  for (float& x : query) x = static_cast<float>(static_cast<double>(x) / norm);
  std::vector<std::pair<float, std::string>> ranking;
  for (const auto& [key, entry] : qv_test::entries_of(*loaded.index)) {
    // Adds in float, one product at a time and in order. Summing in double or in another order
    // could change the last bits and break the exact comparison.
    float sum = 0;
    for (std::size_t i = 0; i < entry.vector.size(); ++i) {
      const float product = entry.vector[i] * query[i];
      sum = sum + product;
    }
    // Rounding can push the product of two unit vectors slightly past 1, hence the clamp.
    ranking.emplace_back(std::clamp(sum, -1.0f, 1.0f), entry.document.message_id);
  }
  std::sort(ranking.begin(), ranking.end(), [](auto& a, auto& b) { return a.first > b.first; });

  const json hits = answer->get()["hits"];
  ASSERT_EQ(hits.size(), 5u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The exact count means that a hit carrying any further member fails the test, even if the six
    // expected ones are present.
    EXPECT_EQ(hits[i].size(), 6u) << hits[i].dump();
    EXPECT_EQ(hits[i]["messageId"], ranking[i].second) << i;
    const double score = hits[i]["score"].get<double>();
    EXPECT_EQ(score, static_cast<double>(ranking[i].first)) << i;
    for (const char* member : {"folder", "id", "messageId", "score", "subject", "summary"})
      EXPECT_TRUE(hits[i].contains(member)) << member;
  }
}

TEST_F(SemanticRoad, ASecondAccountSeesOnlyItsOwnMail) {
  const mail::AccountConfig bob = bob_on(*dovecot_);
  connect_bob(bob);
  enqueue(kAlice, "INBOX", append(alice_, {message("Rechnung")}));
  pass();
  ASSERT_EQ(status(kAlice)["indexed"], 1) << last_error();

  // Nothing of Bob's is indexed yet: no embedding is asked for.
  const std::size_t before = embeddings().size();
  auto empty = search(kBob, "Rechnung");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), core_api::kNothingIndexed);
  EXPECT_EQ(embeddings().size(), before);

  // Bob's mail has the same subject as Alice's but another body, so the two differ in hash and a
  // mix-up would show.
  enqueue(kBob, "INBOX", append(bob, {message("Rechnung", "Bobs eigene Rechnung.\r\n")}));
  pass();
  ASSERT_EQ(status(kBob)["indexed"], 1) << last_error();
  EXPECT_EQ(status(kAlice)["indexed"], 1);
  auto hits = search(kBob, "Rechnung");
  ASSERT_TRUE(hits) << hits.error();
  // Both accounts' entries exist by now, so a single hit shows that the search keeps to the
  // account that asks.
  ASSERT_EQ(hits->get()["hits"].size(), 1u);
  EXPECT_EQ(hits->get()["hits"][0]["messageId"],
            core::crypto::sha256_hex(message("Rechnung", "Bobs eigene Rechnung.\r\n")));
}

TEST_F(SemanticRoad, AnUnchangedMailQueuedAgainAfterAMoveIsOnlyRefreshed) {
  // The analysis stays queued, so the mail is first indexed with an empty summary, which the
  // refresh can later fill.
  service_->service({{"initial", "queued"}});
  const std::string raw = message("Umzug");
  enqueue(kAlice, "INBOX", append(alice_, {raw}));
  pass();
  ASSERT_EQ(status(kAlice)["indexed"], 1) << last_error();
  EXPECT_EQ(documents().at(0).second["summary"], "");
  const std::size_t before = embeddings().size();

  // The analysis completed meanwhile; the mail now lies in another folder.
  {
    // The block ends before the next pass so that the vault lock is free again when the step needs
    // it.
    auto guard = state_.vault.lock();
    vault::Data& data = (**guard)->data;
    norvash::Job job;
    job.fingerprint = std::string(64, 'f');
    job.idempotency_key = "tavolind-x";
    job.account_id = core_state::mailbox_key(kAlice);
    // The job belongs to the mail through the account and this hash; with another hash the summary
    // would not be found for it.
    job.message_id = core::crypto::sha256_hex(raw);
    job.title = "Umzug";
    job.analysis = Value(json{{"status", "completed"}, {"result", {{"summary", "Später zusammengefasst"}}}});
    data.norvash_jobs.push_back(job);
  }
  // The same bytes in another folder get a new source id but keep their hash, so the step can
  // recognise the mail.
  const std::vector<std::string> moved = append(alice_, {raw}, "Archiv");
  enqueue(kAlice, "Archiv", moved);
  pass();
  EXPECT_EQ(last_error(), "(none)");
  // Folder, source id and summary change while the text does not, so the existing vectors are kept
  // and no request is sent.
  EXPECT_EQ(embeddings().size(), before);
  const auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].second["folder"], "Archiv");
  EXPECT_EQ(docs[0].second["source_id"], moved.at(0));
  EXPECT_EQ(docs[0].second["summary"], "Später zusammengefasst");
}

TEST_F(SemanticRoad, LastingFailuresBecomeFailures) {
  const std::vector<std::string> ids = append(alice_, {message("Weg"), message("Anders")});
  // The id stays well formed but points at nothing, as when a mail is deleted between queuing and
  // indexing.
  expunge(alice_, ids[0]);
  enqueue(kAlice, "INBOX", {ids[0]});
  pass();
  EXPECT_NE(last_error().find("nicht mehr vorhanden"), std::string::npos) << last_error();
  EXPECT_EQ(status(kAlice)["failed"], 1);
  EXPECT_EQ(status(kAlice)["pending"], 0);

  // A task whose stable id names another mail than the one found under its id.
  {
    auto guard = state_.vault.lock();
    (**guard)->data.embedding_pending.push_back(Task{kAlice, "INBOX", ids[1], std::string(64, 'a')});
  }
  pass();  // the pause of nothing: lasting failures do not pause
  EXPECT_EQ(last_error(), semantic_service::kMailChanged);
  const vault::Data data = qv_test::held_data(state_);
  ASSERT_EQ(data.embedding_failures.size(), 2u);
  EXPECT_EQ(data.embedding_failures[1].error, semantic_service::kMailChanged);
  // Both tasks have left the queue for the failure list. Neither got as far as asking for
  // embeddings, so no index file was created either.
  EXPECT_TRUE(data.embedding_pending.empty());
  EXPECT_TRUE(embeddings().empty());
  EXPECT_FALSE(std::filesystem::exists(index_file()));

  // A task of no account is never taken.
  {
    auto guard = state_.vault.lock();
    (**guard)->data.embedding_pending.push_back(Task{"ALICE@example.test", "INBOX", ids[1], ""});
  }
  // The address differs from Alice's in case only. After two passes the task is still queued, so
  // it is neither matched loosely nor thrown away.
  pass();
  pass();
  EXPECT_EQ(queued(), 1u);
}

TEST_F(SemanticRoad, APassingServiceFailurePausesAMinuteUnlessMailIsQueued) {
  const std::vector<std::string> ids = append(alice_, {message("Eins"), message("Zwei")});
  // Covers a single request; after it the service answers normally again.
  service_->push(kEmbeddings, 503, R"({"error":"busy"})");
  enqueue(kAlice, "INBOX", {ids[0]});
  pass();
  EXPECT_NE(last_error(), "(none)");
  EXPECT_EQ(embeddings().size(), 1u);
  EXPECT_EQ(queued(), 1u);
  EXPECT_FALSE(status(kAlice)["error"].is_null());
  pass(59'000);  // 59 s after the failure
  EXPECT_EQ(embeddings().size(), 1u);
  // Now 60 s have passed since the failure, so the second request goes out and the mail is
  // indexed.
  pass(1'000);
  EXPECT_EQ(embeddings().size(), 2u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(status(kAlice)["indexed"], 1);

  // Queuing mail ends a pause at once and clears the error.
  service_->push(kEmbeddings, 503, R"({"error":"busy"})");
  enqueue(kAlice, "INBOX", {ids[1]});
  pass();
  EXPECT_EQ(embeddings().size(), 3u);
  // The same id is queued again during the pause. The next pass comes just 2 s later and still
  // sends the fourth request, so it is the queuing that ended the pause.
  const json st = enqueue(kAlice, "INBOX", {ids[1]});
  EXPECT_TRUE(st["error"].is_null());
  pass();
  EXPECT_EQ(embeddings().size(), 4u);
  EXPECT_EQ(status(kAlice)["indexed"], 2);
}

TEST_F(SemanticRoad, ANewKeyWhileEmbeddingWritesNothing) {
  const std::vector<std::string> ids = append(alice_, {message("Eins"), message("Zwei")});
  enqueue(kAlice, "INBOX", {ids[0]});
  pass();
  ASSERT_EQ(status(kAlice)["indexed"], 1) << last_error();
  const std::string before = qv_test::read_file(index_file());

  enqueue(kAlice, "INBOX", {ids[1]});
  // The service holds back its answer until release(), which gives the test time to change the key
  // in the middle of a step.
  service_->deliver(kEmbeddings, {{"hold", true}});
  // The pass blocks on the held answer, so it needs a thread of its own.
  std::thread step([&] { pass(); });
  const bool asked = qv_test::wait_until([&] { return embeddings().size() >= 2; });
  // Setting the key takes the vault while the step is waiting, so the step must not keep the vault
  // locked during a request; otherwise both sides would wait for each other.
  if (asked) set_key(2);
  service_->release();
  // The release and the join happen whether or not the request came, and the assertion waits until
  // after them: leaving the test with a joinable thread would end the whole process.
  step.join();
  ASSERT_TRUE(asked) << "the second mail's embeddings were never asked for: " << last_error();
  EXPECT_EQ(last_error(), semantic_service::kSettingsChanged);
  EXPECT_EQ(qv_test::read_file(index_file()), before);
  // The task is not lost; it stays queued for a later step under the new key.
  EXPECT_EQ(queued(), 1u);
}

TEST_F(SemanticRoad, AfterANewKeyTheNextStepRebuildsTheIndex) {
  const std::vector<std::string> ids = append(alice_, {message("Eins"), message("Zwei")});
  enqueue(kAlice, "INBOX", {ids[0]});
  pass();
  ASSERT_EQ(status(kAlice)["indexed"], 1) << last_error();
  const std::string old_file = qv_test::read_file(index_file());

  set_key(2);
  // A search merely reads: under the new key it refuses and leaves the old file in place. The
  // rebuild is left to the next indexing step.
  auto refused = search(kAlice, "Eins");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), semantic::kSpaceChanged);
  EXPECT_EQ(qv_test::read_file(index_file()), old_file);

  enqueue(kAlice, "INBOX", {ids[1]});
  pass();
  EXPECT_EQ(last_error(), "(none)");
  // The old index is kept as the backup, byte for byte, instead of being overwritten.
  EXPECT_EQ(qv_test::read_file(vault::backup_path(index_file())), old_file);
  EXPECT_EQ(status(kAlice)["indexed"], 1);  // the new index holds the new mail only
  auto found = search(kAlice, "Zwei");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->get()["hits"].size(), 1u);
}

TEST_F(SemanticRoad, AnUnreadablePlaintextIsNeverReplaced) {
  const std::vector<std::string> ids = append(alice_, {message("Eins")});
  auto key = semantic_service::search_key(state_);
  ASSERT_TRUE(key);
  // Sealed with the right key, so the envelope opens and only its content is no index. Unlike a
  // changed key, this must not lead to a rebuild.
  auto sealed = vault::seal_envelope("kein Index", key->view());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(vault::write_durable(index_file(), *sealed));
  const std::string before = qv_test::read_file(index_file());
  // The plain enqueue helper would fail here, as its status view needs a readable index. The task
  // is queued all the same.
  enqueue_only(kAlice, "INBOX", ids);
  EXPECT_EQ(queued(), 1u);
  pass();
  EXPECT_EQ(last_error(), "Der Passwortspeicher ist beschädigt.");
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(qv_test::read_file(index_file()), before);
  // The index is read before the service is asked, so a damaged file costs no request.
  EXPECT_TRUE(embeddings().empty());
}

TEST_F(SemanticRoad, AFullIndexTakesNoNewMailButRefreshesItsOwn) {
  const std::string raw = message("Eins");
  const std::vector<std::string> ids = append(alice_, {raw, message("Zwei")});
  enqueue(kAlice, "INBOX", {ids[0]});
  pass();
  ASSERT_EQ(status(kAlice)["indexed"], 1) << last_error();
  std::string out;
  // The script fills the index to 50,000 entries under Bob's key, with Alice's one mail among
  // them.
  ASSERT_EQ(run(script() + " fill '" + index_file().string() + "' " + key_hex() + " " +
                    core_state::mailbox_key(kBob) + " 50000",
                out),
            0)
      << out;
  const std::size_t before = embeddings().size();

  enqueue(kAlice, "INBOX", {ids[1]});
  pass();
  EXPECT_EQ(last_error(), semantic::kIndexFull);
  EXPECT_EQ(failures(), 1u);
  // A full index is noticed before the request, so no embeddings are fetched that could not be
  // stored.
  EXPECT_EQ(embeddings().size(), before);

  const std::vector<std::string> moved = append(alice_, {raw}, "Archiv");
  enqueue(kAlice, "Archiv", moved);
  pass();
  EXPECT_EQ(last_error(), "(none)");
  auto loaded = semantic_service::load_index(state_, qv_test::norvash_settings().api_key.view());
  ASSERT_TRUE(loaded.index);
  // The refresh replaces an entry in place, so the count stays at 50,000 and the limit does not
  // stand in its way.
  EXPECT_EQ(loaded.index->size(), 50'000u);
  const semantic::Entry entry = loaded.index->at(
      semantic::entry_key(core_state::mailbox_key(kAlice), core::crypto::sha256_hex(raw), 0));
  EXPECT_EQ(entry.document.folder, "Archiv");
  EXPECT_EQ(entry.document.source_id, moved.at(0));
}

TEST_F(SemanticRoad, AnUnreachableMailServerHoldsBackItsAccountOnly) {
  // Bob gets a server of his own, so stopping Alice's leaves his reachable.
  qv_test::Dovecot other(qv_test::DovecotOptions{*imap_cert_, {kBobUser}});
  const mail::AccountConfig bob = bob_on(other);
  connect_bob(bob);
  enqueue(kAlice, "INBOX", append(alice_, {message("Eins")}));
  const std::vector<std::string> bobs = append(bob, {message("B1"), message("B2")});
  enqueue(kBob, "INBOX", bobs);
  // Stopped only after her mail is queued, so that her task meets the missing server and not an
  // empty queue.
  dovecot_.reset();  // Alice's server is gone

  pass();
  EXPECT_EQ(status(kBob)["indexed"], 1) << last_error();
  pass();
  EXPECT_EQ(status(kBob)["indexed"], 2) << last_error();
  // An unreachable server counts as passing: her task stays pending and is not recorded as failed.
  // It also sets no pause for Bob, who gets one mail indexed in each of the two passes.
  EXPECT_EQ(status(kAlice)["pending"], 1);
  EXPECT_EQ(status(kAlice)["failed"], 0);
}

// The router passes the service's models through whatever their shape, also without payload.
TEST_F(SemanticRoad, TheModelsPassThroughTheRouter) {
  // The second element is a plain string, so code that expects objects or rebuilds known members
  // would change the list.
  service_->push("/api/mail/models", 200, R"([{"id":"x","extra":[1,2]},"frei"])");
  auto models = core_api::command(scoped(kAlice), "semantic_request", Value(json{{"operation", "models"}}));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->get(), json::parse(R"([{"id":"x","extra":[1,2]},"frei"])"));
  // Sent without a scope and without a payload; the status must still be answered.
  auto status = core_api::command(state_, "semantic_request", Value(json{{"operation", "status"}}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->get()["enabled"], true);
  EXPECT_EQ(service_->requests().back().method, "GET");
}

TEST_F(SemanticRoad, ALongMailGoesInBatchesOfSixteen) {
  std::string body;
  // 375 lines of 200 emoji make 75,000 characters of four UTF-8 bytes each, about 300,000 bytes of
  // text.
  for (int line = 0; line < 375; ++line) {
    for (int i = 0; i < 200; ++i) body += "\U0001F600";
    body += "\r\n";
  }
  const std::string raw = message("Lang", body);
  const std::vector<std::string> ids = append(alice_, {raw});
  enqueue(kAlice, "INBOX", ids);
  pass();
  ASSERT_EQ(last_error(), "(none)");
  std::vector<std::size_t> sizes;
  for (const auto& r : embeddings()) sizes.push_back(r.json()["input"].size());
  EXPECT_EQ(documents().size(), 40u);
  // The mail is cut into 40 pieces, sent as 16 + 16 + 8, and each piece becomes its own document
  // in the index.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 8}));

  // AI switched off while the first batch is under way: the second is never sent.
  const std::string changed = message("Lang2", body);
  // The new subject changes the hash, so the mail counts as new and its pieces are embedded again.
  enqueue(kAlice, "INBOX", append(alice_, {changed}));
  service_->deliver(kEmbeddings, {{"hold", true}});
  const std::size_t before = embeddings().size();
  std::thread step([&] { pass(); });
  const bool asked = qv_test::wait_until([&] { return embeddings().size() >= before + 1; });
  // The first batch is still held at this point, so the switch takes effect between two batches.
  if (asked) {
    auto guard = state_.vault.lock();
    (**guard)->data.ai_disabled = true;
  }
  service_->release();
  step.join();
  ASSERT_TRUE(asked) << "the first batch of the changed mail was never sent: " << last_error();
  EXPECT_EQ(last_error(), "KI-Funktionen sind ausgeschaltet.");
  // One more request, not three: the setting is read again before the next batch is sent.
  EXPECT_EQ(embeddings().size(), before + 1);
}

}  // namespace
