// The customer-mail hand-over from a real Dovecot (an inbox and a sent folder) to the test
// knowledge service, on the job's injected clock; replies go out through the core's own send
// to the aiosmtpd peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core_api.hpp"
#include "cloud/customer_mail.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash.hpp"
#include "knowledge/norvash_service.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "mail/incoming.hpp"
#include "net/host_override.hpp"
#include "state/customer_mail_runtime.hpp"
#include "state/preferences.hpp"
#include "support/dovecot.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

const json kFirst = json::parse(R"({"scope":"address","address":"Kunde@Firma.de","since":"2024-01-01T00:00:00Z"})");
// This source carries no "scope" member and still has to match by its address alone.
const json kSecond = json::parse(R"({"address":"zweite@kunde.de","since":"2024-01-01T00:00:00Z"})");

// The date, 1 May 2024, lies after the `since` of both sources, so a mail is in or out of scope by
// its address. The subject also becomes the Message-ID, so use a different one-word subject for
// each mail.
std::string mail_text(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& body = "Guten Tag,\r\nhier die Unterlagen.\r\n") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Wed, 01 May 2024 10:00:00 +0200\r\nMessage-ID: <" + subject +
         "@firma.de>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// The only part is a PDF attachment, which leaves the hand-over no text to send although the
// sender and date are in scope.
std::string attachment_only(const std::string& from, const std::string& to) {
  return "From: " + from + "\r\nTo: " + to +
         "\r\nSubject: Anhang\r\nDate: Wed, 01 May 2024 10:00:00 +0200\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
}

// Each test gets its own Dovecot, one unlocked account and a clock that moves only when told. A
// test appends mail, calls run(), then compares what the service was sent with the cursor in the
// vault and the account's entry in the runtime.
class HandOver : public qv_test::FakeNorvashImapSuite {
 protected:
  // The service and its cached capabilities outlive a test, so both are cleared first. With the
  // cache empty, the first run asks for the capabilities again, which the last test relies on when
  // it waits for two requests.
  void SetUp() override {
    service_->reset();
    sources({kFirst});
    service_->route();
    (*norvash_service::capability_cache().lock())->clear();
    // The start lies an hour past the clock's default value, and a first run(0) is already due
    // there.
    clock_ = customer_mail::Instant{} + std::chrono::hours(1);
    // The hook reads clock_ through `this` at each call, so run() only has to change the member.
    // TearDown must take the hook out before the fixture is gone.
    customer_mail::testing::set_clock([this] { return clock_; });
    dovecot_ = std::make_unique<qv_test::Dovecot>(qv_test::DovecotOptions{*imap_cert_});
    alice_ = qv_test::dovecot_account(*dovecot_);

    vault::Data data;
    data.account = alice_;
    // The same key is used by scoped(), entry() and the exclusions below, so the account has to be
    // filed under it.
    data.accounts[core_state::mailbox_key(alice_.email)] = alice_;
    data.norvash = qv_test::norvash_settings();
    data.norvash->knowledge_storage = true;
    data.norvash->customer_mail_sync = true;
    // Save first: the hold below moves `data` away.
    ASSERT_TRUE(vault::save(vault::vault_path(dir_.path()), data, qv_test::kSampleVaultPassword));
    qv_test::hold_unlocked(state_, std::move(data));
    // Thirty seconds is the step the tests use, so a run(30) after a finished or failed run is due
    // again.
    poll_seconds(30);
  }
  // These hooks are process-wide and would leak into the next test. A time-out of 0 brings back
  // the exchange's own.
  void TearDown() override {
    (void)norvash::testing::set_timeout(std::chrono::milliseconds(0));
    customer_mail::testing::set_clock({});
    net::testing::clear_host_overrides();
  }

