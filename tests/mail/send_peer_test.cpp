// Sending and drafts against real servers: aiosmtpd takes the mail, Dovecot holds the sent
// copies and drafts; the send log lives in a temporary account directory. The last cases drive
// the headless host with mail_request, one of them through a crash at the worst moment.
#include "mail/send.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "mail/executor.hpp"
#include "mail/message.hpp"
#include "mime/mime.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "support/sample_account.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Expected later as envelope sender and as SMTP login, and mailbox_key(kUser) names the directory
// that holds the send log.
constexpr const char* kUser = "alice@example.test";
// Put back after a wrong password has been tried, so that the refusal which follows can come from
// the log and not from the credentials.
constexpr const char* kSmtpPassword = "Sesam-465";
constexpr const char* kAppPassword = "Tresor-Passwort-1";
// The default key. The log keeps its members sorted, so this one stands after a key that begins
// with 0 and before one that begins with a brace; the exact log texts below rely on that.
constexpr const char* kKey = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";

constexpr const char* kAlreadySent = "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.";
constexpr const char* kUnconfirmed =
    "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand zu vermeiden.";
constexpr const char* kUnclear =
    "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht erstellst.";
constexpr const char* kCopyFailed = "Nachricht gesendet. Die Kopie konnte nicht im Ordner Gesendet abgelegt werden.";
constexpr const char* kLogNotSaved =
    "Nachricht gesendet, aber das lokale Versandprotokoll konnte nicht gespeichert werden. Bitte nicht erneut senden.";
constexpr const char* kSentDraftKept = "Nachricht gesendet. Der Entwurf konnte nicht entfernt werden.";
constexpr const char* kNoUidplus =
    "Dieser Anbieter unterstützt kein sicheres Ersetzen von Entwürfen (UIDPLUS). Der bisherige Entwurf bleibt erhalten.";

constexpr const char* kSent = "Gesendet";
// Modified UTF-7: ü is U+00FC, its bytes 00 FC give "APw" in base64, and "&" and "-" enclose it.
// Requests name the folder in this form, while the Dovecot configuration below takes UTF-8.
constexpr const char* kDrafts = "Entw&APw-rfe";  // "Entwürfe" as Dovecot lists it

// special_use gives each folder its role and auto = create makes it exist without a setup step.
// Both roles are needed for a send that answers without a warning.
constexpr const char* kFolders =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Gesendet {\n    special_use = \\Sent\n    auto = create\n  }\n"
    "  mailbox Entwürfe {\n    special_use = \\Drafts\n    auto = create\n  }\n"
    "}\n";
// No folder has the \Sent role here, so storing the copy fails while replacing and removing drafts
// still works.
constexpr const char* kOnlyDrafts =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Entwürfe {\n    special_use = \\Drafts\n    auto = create\n  }\n"
    "}\n";
// Dovecot's own list without UIDPLUS.
constexpr const char* kWithoutUidplus =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ SPECIAL-USE\n";

// Takes the payload by value, so shared constants such as kMessage stay unchanged. Members of
// extra overwrite those of the same name and new ones are added: with(second, {{"folder",
// "INBOX"}}) changes the folder and keeps the draftId.
json with(json payload, const json& extra) {
  payload.update(extra);
  return payload;
}

// One message as read back from Dovecot, kept after the session that fetched it has ended.
struct Stored {
  std::uint32_t uid = 0;
  bool seen = false;
  bool draft = false;
  std::string raw;
};

