/*
 * Drives connect_imap() and the session it returns over real sockets: Dovecot for the run of mail
 * commands, a fake server for silence, plain text and chosen XOAUTH2 challenges. The fixture
 * issues its certificates once for the suite, and its helpers build accounts that lead to a
 * loopback port, by address for password logins and by host override for Microsoft ones. The kinds
 * of failure are told apart only by their sentence, so the tests compare it in full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "core/crypto.hpp"
#include "mail/imap.hpp"
#include "net/host_override.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "support/sample_account.hpp"
#include "support/trusted_ca.hpp"

namespace {

using qv_test::Dovecot;
using qv_test::FakeImap;
using qv_test::FakeImapOptions;

// Stands for more than a bad certificate: a plain-text listener and a server that never greets end
// in it too. Only a connection that cannot be opened has another sentence.
constexpr const char* kInsecure =
    "Der IMAP-Server konnte nicht sicher verbunden werden. Bitte prüfe Server, Port und Zertifikat.";
constexpr const char* kLoginFailed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.";
constexpr const char* kXoauthFailed =
    "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und IMAP-Freigabe prüfen.";

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "Sesam-993";
constexpr const char* kMicrosoftUser = "max@contoso.example";
// The non-ASCII letter at the end makes the expected line depend on the token's bytes going into
// the base64 unchanged.
constexpr const char* kToken = "eyJ0eXAiOiJKV1Qi.Zugangs-Token-mit-Ä";

// One CA per test run, trusted by this process like a built-in root; the foreign CA is not.
class ImapPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    // Names both the Outlook host and the loopback address, so one certificate serves both kinds
    // of account.
    server_ = new qv_test::IssuedCert(ca_->issue("imap-server", {"outlook.office365.com"}, {"127.0.0.1"}));
    foreign_ca_ = new qv_test::TestCa(qv_test::TestCa::create(ca_->scratch() / "foreign", "Fremde CA"));
    // Valid for the address the client connects to, so what makes it fail is its issuer and not a
    // host mismatch.
    foreign_ = new qv_test::IssuedCert(foreign_ca_->issue("foreign-server", {}, {"127.0.0.1"}));
  }
  // Deleted in reverse order of creation. The foreign CA was created below the scratch directory
  // of ca_, so ca_ goes last.
  static void TearDownTestSuite() {
    delete foreign_;
    delete foreign_ca_;
    delete server_;
    delete ca_;
  }
  // An override left in place would lead a later test to the port of a fake server that is already
  // gone.
  void TearDown() override { net::testing::clear_host_overrides(); }

  static mail::AccountConfig password_account(std::uint16_t port, const std::string& password = kPassword) {
    mail::AccountConfig a;
    a.name = "Alice";
    a.email = kUser;
    a.username = kUser;
    a.password = core::Secret(password);
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.smtp_host = "127.0.0.1";
    a.smtp_port = 465;
    return a;
  }

  // A Microsoft account as the sign-in builds it; its IMAP host reaches the fake through the seam.
  static mail::AccountConfig microsoft_account(std::uint16_t fake_port) {
    mail::AccountConfig a = qv_test::sample_microsoft_account(kMicrosoftUser, kToken);
    // Has to be set before connect_imap() runs, as the account itself carries no loopback address.
    net::testing::override_host(outlook_auth::kImapHost, "127.0.0.1", fake_port);
    return a;
  }

  // The XOAUTH2 response is "user=", the name, a 0x01 byte, "auth=Bearer ", the token and two more
  // 0x01 bytes, all encoded as one base64 line.
  static std::string expected_xoauth2_line() {
    core::crypto::init();
    // "\x01" and "auth" must stay separate literals: a hex escape takes in every hex digit that
    // follows, so "\x01auth" would swallow the "a".
    return core::crypto::base64_encode(std::string("user=") + kMicrosoftUser + "\x01" + "auth=Bearer " + kToken +
                                       "\x01\x01");
  }

  // Hands out the certificate of the trusted CA, so a failure against the fake comes from its
  // behaviour and not from the issuer.
  static FakeImapOptions fake(FakeImapOptions::Mode mode) {
    FakeImapOptions o;
    o.mode = mode;
    o.cert = *server_;
    return o;
  }

  // Static because gtest makes a new fixture object for each test. Owned by SetUpTestSuite() and
  // TearDownTestSuite().
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* server_ = nullptr;
  static inline qv_test::TestCa* foreign_ca_ = nullptr;
  static inline qv_test::IssuedCert* foreign_ = nullptr;
};

// One session goes through all steps, and they build on each other: the UID from APPEND is used in
// fetch, store, move and expunge, and the counts hold only because the mailbox starts empty.
TEST_F(ImapPeer, SignsInToDovecotAndRunsTheMailCommands) {
  Dovecot dovecot({*server_});
  auto session = mail::connect_imap(password_account(dovecot.tls_port()));
  ASSERT_TRUE(session) << session.error() << "\n" << dovecot.log();

  auto caps = session->capability();
  ASSERT_TRUE(caps);
  EXPECT_NE(std::find(caps->begin(), caps->end(), "MOVE"), caps->end());
  EXPECT_NE(std::find(caps->begin(), caps->end(), "UIDPLUS"), caps->end());

  // "{5}" at a line end looks like the start of an IMAP literal, so the body comes back whole only
  // if data is read by its announced length. The umlauts make bytes and characters differ; the
  // sizes below count bytes.
  const std::string message = "From: Alice <alice@example.test>\r\nSubject: Grüße\r\n\r\nHallo {5}\r\nWelt\r\n";
  auto appended = session->append("INBOX", {"\\Seen"}, message);
  ASSERT_TRUE(appended) << appended.error();
  ASSERT_TRUE(appended->uid);

  auto inbox = session->select("INBOX");
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_TRUE(inbox->uid_validity);
  EXPECT_EQ(inbox->uid_validity, appended->uid_validity);
  EXPECT_EQ(inbox->uid_next, *appended->uid + 1);
  EXPECT_EQ(inbox->exists, 1u);

  auto uids = session->uid_search("UNDELETED");
  ASSERT_TRUE(uids);
  EXPECT_EQ(*uids, std::vector<std::uint32_t>{*appended->uid});

  const std::string uid = std::to_string(*appended->uid);
  // <0.4096> is longer than the text and so returns all of it, while <5.20> asks for 20 bytes from
  // offset 5.
  auto records = session->uid_fetch(uid, "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096> BODY.PEEK[]<5.20>)");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  const auto& r = records->front();
  EXPECT_EQ(r.uid, appended->uid);
  EXPECT_TRUE(r.has_flag("\\Seen"));
  EXPECT_EQ(r.rfc822_size, message.size());
  ASSERT_NE(r.section("HEADER"), nullptr);
  // find() gives the start of the blank line's "\r\n\r\n"; the + 4 keeps these bytes, which belong
  // to HEADER.
  EXPECT_EQ(r.section("HEADER")->data, message.substr(0, message.find("\r\n\r\n") + 4));
  ASSERT_NE(r.section("TEXT"), nullptr);
  EXPECT_EQ(r.section("TEXT")->data, "Hallo {5}\r\nWelt\r\n");
  ASSERT_NE(r.section(""), nullptr);
  // The reply names only the offset, 5, and the data is " Alice <alice@exampl", the 20 bytes after
  // "From:".
  EXPECT_EQ(r.section("")->origin, 5u);
  EXPECT_EQ(r.section("")->data, message.substr(5, 20));

  ASSERT_TRUE(session->uid_store(uid, "+FLAGS.SILENT (\\Flagged)"));
  // .SILENT asks the server not to report the new flags, so they are fetched again.
  auto flags = session->uid_fetch(uid, "(UID FLAGS)");
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_TRUE(flags->front().has_flag("\\Flagged"));

  auto folders = session->list("", "*");
  ASSERT_TRUE(folders);
  ASSERT_FALSE(folders->empty());
  EXPECT_EQ(folders->front().name, "INBOX");
  EXPECT_TRUE(folders->front().delimiter);

  session->discard_unsolicited();
  auto status = session->status("INBOX", "(UNSEEN MESSAGES)");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].item("MESSAGES"), 1u);
  // Zero because the message was appended with \Seen.
  EXPECT_EQ((*status)[0].item("UNSEEN"), 0u);

  // A mailbox that does not exist is refused, and the session goes on (a failed EXAMINE
  // leaves no mailbox selected, so INBOX is selected again).
  EXPECT_FALSE(session->uid_move(uid, "Nirgendwo"));
  EXPECT_TRUE(session->usable());
  EXPECT_FALSE(session->examine("Nirgendwo"));
  ASSERT_TRUE(session->select("INBOX"));

  // UID EXPUNGE removes only messages that carry \Deleted, so the flag has to be stored first, in
  // a mailbox opened with SELECT, as EXAMINE is read-only.
  auto deleted = session->uid_store(uid, "+FLAGS.SILENT (\\Deleted)");
  ASSERT_TRUE(deleted) << deleted.error();
  auto expunged = session->uid_expunge(uid);
  ASSERT_TRUE(expunged) << expunged.error();
  auto after = session->uid_search("ALL");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(session->logout());
}

// Certificate and port are good here, so the run gets as far as the login and only the password is
// wrong.
TEST_F(ImapPeer, WrongPasswordAnswersTheLoginSentence) {
  Dovecot dovecot({*server_});
  auto session = mail::connect_imap(password_account(dovecot.tls_port(), "falsch"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), kLoginFailed);
}

// Two different causes share one sentence: a port that does not speak TLS, and a certificate whose
// issuer is not trusted.
TEST_F(ImapPeer, PlainListenerAndForeignCertificateAreNotSecure) {
  Dovecot dovecot({*server_});
  auto plain = mail::connect_imap(password_account(dovecot.plain_port()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kInsecure);

  Dovecot foreign({*foreign_});
  auto untrusted = mail::connect_imap(password_account(foreign.tls_port()));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), kInsecure);
}

// The error alone would not show what went over the wire, as a client that sent its password and
// failed later would also return one. So the bytes the server got are searched too.
TEST_F(ImapPeer, NoCredentialEverReachesAPlainTextServer) {
  FakeImap server(fake(FakeImapOptions::Mode::plain));
  auto session = mail::connect_imap(password_account(server.port()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), kInsecure);
  std::string received = server.received();
  // The client spoke TLS from its first byte (a handshake record) and nothing else.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(static_cast<unsigned char>(received.front()), 0x16);
  EXPECT_EQ(received.find("LOGIN"), std::string::npos);
  EXPECT_EQ(received.find(kPassword), std::string::npos);
}

// Three challenges give four lines, the command and three equal answers. The token is not sent
// along with the command but waits for the first challenge.
TEST_F(ImapPeer, XOAuth2AnswersEveryContinuationWithTheSameLine) {
  auto options = fake(FakeImapOptions::Mode::script);
  // An empty challenge, a bare "+", and one carrying text: the answer never changes.
  options.continuations = {std::string(), std::nullopt, std::string("eyJzdGF0dXMiOiIyMDAifQ==")};
  FakeImap server(options);
  auto session = mail::connect_imap(microsoft_account(server.port()));
  ASSERT_TRUE(session) << session.error();
  const std::string line = expected_xoauth2_line();
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2", line, line, line}));
  // A further command shows that client and server are still in step after the exchange.
  EXPECT_TRUE(session->command("NOOP"));
}

// The second challenge carries an error text, but the client answers it like the first. Only the
// refusal that follows ends the login.
TEST_F(ImapPeer, XOAuth2RefusalAnswersTheMicrosoftSentence) {
  auto options = fake(FakeImapOptions::Mode::script);
  options.continuations = {std::string(), std::string("eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=")};
  options.accept = false;
  FakeImap server(options);
  auto session = mail::connect_imap(microsoft_account(server.port()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), kXoauthFailed);
  const std::string line = expected_xoauth2_line();
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2", line, line}));
}

// The empty challenge is answered as usual. The second has spaces and "!", which base64 does not
// know, so the client gives up without another line, and the log ends after one answer.
TEST_F(ImapPeer, XOAuth2ChallengeThatIsNotBase64Fails) {
  auto options = fake(FakeImapOptions::Mode::script);
  options.continuations = {std::string(), std::string("this is not base64!")};
  FakeImap server(options);
  auto session = mail::connect_imap(microsoft_account(server.port()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), kXoauthFailed);
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2", expected_xoauth2_line()}));
}

// The short read timeout keeps the test quick. The connection itself is accepted, so silence gives
// the security sentence and not the one for an unreachable server.
TEST_F(ImapPeer, ServerThatNeverGreetsEndsAfterTheReadTimeout) {
  FakeImap server(fake(FakeImapOptions::Mode::silent));
  mail::ImapTimeouts timeouts;
  timeouts.read = std::chrono::milliseconds(500);
  auto session = mail::connect_imap(password_account(server.port()), timeouts);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), kInsecure);
}

// Nothing listens on the port, so the attempt ends before TLS begins and gets its own sentence.
TEST_F(ImapPeer, ClosedPortIsNotReachable) {
  auto session = mail::connect_imap(password_account(qv_test::free_loopback_port()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Der IMAP-Server ist nicht erreichbar.");
}

}  // namespace