  // Replaces the whole list the service reports. Called between two runs, it changes which mail
  // the next run finds in scope.
  void sources(const std::vector<json>& list) { service_->service({{"sources", list}}); }
  // Writes a complete preferences file, so everything but the interval falls back to its default.
  // It may be called again after SetUp, as the test without polling does.
  void poll_seconds(std::uint64_t seconds) {
    preferences::Preferences prefs;
    prefs.poll_seconds = seconds;
    ASSERT_TRUE(vault::write_durable(preferences::file_path(dir_.path()), preferences::to_json_text(prefs)));
  }
  // The copy is narrowed to one mailbox but shares the vault and the runtime with state_. That is
  // why cursor() and entry() can read the results of a run from state_.
  core_state::AppState scoped() {
    core_state::AppState s = state_;
    s.scope = core_state::mailbox_key(alice_.email);
    return s;
  }
  // The answer to CREATE is dropped. A folder that could not be made shows up later, as a missing
  // cursor or the no-sent-folder error.
  void create(const std::string& folder) {
    auto s = mail::connect_imap(alice_);
    ASSERT_TRUE(s) << s.error();
    (void)s->command("CREATE \"" + folder + "\"");
    (void)s->logout();
  }
  // Appends to `folder`; answers the message id "<validity>:<uid>".
  std::string append(const std::string& raw, const std::string& folder = "INBOX") {
    auto s = mail::connect_imap(alice_);
    // ASSERT needs a void function, so the failure is noted with EXPECT and the next line leaves
    // before the session is used.
    EXPECT_TRUE(s) << s.error();
    if (!s) return "";
    auto appended = s->append(folder, {}, raw);
    (void)s->logout();
    // The tests compare cursors with exact UIDs, so the server has to report both the UID and the
    // UIDVALIDITY of the appended mail.
    EXPECT_TRUE(appended && appended->uid && appended->uid_validity);
    return appended && appended->uid ? mail::message_id(*appended->uid_validity, *appended->uid) : "";
  }
  // One hand-over after `seconds` on the job's clock.
  void run(int seconds) {
    // Steps add up: run(29) followed by run(1) stands 30 seconds after the previous run. The
    // hand-over is finished when this returns, so results can be read at once.
    clock_ += std::chrono::seconds(seconds);
    customer_mail::hand_over(scoped());
  }
  // Returns a copy, so the runtime lock is free again before the caller looks at it. A runtime
  // that no run has filled fails the test; an account without an entry just reads as a default
  // AccountRun.
  customer_mail::AccountRun entry() {
    auto held = state_.customer_mail.lock();
    EXPECT_TRUE(held && **held);
    if (!held || !**held) return {};
    const auto& accounts = (***held).accounts;
    const auto found = accounts.find(core_state::mailbox_key(alice_.email));
    return found == accounts.end() ? customer_mail::AccountRun{} : found->second;
  }
  // Lists attempts, not successes: a post answered with 503 or with a malformed body counts too.
  // The list grows over the whole test, since only SetUp resets the service.
  std::vector<json> posted() {
    std::vector<json> bodies;
    for (const auto& request : service_->requests())
      if (request.path == customer_mail::kMessagesPath) bodies.push_back(request.json());
    return bodies;
  }
  // Empty until a run has placed a cursor for the folder. The key also takes in the API key and
  // the account, so it has to be built from the same settings the run used.
  std::optional<vault::Cursor> cursor(const std::string& folder) {
    const vault::Data data = qv_test::held_data(state_);
    const std::string key = customer_mail::cursor_key(data.norvash->api_key.view(), alice_, folder);
    const auto found = data.customer_mail_cursors.find(key);
    return found == data.customer_mail_cursors.end() ? std::nullopt : std::optional(found->second);
  }
  // "4242:7" gives 7. The empty id of a failed append has no digits, and stoul throws on it.
  std::uint32_t uid_of(const std::string& id) { return static_cast<std::uint32_t>(std::stoul(id.substr(id.find(':') + 1))); }

  // The order counts: state_ is built from the path of dir_, and members are destroyed in reverse,
  // so the directory outlasts the state and the server.
  qv_test::TempDir dir_;
  core_state::AppState state_{dir_.path()};
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  mail::AccountConfig alice_;
  customer_mail::Instant clock_;
};