// Each test calls start() before anything else, because the account and the log directory are
// filled in there. It then acts through request() or send() and checks three independent places:
// what the SMTP peer took, what the IMAP folders hold, and the text of the log.
class SendPeer : public ::testing::Test {
 protected:
  // Runs once for this suite and again for SendHost, which inherits it. The static pointers are
  // assigned anew each time, so the second suite does not meet the objects the first one deleted.
  static void SetUpTestSuite() {
    core::crypto::init();
    ca_ = new qv_test::TrustedCa();
    imap_cert_ = new qv_test::IssuedCert(ca_->issue("send-imap", {}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete imap_cert_;
    delete ca_;
  }
  // Both switches live outside the fixture and would reach into the next test if one ended early
  // at a failed assertion.
  void TearDown() override {
    mail::testing::set_after_delivery({});
    vault::testing::set_failure(vault::testing::Fail::none);
  }

  // Both servers must exist before the account, which is built from them. Calling it again gives
  // fresh servers but the same mail_dir_, so a test that restarts has to clear the log itself.
  void start(const std::string& imap_config = kFolders) {
    qv_test::DovecotOptions options{*imap_cert_};
    options.extra_config = imap_config;
    dovecot_ = std::make_unique<qv_test::Dovecot>(options);
    smtp_ = std::make_unique<qv_test::SmtpPeer>(ca_->ca());
    account_ = qv_test::dovecot_account(*dovecot_, "Alice Beispiel", smtp_.get());
    mail_dir_ = work_ / "mail" / core_state::mailbox_key(kUser);
  }

  // Through the executor's entry, as the core's own callers reach it.
  json request(const char* operation, const json& payload) {
    auto answer = mail::request_with_cache(account_, operation, core::json::Value(payload), mail_dir_);
    // An error becomes a JSON string, so one EXPECT_EQ can compare either an answer object or a
    // plain sentence.
    return answer ? answer->get() : json(answer.error());
  }
  // Sets the key on its own copy of the payload, replacing one that is already there. Two calls
  // without an explicit key are therefore the same send twice.
  json send(json payload, const std::string& key = kKey) {
    payload["idempotencyKey"] = key;
    return request("send", payload);
  }
  // The warning member is present even when there is nothing to warn of, as null. Comparing with
  // ok() thus also proves that no warning came back.
  static json ok(std::optional<std::string> warning = std::nullopt) {
    return json{{"ok", true}, {"warning", warning ? json(*warning) : json(nullptr)}};
  }
  // Returns the file's text unparsed, so the tests also pin member order and spacing. The marker
  // tells a log that was not written from an empty one.
  std::string log() const {
    const fs::path file = mail_dir_ / "send-receipts.json";
    return fs::exists(file) ? qv_test::read_file(file) : "<none>";
  }

  // A connection of the test's own, separate from the one the tested code uses. It throws because
  // gtest's ASSERT macros need a void function, and adds the server's log to make a failed login
  // readable.
  mail::ImapSession session() {
    auto s = mail::connect_imap(account_);
    if (!s) throw std::runtime_error(s.error() + "\n" + dovecot_->log());
    return std::move(*s);
  }
  // 0 stands for a failure; IMAP requires UIDVALIDITY to be nonzero, so it cannot be mistaken for
  // a folder's real value.
  std::uint32_t validity(const std::string& folder) {
    auto s = session();
    auto examined = s.examine(folder);
    (void)s.logout();
    return examined && examined->uid_validity ? *examined->uid_validity : 0;
  }
  // EXAMINE opens the folder read-only and BODY.PEEK leaves \Seen alone, so looking does not alter
  // the flags under test. UIDs 3 and 7 are fetched as the set "3,7". An empty result also stands
  // for a folder that could not be opened, searched or fetched.
  std::vector<Stored> messages(const std::string& folder) {
    auto s = session();
    std::vector<Stored> out;
    if (!s.examine(folder)) return out;
    auto uids = s.uid_search("ALL");
    if (!uids || uids->empty()) return out;
    std::string set;
    for (auto uid : *uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    auto records = s.uid_fetch(set, "(UID FLAGS BODY.PEEK[])");
    if (!records) return out;
    for (const auto& record : *records) {
      const auto* body = record.section("");
      out.push_back({record.uid.value_or(0), record.has_flag("\\Seen"), record.has_flag("\\Draft"),
                     body && body->data ? *body->data : ""});
    }
    (void)s.logout();
    return out;
  }
  // The two markers keep a missing header apart from a message that does not parse, and both apart
  // from a header with an empty value.
  static std::string header_of(const std::string& raw, const char* name) {
    auto parsed = mail::mime::Parsed::parse(raw);
    if (!parsed) return "<unreadable>";
    return mail::mime::header(parsed->headers(), name).value_or("<none>");
  }

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* imap_cert_ = nullptr;
  qv_test::TempDir work_;
  // Held by pointer so that a test can stop a server midway with reset() or start a new one.
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  std::unique_ptr<qv_test::SmtpPeer> smtp_;
  mail::AccountConfig account_;
  fs::path mail_dir_;
};

// Recipients are spread over To and Cc, one with a display name, and the subject is not ASCII; the
// first test checks what becomes of each.
const json kMessage = {{"to", "Bob <bob@example.test>"},
                       {"cc", "carol@example.test"},
                       {"subject", "Grüße"},
                       {"body", "Hallo Bob"}};

TEST_F(SendPeer, OneKeyOneDeliveryAndOneSentCopy) {
  start();
  EXPECT_EQ(send(kMessage), ok());
  auto deliveries = smtp_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].mail_from, kUser);
  // The envelope holds bare addresses, To before Cc, without Bob's display name.
  EXPECT_EQ(deliveries[0].rcpt_tos, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
  EXPECT_EQ(deliveries[0].login, kUser);
  EXPECT_EQ(log(), std::string("{\"") + kKey + "\":\"sent\"}");

  const auto copies = messages(kSent);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].seen);
  EXPECT_FALSE(copies[0].draft);
  const std::string id = header_of(deliveries[0].content, "Message-ID");
  EXPECT_EQ(id.back(), '>');
  // "@example.test>" is 14 characters long: the id ends in the domain of the sender's address.
  EXPECT_EQ(id.substr(id.size() - 14), "@example.test>");
  // The same Message-ID in both places ties the stored copy to the delivered mail; a message
  // composed a second time with a new id would fail here.
  EXPECT_EQ(header_of(copies[0].raw, "Message-ID"), id);
  EXPECT_EQ(header_of(copies[0].raw, "Subject"), "Grüße");