// Follows one mailbox from its first run, which only places cursors, to a mail in each folder,
// with mail out of scope and excluded mail passed over on the way.
TEST_F(HandOver, CustomerMailOfBothFoldersGoesOverOnce) {
  create("Sent");
  (void)append(mail_text("kunde@firma.de", alice_.email, "alt"));  // there before: never handed over
  run(0);
  ASSERT_TRUE(cursor("INBOX"));
  ASSERT_TRUE(cursor("Sent"));
  // The old mail has UID 1, so the inbox cursor starts behind it. The empty sent folder starts at
  // 0, and its first mail will count as new.
  EXPECT_EQ(cursor("INBOX")->uid, 1u);
  EXPECT_EQ(cursor("Sent")->uid, 0u);
  EXPECT_TRUE(posted().empty());
  // The streamed part is evaluated only when the check fails, so an empty error is not
  // dereferenced.
  EXPECT_FALSE(entry().error) << *entry().error;
  EXPECT_EQ(entry().sources, 1u);

  const std::string incoming = append(mail_text("KUNDE@firma.de", alice_.email, "neu"));
  run(29);
  EXPECT_TRUE(posted().empty());  // not due before max(pollSeconds, 30)
  run(1);
  ASSERT_EQ(posted().size(), 1u);
  const json in = posted()[0];
  // The exact count makes the test fail when a member is added to or dropped from the posted mail.
  EXPECT_EQ(in.size(), 13u);
  EXPECT_EQ(in["direction"], "incoming");
  // The sender is passed on as written, while the recipient of the outgoing mail below arrives in
  // lower case.
  EXPECT_EQ(in["from"], "KUNDE@firma.de");
  EXPECT_EQ(in["accountEmail"], alice_.email);
  EXPECT_EQ(in["subject"], "neu");
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(incoming));
  EXPECT_EQ(entry().stored, 1u);

  // A reply in the sent folder; an out-of-scope mail and an excluded mail in the inbox.
  (void)append(mail_text(alice_.email, "Kunde <kunde@FIRMA.de>", "antwort"), "Sent");
  const std::string other = append(mail_text("jemand@anders.de", alice_.email, "fremd"));
  const std::string excluded = append(mail_text("kunde@firma.de", alice_.email, "ausgeschlossen"));
  // An exclusion is filed under the mail's stableId, which only the mail core can tell, so the
  // mail is fetched once to learn it.
  auto fetched = mail::request_with_cache(alice_, "get", Value(json{{"folder", "INBOX"}, {"id", excluded}}), dir_.path());
  ASSERT_TRUE(fetched) << fetched.error();
  // Taken after the last run so that the cursors it stored are still in the copy when it is put
  // back.
  vault::Data data = qv_test::held_data(state_);
  data.knowledge_exclusions.insert(core_state::mailbox_key(alice_.email) + ":" +
                                   fetched->get()["stableId"].get<std::string>());
  qv_test::hold_unlocked(state_, std::move(data));

  run(2);  // the 2-s follow-up after the folder that had new mail
  run(2);
  // Two runs bring just one more post: the reply. The two inbox mails are left out.
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[1]["direction"], "outgoing");
  EXPECT_EQ(posted()[1]["to"], json::array({"kunde@firma.de"}));
  // Mail that is not posted still moves the cursor. `excluded` came last, so its UID covers
  // `other` as well, which the next check confirms.
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(excluded));
  EXPECT_GT(uid_of(excluded), uid_of(other));
  EXPECT_EQ(entry().stored, 2u);
  EXPECT_FALSE(entry().error);

  // The knowledge status view shows the figures once the run let go of the runtime.
  auto status = norvash_service::status(state_, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->get()["customerMail"],
            json::parse(R"({"error":null,"mailboxError":null,"mailboxes":0,"sources":1,"stored":2})"));
}

// A mail in scope that has no text is not skipped. The cursor stops right before it, and later
// mail in the folder waits even when it belongs to another source.
TEST_F(HandOver, AMailWithoutTextHaltsTheMailboxUntilItsSourceGoes) {
  create("Sent");
  sources({kFirst, kSecond});
  run(0);
  // Appended first for the lower UID, so that the second mail has to wait behind it.
  const std::string blocked = append(attachment_only("kunde@firma.de", alice_.email));
  const std::string later = append(mail_text("zweite@kunde.de", alice_.email, "zweite"));
  run(30);
  EXPECT_EQ(entry().error, customer_mail::kNoText);
  EXPECT_TRUE(posted().empty());
  // One less than the blocked UID means that mail is the next one to be examined.
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(blocked) - 1);

  run(30);  // at next_run it stops at the same mail
  EXPECT_EQ(entry().error, customer_mail::kNoText);
  EXPECT_TRUE(posted().empty());

  // Without kFirst the blocked mail is out of scope and is passed, so this one run also reaches
  // the mail of kSecond.
  sources({kSecond});
  run(30);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["subject"], "zweite");
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(later));
  EXPECT_FALSE(entry().error);
}

TEST_F(HandOver, AServiceThatFailsIsAskedAgainAtNextRunOnly) {
  create("Sent");
  run(0);
  const std::string id = append(mail_text("kunde@firma.de", alice_.email, "neu"));
  // A pushed answer serves one request; after it the service answers normally again.
  service_->push(std::string(customer_mail::kMessagesPath), 503, R"({"error":"down"})");
  run(30);
  EXPECT_EQ(entry().error, std::string(norvash::status_sentence(503)));
  // The refused post is counted, and the cursor below stays before the mail so that it will be
  // sent again.
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(id) - 1);
  run(2);
  run(2);
  EXPECT_EQ(posted().size(), 1u);  // not on every tick
  // 2 + 2 + 26 makes 30 seconds since the failure, when the same mail is posted a second time.
  run(26);
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(id));
  EXPECT_FALSE(entry().error);
}

// Each case spoils one answer and must leave the whole cursor, validity included, as it was. The
// same waiting mail serves every case, since none of them passes it.
TEST_F(HandOver, MalformedAnswersMoveNoCursor) {
  create("Sent");
  run(0);
  const auto before = cursor("INBOX");
  const std::string id = append(mail_text("kunde@firma.de", alice_.email, "neu"));
  struct Case {
    std::string path;
    std::string body;
    std::string sentence;
  };
  // The spoiled answers are valid JSON sent with status 200, so only the checks on their members
  // can refuse them: a wrong container, a numeric apiVersion, a negative or quoted count.
  const std::vector<Case> cases = {
      {std::string(customer_mail::kSourcesPath), R"({"apiVersion":"1","sources":{}})", customer_mail::kNoSources},
      {std::string(customer_mail::kSourcesPath), R"({"apiVersion":1,"sources":[]})", customer_mail::kBadSources},
      {std::string(customer_mail::kMessagesPath), R"({"apiVersion":"1","stored":-1})", customer_mail::kNotStored},
      {std::string(customer_mail::kMessagesPath), R"({"apiVersion":"1","stored":"1"})", customer_mail::kNotStored},
      {std::string(customer_mail::kMessagesPath), R"({"apiVersion":1,"stored":1})", customer_mail::kNotStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service_->push(c.path, 200, c.body);
    run(30);
    EXPECT_EQ(entry().error, c.sentence);
    EXPECT_EQ(cursor("INBOX"), before);
  }
  // A `since` that is not RFC 3339 matches nothing: the mail is examined and passed.
  sources({json::parse(R"({"address":"kunde@firma.de","since":"01.01.2024"})")});
  // posted() already holds the attempts of the message cases, so the count is compared instead of
  // expecting an empty list.
  const std::size_t sent = posted().size();
  run(30);
  EXPECT_EQ(posted().size(), sent);
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(id));
}