  // The same key again: answered from the log, no connection at all.
  const auto greetings = smtp_->events("ehlo").size();
  EXPECT_EQ(send(kMessage), ok(kAlreadySent));
  // The peer counts greetings as well as deliveries, so even a connection that was opened and
  // dropped again would show.
  EXPECT_EQ(smtp_->events("ehlo").size(), greetings);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_EQ(messages(kSent).size(), 1u);

  // The braced form of the UUID is a key of its own.
  const std::string braced = std::string("{") + kKey + "}";
  EXPECT_EQ(send(kMessage, braced), ok());
  EXPECT_EQ(smtp_->deliveries().size(), 2u);
  // "{" sorts after "6", which puts the braced key second.
  EXPECT_EQ(log(), std::string("{\"") + kKey + "\":\"sent\",\"" + braced + "\":\"sent\"}");
}

TEST_F(SendPeer, AnUnconfirmedSendBlocksItsKey) {
  start();
  // Wrong credentials: the server never took the message, but the outcome counts as unclear.
  account_.smtp_password = core::Secret("falsch");
  // The key is set to pending before the server is contacted, so a refused login leaves it that
  // way. The client does not try to tell harmless failures from doubtful ones.
  EXPECT_EQ(send(kMessage), kUnconfirmed);
  EXPECT_EQ(log(), std::string("{\"") + kKey + "\":\"pending\"}");
  account_.smtp_password = core::Secret(kSmtpPassword);
  // The password is right again, yet the pending entry alone decides, and the peer still has no
  // delivery afterwards.
  EXPECT_EQ(send(kMessage), kUnclear);
  EXPECT_TRUE(smtp_->deliveries().empty());

  // A stopped server: a new key fails the same way, and its retry is refused.
  const std::string other = "0f9619ff-8b86-4d01-b42d-00c04fc964ff";
  // Destroys the peer while the account keeps its address, so the next send meets a server that is
  // gone.
  smtp_.reset();
  EXPECT_EQ(send(kMessage, other), kUnconfirmed);
  EXPECT_EQ(send(kMessage, other), kUnclear);
  // The key added last stands first because "0" sorts before "6".
  EXPECT_EQ(log(), "{\"" + other + "\":\"pending\",\"" + std::string(kKey) + "\":\"pending\"}");
  // No copy is stored for a send without a confirmed delivery.
  EXPECT_TRUE(messages(kSent).empty());
}

TEST_F(SendPeer, TheSentCopyOnlySelectsTheWarning) {
  start();
  EXPECT_EQ(send(with(kMessage, {{"storeSentCopy", false}})), ok());
  EXPECT_TRUE(messages(kSent).empty());
  // Any value but false keeps the copy.
  EXPECT_EQ(send(with(kMessage, {{"storeSentCopy", "nein"}}), "0f9619ff-8b86-4d01-b42d-00c04fc964ff"), ok());
  EXPECT_EQ(messages(kSent).size(), 1u);
  EXPECT_EQ(smtp_->deliveries().size(), 2u);
}

TEST_F(SendPeer, WithoutASentFolderTheMessageStillGoesOut) {
  start("");
  // The mail is already delivered when the missing folder matters, so the answer is a success with
  // a warning, and the key becomes sent so that a retry cannot deliver again.
  EXPECT_EQ(send(kMessage), ok(kCopyFailed));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_EQ(log(), std::string("{\"") + kKey + "\":\"sent\"}");
}

TEST_F(SendPeer, AFailedSentWriteKeepsTheKeyPendingAndAnswersOk) {
  start();
  // The hook runs between the delivery and the second log write. Switching the failure on there
  // lets the pending write succeed and breaks the sent write; set any earlier, it would stop the
  // send before delivery.
  mail::testing::set_after_delivery([] { vault::testing::set_failure(vault::testing::Fail::write); });
  EXPECT_EQ(send(kMessage), ok(kLogNotSaved));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  // The failed log write does not keep the copy from being stored.
  EXPECT_EQ(messages(kSent).size(), 1u);
  EXPECT_EQ(log(), std::string("{\"") + kKey + "\":\"pending\"}");
  mail::testing::set_after_delivery({});
  // The entry on disk still says pending, so a retry is refused although the first answer was ok.
  // The key errs towards not sending.
  EXPECT_EQ(send(kMessage), kUnclear);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
}

TEST_F(SendPeer, SavingADraftAgainReplacesIt) {
  start();
  EXPECT_EQ(request("draft", {{"subject", "Version 1"}, {"body", "Erster Stand"}}), ok());
  auto drafts = messages(kDrafts);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(drafts[0].draft);
  EXPECT_FALSE(drafts[0].seen);
  // A draft may lack a recipient, which a send may not; the header is then left out and not
  // written empty.
  EXPECT_EQ(header_of(drafts[0].raw, "To"), "<none>");
  EXPECT_TRUE(smtp_->events().empty());

  // The id joins validity and UID, as in "7:5". It stops matching when the folder is recreated or
  // the message is replaced.
  const std::string id = mail::message_id(validity(kDrafts), drafts[0].uid);
  const json second = {{"to", "bob@example.test"}, {"subject", "Version 2"}, {"draftId", id}, {"folder", kDrafts}};
  EXPECT_EQ(request("draft", second), ok());
  drafts = messages(kDrafts);
  // One message remains: the new version was added and the old one removed.
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(drafts[0].draft);
  EXPECT_EQ(header_of(drafts[0].raw, "Subject"), "Version 2");

  // The replaced id is gone: nothing more is stored for it.
  EXPECT_EQ(request("draft", second), "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen.");
  EXPECT_EQ(request("draft", with(second, {{"folder", "INBOX"}})),
            "Der bisherige Entwurf gehört nicht zum Entwurfsordner.");
  EXPECT_EQ(messages(kDrafts).size(), 1u);

  // A draft that lost its \Draft flag is not replaced.
  const std::string current = mail::message_id(validity(kDrafts), drafts[0].uid);
  {
    auto s = session();
    // select and not examine, because changing flags needs the folder open for writing.
    ASSERT_TRUE(s.select(kDrafts));
    ASSERT_TRUE(s.uid_store(std::to_string(drafts[0].uid), "-FLAGS.SILENT (\\Draft)"));
    (void)s.logout();
  }
  // Validity and UID both match here, so the missing flag is the sole ground for the refusal.
  EXPECT_EQ(request("draft", with(second, {{"draftId", current}})),
            "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen.");
  EXPECT_EQ(messages(kDrafts).size(), 1u);
  EXPECT_TRUE(smtp_->events().empty());
}