// The reply leaves over SMTP, the core files a copy in the sent folder, and the hand-over picks it
// up from there.
TEST_F(HandOver, AReplySentThroughTheCoreGoesOverFromItsSentCopy) {
  create("Sent");
  qv_test::SmtpPeer smtp(ca_->ca());
  // The same mailbox, now with the SMTP peer as its outgoing server. It replaces the entry made in
  // SetUp, and cursor() still finds its key through alice_.
  const mail::AccountConfig sender = qv_test::dovecot_account(*dovecot_, alice_.name, &smtp);
  vault::Data data = qv_test::held_data(state_);
  data.account = sender;
  data.accounts[core_state::mailbox_key(sender.email)] = sender;
  qv_test::hold_unlocked(state_, std::move(data));
  // Must come before the send: a copy already lying there at the first run would be taken as old
  // mail and left out.
  run(0);

  // The page's send: the mail request keeps a sent copy as the device preference says.
  const json reply = {{"to", "Kunde <Kunde@Firma.de>"},
                      {"subject", "Re: Angebot"},
                      {"body", "Guten Tag,\nanbei das Angebot."},
                      {"idempotencyKey", "7f9619ff-8b86-4d01-b42d-00c04fc964ff"}};
  auto sent = core_api::command(state_, "mail_request", Value(json{{"operation", "send"}, {"payload", reply}}));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->get(), json({{"ok", true}, {"warning", nullptr}}));
  ASSERT_EQ(smtp.deliveries().size(), 1u);

  run(30);
  ASSERT_EQ(posted().size(), 1u);
  const json out = posted()[0];
  EXPECT_EQ(out["direction"], "outgoing");
  EXPECT_EQ(out["to"], json::array({"kunde@firma.de"}));
  EXPECT_EQ(out["subject"], "Re: Angebot");
  EXPECT_EQ(out["from"], alice_.email);
  // Looks for one sentence only, so the line ends the mail gained on its way do not matter.
  EXPECT_NE(out["text"].get<std::string>().find("anbei das Angebot."), std::string::npos);
  ASSERT_TRUE(cursor("Sent"));
  EXPECT_EQ(cursor("Sent")->uid, 1u);
  EXPECT_FALSE(entry().error);
}

TEST_F(HandOver, AnAnswerHeldPastTheTimeOutOrTooLargeMovesNoCursor) {
  create("Sent");
  run(0);
  const auto before = cursor("INBOX");
  const std::string id = append(mail_text("kunde@firma.de", alice_.email, "neu"));
  // Without the hook the held answers would have to outlast the exchange's own time-out, so the
  // test is skipped.
  if (!norvash::testing::set_timeout(std::chrono::seconds(1))) GTEST_SKIP() << "a build without test seams";

  auto late = [](std::string body) {
    qv_test::NorvashAnswer a(200, std::move(body));
    a.delay = 3;
    return a;
  };
  auto huge = [](std::string body) {
    qv_test::NorvashAnswer a(200, std::move(body));
    a.json_pad = 10'000'000;
    return a;
  };
  // Both texts are answers the hand-over would accept, so a refusal can only come from the delay
  // or the size.
  const std::string sources = json{{"apiVersion", "1"}, {"sources", json::array({kFirst})}}.dump();
  const std::string stored = R"({"apiVersion":"1","stored":1})";
  struct Case {
    const char* what;
    std::string path;
    qv_test::NorvashAnswer answer;
    std::string sentence;
    std::chrono::milliseconds timeout;  // 0: the exchange's own
  };
  // A held answer outlasts the short time-out; a large one is refused by its size, given the
  // full time-out to arrive on a slow machine.
  const std::vector<Case> cases = {
      {"sources held", std::string(customer_mail::kSourcesPath), late(sources), norvash::kUnreachable,
       std::chrono::seconds(1)},
      {"confirmation held", std::string(customer_mail::kMessagesPath), late(stored), norvash::kUnreachable,
       std::chrono::seconds(1)},
      {"10 MB sources", std::string(customer_mail::kSourcesPath), huge(sources), norvash::kAnswerTooLarge,
       std::chrono::milliseconds(0)},
      {"10 MB confirmation", std::string(customer_mail::kMessagesPath), huge(stored), norvash::kAnswerTooLarge,
       std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, because the held ones need the short limit and the large ones must
    // not run into it.
    ASSERT_TRUE(norvash::testing::set_timeout(c.timeout));
    service_->push(c.path, c.answer);
    run(30);
    EXPECT_EQ(entry().error, c.sentence);
    EXPECT_EQ(cursor("INBOX"), before);
    // A post whose confirmation cannot be read counts as not stored, even though the service
    // received it.
    EXPECT_EQ(entry().stored, 0u);
  }
  // The last case left the exchange's own time-out in place and its pushed answer is used up, so
  // this run goes through.
  run(30);
  EXPECT_EQ(cursor("INBOX")->uid, uid_of(id));
  EXPECT_EQ(entry().stored, 1u);
  EXPECT_FALSE(entry().error);
}

// The missing folder stays reported on each run, but it keeps neither the inbox cursor from being
// placed nor the mail from being posted.
TEST_F(HandOver, WithoutASentFolderTheInboxIsStillHandled) {
  run(0);
  EXPECT_EQ(entry().error, customer_mail::kNoSentFolder);
  (void)append(mail_text("kunde@firma.de", alice_.email, "neu"));
  run(30);
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_EQ(entry().error, customer_mail::kNoSentFolder);
}

TEST_F(HandOver, NoPollingNoHandOver) {
  create("Sent");
  poll_seconds(0);
  run(0);
  (void)append(mail_text("kunde@firma.de", alice_.email, "neu"));
  // Twice the usual interval, so the silence is not just a run that came too early. Not even the
  // capabilities are asked for.
  run(60);
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(cursor("INBOX"));
}

// UIDs mean nothing once the UIDVALIDITY changes, so the old cursor cannot be used. The folder is
// treated as seen for the first time, and the waiting mail is passed over without a post.
TEST_F(HandOver, ANewUidValidityStartsAfreshWithoutAPost) {
  create("Sent");
  run(0);
  (void)append(mail_text("kunde@firma.de", alice_.email, "neu"));
  const std::string command = "doveadm -c " + dovecot_->config_path().string() + " mailbox update -u " + alice_.email +
                              " --uid-validity 4242 INBOX 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  run(30);
  EXPECT_TRUE(posted().empty());
  ASSERT_TRUE(cursor("INBOX"));
  EXPECT_EQ(cursor("INBOX")->validity, 4242u);
}

TEST_F(HandOver, ManagedAiStopsTheRegistrationOnly) {
  create("Sent");
  vault::Data data = qv_test::held_data(state_);
  data.managed_ai = true;
  qv_test::hold_unlocked(state_, std::move(data));
  customer_mail::register_mailboxes(state_);
  run(0);
  // Covers the requests of both calls above: the registration stays silent, while the hand-over
  // still places its cursor.
  for (const auto& r : service_->requests()) EXPECT_NE(r.path, customer_mail::kMailboxesPath);
  EXPECT_TRUE(cursor("INBOX"));
  EXPECT_FALSE(entry().error);
}

// The held sources answer keeps the run inside the runtime, and the status view must answer at
// once instead of waiting for it.
TEST_F(HandOver, TheStatusViewSaysRunningWhileARunHoldsTheRuntime) {
  create("Sent");
  service_->deliver(std::string(customer_mail::kSourcesPath), {{"hold", true}});
  std::thread runner([this] { run(0); });
  // Only when the second request is in has the run surely taken the runtime; asking earlier could
  // find it free.
  ASSERT_TRUE(service_->wait_for_requests(2));  // the capabilities and the held sources request
  auto during = norvash_service::status(state_, std::nullopt);
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(during->get()["customerMail"], json({{"running", true}}));
  // Has to come before the join, since the runner cannot end while its answer is held.
  service_->release();
  runner.join();
  auto after = norvash_service::status(state_, std::nullopt);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->get()["customerMail"]["sources"], 1);
}

}  // namespace