TEST_F(SendPeer, WithoutUidplusADraftIsNotReplaced) {
  start(std::string(kFolders) + kWithoutUidplus);
  EXPECT_EQ(request("draft", {{"subject", "Version 1"}}), ok());
  const auto drafts = messages(kDrafts);
  ASSERT_EQ(drafts.size(), 1u);
  const std::string id = mail::message_id(validity(kDrafts), drafts[0].uid);
  // Without UIDPLUS there is no UID EXPUNGE, and a plain EXPUNGE would take along whatever else is
  // marked deleted. The save is refused before anything is appended, so the old version keeps its
  // UID and subject and no second one appears.
  EXPECT_EQ(request("draft", {{"subject", "Version 2"}, {"draftId", id}, {"folder", kDrafts}}), kNoUidplus);
  const auto after = messages(kDrafts);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].uid, drafts[0].uid);
  EXPECT_EQ(header_of(after[0].raw, "Subject"), "Version 1");
}

// A draft saved, continued (saved again in its place where the server allows it) and sent: the
// mail goes out once, and the draft leaves the drafts folder only where that is safe, after the
// log says sent.
TEST_F(SendPeer, ASentDraftLeavesTheDraftsFolder) {
  // One way the send can go after the same preparation, with the answer it must give and whether
  // the draft must still be there.
  struct Row {
    const char* name;
    std::string config;
    // Runs after the draft is saved: the draft's id and the send's payload, to change.
    std::function<void(std::uint32_t uid, json& payload)> before_send;
    json answer;
    bool draft_stays;
  };
  const auto nothing = [](std::uint32_t, json&) {};
  // Without UIDPLUS the draft stays but the answer has no warning, unlike the rows where the draft
  // no longer matches. In the validity row the UID exists, but its number belongs to another
  // generation of the folder. In the last row the hook uses up kKey with kMessage, which accounts
  // for the one delivery counted below.
  const std::vector<Row> rows = {
      {"removed", kFolders, nothing, ok(), false},
      {"without UIDPLUS", std::string(kFolders) + kWithoutUidplus, nothing, ok(), true},
      {"no sent folder", kOnlyDrafts, nothing, ok(kCopyFailed), false},
      {"draft flag gone", kFolders,
       [this](std::uint32_t uid, json&) {
         auto s = session();
         ASSERT_TRUE(s.select(kDrafts));
         ASSERT_TRUE(s.uid_store(std::to_string(uid), "-FLAGS.SILENT (\\Draft)"));
         (void)s.logout();
       },
       ok(kSentDraftKept), true},
      {"other folder", kFolders, [](std::uint32_t, json& payload) { payload["folder"] = "INBOX"; },
       ok(kSentDraftKept), true},
      {"other validity", kFolders,
       [this](std::uint32_t uid, json& payload) {
         payload["draftId"] = mail::message_id(validity(kDrafts) + 1, uid);
       },
       ok(kSentDraftKept), true},
      // Answered from the log: nothing goes out, so the draft is not taken away either.
      {"already sent", kFolders, [this](std::uint32_t, json&) { EXPECT_EQ(send(kMessage), ok()); },
       ok(kAlreadySent), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The old servers go before their successors are started.
    smtp_.reset();
    dovecot_.reset();
    start(row.config);
    // Has to follow start(), which sets mail_dir_. The rows share kKey, so a log left by the
    // previous row would answer "already sent".
    fs::remove_all(mail_dir_);

    const json first = {{"to", "bob@example.test"}, {"subject", "Angebot"}, {"body", "Erster Stand"}};
    ASSERT_EQ(request("draft", first), ok());
    auto drafts = messages(kDrafts);
    ASSERT_EQ(drafts.size(), 1u);
    // Saving again means replacing, which is refused without UIDPLUS. The row is recognised by its
    // configuration text and keeps its first draft.
    if (row.config.find("imap_capability") == std::string::npos) {
      const json again = with(first, {{"body", "Zweiter Stand"},
                                      {"draftId", mail::message_id(validity(kDrafts), drafts[0].uid)},
                                      {"folder", kDrafts}});
      ASSERT_EQ(request("draft", again), ok());
      // Read again because the replacement has a new UID, and the send must name that one.
      drafts = messages(kDrafts);
      ASSERT_EQ(drafts.size(), 1u);
    }
    json payload = with(first, {{"body", "Zweiter Stand"},
                                {"draftId", mail::message_id(validity(kDrafts), drafts[0].uid)},
                                {"folder", kDrafts}});
    row.before_send(drafts[0].uid, payload);
    // Marked deleted by someone else: only a plain EXPUNGE would take it along.
    {
      auto s = session();
      ASSERT_TRUE(s.append(kDrafts, {"\\Deleted"}, "Subject: Beiseite\r\n\r\nweg damit\r\n"));
      (void)s.logout();
    }
    // Whatever became of the draft or the copy, the mail counts as sent; the row's answer differs
    // in its warning.
    EXPECT_EQ(send(payload), row.answer);

    EXPECT_EQ(smtp_->deliveries().size(), 1u);
    EXPECT_EQ(log(), std::string("{\"") + kKey + "\":\"sent\"}");
    if (row.config != kOnlyDrafts) EXPECT_EQ(messages(kSent).size(), 1u);
    // Sorts the folder into the planted message and the rest. The planted one must survive in each
    // row, and the rest must be exactly the continued draft or nothing.
    std::vector<std::uint32_t> left;
    int aside = 0;
    for (const Stored& message : messages(kDrafts)) {
      if (header_of(message.raw, "Subject") == "Beiseite") ++aside;
      else left.push_back(message.uid);
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(left, row.draft_stays ? std::vector<std::uint32_t>{drafts[0].uid} : std::vector<std::uint32_t>{});
  }
}

// ---------------------------------------------------------------------------------------------
// Through the headless host, as the page sends.

class SendHost : public SendPeer {
 protected:
  // Writes account_ into the credentials file that the host unlocks, so it belongs after start()
  // and before host(). It returns void because of the ASSERT macros.
  void seed() {
    vault::Data data;
    ASSERT_TRUE(data.set_account(account_));
    fs::create_directories(data_);
    auto saved = vault::save(data_ / "credentials.json", data, kAppPassword);
    ASSERT_TRUE(saved) << saved.error();
  }
  // The extra root lets the host accept certificates of the test's own CA. The unlock makes the
  // seeded account available, so the returned host is ready for mail_request.
  std::unique_ptr<qv_test::HeadlessHost> host(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--extra-root", ca_->ca().cert_path().string()});
    auto h = std::make_unique<qv_test::HeadlessHost>(data_, flags);
    const json unlocked = h->call("account_unlock", {{"masterPassword", kAppPassword}});
    EXPECT_TRUE(unlocked.contains("ok")) << unlocked.dump();
    return h;
  }
  // Goes through the same command as the page. The host wraps the result, so a success appears as
  // {"ok": {"ok": true, "warning": null}} and a refusal as {"err": sentence}.
  json mail_send(qv_test::HeadlessHost& h, json payload, const std::string& key = kKey) {
    payload["idempotencyKey"] = key;
    return h.call("mail_request", {{"accountId", core_state::mailbox_key(kUser)}, {"operation", "send"},
                                   {"payload", payload}});
  }
  // The host keeps its log under its own data directory, not in mail_dir_, so log() does not show
  // it.
  fs::path host_log() const { return data_ / "mail" / core_state::mailbox_key(kUser) / "send-receipts.json"; }

  // May be built from work_ here because members of the base class are constructed first.
  fs::path data_ = work_ / "data";
};

TEST_F(SendHost, MailRequestSendsOnceAndFollowsTheSentCopyPreference) {
  start();
  seed();
  auto h = host();
  EXPECT_EQ(mail_send(*h, kMessage), json({{"ok", ok()}}));
  EXPECT_EQ(mail_send(*h, kMessage), json({{"ok", ok(kAlreadySent)}}));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_EQ(messages(kSent).size(), 1u);
  EXPECT_EQ(qv_test::read_file(host_log()), std::string("{\"") + kKey + "\":\"sent\"}");

  // The device's preference wins over the page's storeSentCopy.
  json prefs = h->request("preferences_load").at("ok");
  // Changes one member of the loaded object, so the other preferences are saved back as they were.
  prefs["sentCopy"] = false;
  ASSERT_TRUE(h->request("preferences_save", {{"preferences", prefs}}).contains("ok"));
  const std::string other = "0f9619ff-8b86-4d01-b42d-00c04fc964ff";
  EXPECT_EQ(mail_send(*h, with(kMessage, {{"storeSentCopy", true}}), other), json({{"ok", ok()}}));
  EXPECT_EQ(smtp_->deliveries().size(), 2u);
  // The count stays at the first message's copy although the payload asked for another.
  EXPECT_EQ(messages(kSent).size(), 1u);

  // The refusal arrives as err, so the page can tell it from a success with a warning.
  EXPECT_EQ(mail_send(*h, {{"to", ""}}, "1f9619ff-8b86-4d01-b42d-00c04fc964ff"),
            json({{"err", "Bitte gib mindestens einen Empfänger an."}}));
}

// The store forgets a draft the server no longer holds: the version a save replaced, and the
// draft a send continued.
TEST_F(SendHost, DraftsTheServerRemovedLeaveTheStore) {
  start();
  seed();
  auto h = host();
  auto mail = [&](const char* operation, const json& payload) {
    return h->call("mail_request",
                   {{"accountId", core_state::mailbox_key(kUser)}, {"operation", operation}, {"payload", payload}});
  };
  // Asks the server for the list, which also brings the store up to date; the checks below depend
  // on that side effect.
  auto listed = [&] {
    const json answer = mail("list", {{"folder", kDrafts}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer["ok"]["messages"];
  };
  // Reads the stored list without a refresh, so it shows what the store knew before the next
  // listing.
  auto stored = [&] {
    const json answer = mail("cached", {{"kind", "list"}, {"folder", kDrafts}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    std::vector<std::string> ids;
    for (const json& message : answer["ok"]["value"]["messages"]) ids.push_back(message["id"].get<std::string>());
    return ids;
  };
  const json draft = {{"to", "bob@example.test"}, {"subject", "Angebot"}, {"body", "Erster Stand"}};
  ASSERT_EQ(mail("draft", draft), json({{"ok", ok()}}));
  const std::string first = listed().at(0)["id"];
  ASSERT_EQ(stored(), std::vector<std::string>{first});

  ASSERT_EQ(mail("draft", with(draft, {{"draftId", first}, {"folder", kDrafts}})), json({{"ok", ok()}}));
  // The save drops the replaced version from the store but does not add the new one. The store
  // stays empty until the next listing finds the new id.
  EXPECT_EQ(stored(), std::vector<std::string>{});
  const std::string second = listed().at(0)["id"];
  ASSERT_EQ(stored(), std::vector<std::string>{second});

  EXPECT_EQ(mail_send(*h, with(draft, {{"draftId", second}, {"folder", kDrafts}})), json({{"ok", ok()}}));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_TRUE(messages(kDrafts).empty());
  // No listing ran since the send, so the send itself must have removed the entry.
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

TEST_F(SendHost, ACrashBetweenPendingAndSentNeverDeliversTwice) {
  start();
  seed();
  {
    // The flag ends the host once the server has taken the mail and before the log says sent. The
    // call then throws for want of an answer, and the block ends this host before another opens
    // the same directory.
    auto h = host({"--abort-after-delivery"});
    EXPECT_THROW(mail_send(*h, kMessage), std::runtime_error);
  }
  ASSERT_EQ(smtp_->deliveries().size(), 1u);
  // The pending entry was on disk before the delivery, so it outlives the process.
  EXPECT_EQ(qv_test::read_file(host_log()), std::string("{\"") + kKey + "\":\"pending\"}");

  auto h = host();
  // The new host knows only the file. It cannot tell whether the mail went out and therefore
  // refuses, accepting a possibly lost mail over a second delivery.
  EXPECT_EQ(mail_send(*h, kMessage), json({{"err", kUnclear}}));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
}

}  // namespace
