/*
 * Runs the SMTP transport, the account's SMTP check and the session beneath them against local
 * servers, and judges both what the caller gets back and what the server recorded. The usual path
 * starts a peer, derives an account from that peer's address and credentials, builds a transport
 * from it, then sends or checks. Peers whose handshake should succeed are signed by an authority
 * the process trusts; a second, untrusted one supplies the opposite case. The port-parametrised
 * tests run on 465 and on 587, so both TLS modes meet the same expectations.
 */
#include "mail/smtp_transport.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "net/smtp.hpp"
#include "support/smtp_peer.hpp"
#include "support/tls_server.hpp"
#include "support/trusted_ca.hpp"

namespace {

using mail::SmtpTestResult;
using qv_test::SmtpPeer;
using qv_test::SmtpPeerOptions;

// Both sentences are compared in full, so rewording the user-facing text in the library means
// changing it here too.
constexpr const char* kFailedSentence = "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.";
constexpr const char* kRefusedSentence = "Der SMTP-Server hat die Verbindung abgelehnt.";

// The CA the tests trust in addition to the built-in roots.
const qv_test::TrustedCa& trusted() {
  // Created on the first call and kept for the rest of the process, so later calls hand out the
  // same authority instead of making another one.
  static const qv_test::TrustedCa ca;
  return ca;
}
const qv_test::TestCa& trusted_ca() { return trusted().ca(); }

// A CA nobody trusts.
const qv_test::TestCa& foreign_ca() {
  // The initialiser calls trusted(), so that object is complete first and, as statics are
  // destroyed in reverse order, outlives this one.
  static const qv_test::TestCa ca = qv_test::TestCa::create(trusted().scratch() / "foreign", "Foreign Test CA");
  return ca;
}

// Gives an account whose SMTP sign-in matches what the peer accepts. Tests that want a failure
// spoil one field afterwards or configure the peer differently, so the cause stays clear.
mail::AccountConfig account_for(const SmtpPeer& peer, std::uint16_t port) {
  mail::AccountConfig a;
  a.name = "Alice Beispiel";
  a.email = "alice@example.test";
  // smtp_username and smtp_password stay unset, so the SMTP sign-in falls back to this user and
  // password.
  a.username = peer.options().user;
  a.password = core::Secret(peer.options().password);
  // No IMAP server is started for these tests; the two fields just complete the record.
  a.imap_host = "127.0.0.1";
  a.imap_port = 993;
  a.smtp_host = peer.address();
  a.smtp_port = port;
  return a;
}

// A refusal to build becomes an exception carrying the sentence, which GoogleTest reports as a
// failure. A test that expects send() to fail therefore cannot pass because the transport was
// never built.
mail::SmtpTransport transport_for(const mail::AccountConfig& account) {
  auto transport = mail::smtp_transport(account);
  if (!transport) throw std::runtime_error(transport.error());
  // The move has to be spelled out: *transport is not the name of a local variable, so a plain
  // return would ask for a copy.
  return std::move(*transport);
}

// LF line ends and lines that start with a dot: what goes over the wire must be CRLF and
// dot-stuffed, and what the server stores must be the message again.
constexpr std::string_view kMessage =
    "From: Alice Beispiel <alice@example.test>\n"
    "To: bob@example.test\n"
    "Cc: carol@example.test\n"
    "Subject: Hallo\n"
    "\n"
    "Erste Zeile\n"
    ".\n"
    "..zwei Punkte\r\n"
    "Ende";
// Three things differ from a plain copy of kMessage: LF becomes CRLF, the line that already ends
// in CRLF must not get a second CR, and the last line "Ende" gains a line end. The lone "."
// travels as ".." and "..zwei Punkte" as "...zwei Punkte"; the server takes one dot off each
// again.
constexpr std::string_view kStored =
    "From: Alice Beispiel <alice@example.test>\r\n"
    "To: bob@example.test\r\n"
    "Cc: carol@example.test\r\n"
    "Subject: Hallo\r\n"
    "\r\n"
    "Erste Zeile\r\n"
    ".\r\n"
    "..zwei Punkte\r\n"
    "Ende\r\n";

// Holds the To and the Cc address, since the server delivers by the envelope and not by the
// message headers.
const mail::Envelope kEnvelope{"alice@example.test", {"bob@example.test", "carol@example.test"}};

// Adds nothing but the parameter, which is the SMTP port.
class SmtpTransportPeer : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(SmtpTransportPeer, DeliversOverTlsAfterSigningIn) {
  const std::uint16_t port = GetParam();
  SmtpPeer peer(trusted_ca());
  auto transport = transport_for(account_for(peer, port));
  // The account has no setting for the TLS mode; the port alone selects it.
  EXPECT_EQ(transport.endpoint().security,
            port == 465 ? net::smtp::Security::implicit_tls : net::smtp::Security::starttls);

  ASSERT_TRUE(transport.send(kEnvelope, kMessage));

  auto delivered = peer.deliveries();
  // One message to two recipients has to be one delivery with two RCPT addresses, not two
  // deliveries. The assertion also guards the index used below.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].port, port);
  EXPECT_TRUE(delivered[0].tls);
  EXPECT_EQ(delivered[0].login, peer.options().user);
  EXPECT_EQ(delivered[0].mechanism, "PLAIN");
  EXPECT_EQ(delivered[0].mail_from, "alice@example.test");
  EXPECT_EQ(delivered[0].rcpt_tos, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
  EXPECT_EQ(delivered[0].content, kStored);

  // 465 is TLS from the first byte; 587 greets in clear text and signs in only after STARTTLS.
  auto ehlos = peer.events("ehlo");
  ASSERT_FALSE(ehlos.empty());
  // The first EHLO is the telling one: on 587 it comes before STARTTLS, and the client has to
  // greet again once TLS is up, so a later EHLO is encrypted on either port.
  EXPECT_EQ(ehlos.front().tls, port == 465);
  // These loops would also pass with no events at all; the login and sender checked in the
  // delivery above rule that out.
  for (const auto& auth : peer.events("auth")) EXPECT_TRUE(auth.tls);
  for (const auto& mail : peer.events("mail")) EXPECT_TRUE(mail.tls && mail.authenticated);
}

TEST_P(SmtpTransportPeer, ConnectionTestAcceptsAVerifiedSignIn) {
  SmtpPeer peer(trusted_ca());
  const auto account = account_for(peer, GetParam());
  EXPECT_EQ(transport_for(account).test_connection(), SmtpTestResult::accepted);
  EXPECT_TRUE(mail::verify_smtp(account));
  // test_connection() and verify_smtp() each make their own connection, so 1 + 1 gives two NOOPs
  // and two QUITs. A check that skipped the NOOP or dropped the line without QUIT would show here.
  EXPECT_EQ(peer.events("noop").size(), 2u);
  EXPECT_EQ(peer.events("quit").size(), 2u);
  EXPECT_TRUE(peer.deliveries().empty());
}

// A server that offers no AUTH would take the mail unauthenticated; the sign-in was never
// checked, so neither the test nor a send may pass.
TEST_P(SmtpTransportPeer, ServerWithoutAuthFailsAndGetsNoMail) {
  SmtpPeerOptions options;
  options.no_auth = true;
  SmtpPeer peer(trusted_ca(), options);
  const auto account = account_for(peer, GetParam());
  EXPECT_EQ(transport_for(account).test_connection(), SmtpTestResult::failed);
  EXPECT_EQ(mail::verify_smtp(account).error(), kFailedSentence);
  EXPECT_FALSE(transport_for(account).send(kEnvelope, kMessage));
  // Three attempts were made above, and none may get as far as AUTH, NOOP or MAIL. The missing
  // NOOP is also what sets this outcome apart from a refused one.
  EXPECT_TRUE(peer.events("auth").empty());
  EXPECT_TRUE(peer.events("noop").empty());
  EXPECT_TRUE(peer.events("mail").empty());
  EXPECT_TRUE(peer.deliveries().empty());
}

// NOOP follows a successful sign-in, so a refusal at that point says nothing against the
// credentials. It has its own result and its own sentence for that reason.
TEST_P(SmtpTransportPeer, RefusedNoopIsRefusedNotFailed) {
  SmtpPeerOptions options;
  options.refuse_noop = true;
  SmtpPeer peer(trusted_ca(), options);
  const auto account = account_for(peer, GetParam());
  EXPECT_EQ(transport_for(account).test_connection(), SmtpTestResult::refused);
  EXPECT_EQ(mail::verify_smtp(account).error(), kRefusedSentence);
}

TEST_P(SmtpTransportPeer, WrongPasswordFails) {
  SmtpPeer peer(trusted_ca());
  auto account = account_for(peer, GetParam());
  // Replaced after account_for() copied the right password, so the peer still expects the
  // original.
  account.password = core::Secret("falsch");
  EXPECT_EQ(mail::verify_smtp(account).error(), kFailedSentence);
  EXPECT_FALSE(transport_for(account).send(kEnvelope, kMessage));
  auto auths = peer.events("auth");
  // verify_smtp() and send() sign in once each, which makes two. A higher count would mean that a
  // rejected password was tried again on the same connection.
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_FALSE(auths[0].ok);
  EXPECT_TRUE(peer.deliveries().empty());
}

TEST_P(SmtpTransportPeer, CertificateFromForeignCaIsRefused) {
  SmtpPeer peer(foreign_ca());
  const auto account = account_for(peer, GetParam());
  // The account check folds a certificate failure into its general sentence, so this line alone
  // does not show why the connection failed.
  EXPECT_EQ(mail::verify_smtp(account).error(), kFailedSentence);
  EXPECT_FALSE(transport_for(account).send(kEnvelope, kMessage));

  // Opening the session directly brings out the precise reason, which proves that the certificate
  // stopped it and not, say, the password.
  auto session = net::smtp::Session::open(transport_for(account).endpoint());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Das Zertifikat des SMTP-Servers ist nicht vertrauenswürdig.");
  // The handshake has to fail before the password is sent, over all three attempts.
  EXPECT_TRUE(peer.events("auth").empty());
  EXPECT_TRUE(peer.deliveries().empty());
}

// The names end in the port, as in Ports/SmtpTransportPeer.WrongPasswordFails/Port465, so a
// failure shows at once which TLS mode broke.
INSTANTIATE_TEST_SUITE_P(Ports, SmtpTransportPeer, ::testing::Values(465, 587),
                         [](const auto& info) { return "Port" + std::to_string(info.param); });

TEST(SmtpStartTls, NoStartTlsOfferedStopsBeforeAnythingElse) {
  SmtpPeerOptions options;
  options.no_starttls = true;
  SmtpPeer peer(trusted_ca(), options);
  // Port 587 is needed here, as 465 starts with TLS and does not depend on the STARTTLS offer.
  const auto account = account_for(peer, 587);

  // The session gives the exact reason; the account check below answers the same situation with
  // its general sentence.
  auto session = net::smtp::Session::open(transport_for(account).endpoint());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Der SMTP-Server bietet keine verschlüsselte Verbindung an.");
  EXPECT_EQ(mail::verify_smtp(account).error(), kFailedSentence);
  EXPECT_FALSE(transport_for(account).send(kEnvelope, kMessage));

  // Only the clear-text greeting happened: no sign-in, no mail, no NOOP.
  for (const auto& e : peer.events()) {
    // The events cover all three attempts above: the direct session, the account check and the
    // send.
    EXPECT_EQ(e.kind, "ehlo");
    EXPECT_FALSE(e.tls);
  }
  EXPECT_TRUE(peer.deliveries().empty());
}

// smtpUsername and smtpPassword fall back to username and password independently.
struct CredentialCase {
  const char* label;
  // The smtp_ fields go into the account; server_user and server_password are what the peer
  // accepts. A case passes only if the fallback arrives at exactly that pair.
  const char* smtp_username;
  const char* smtp_password;
  const char* server_user;
  const char* server_password;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CredentialCase. Without it a failure would print the raw bytes of the struct instead of the
// label.
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.label; }

class SmtpCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(SmtpCredentials, SignsInWithTheFallbacks) {
  const auto& c = GetParam();
  SmtpPeerOptions options;
  options.user = c.server_user;
  options.password = c.server_password;
  SmtpPeer peer(trusted_ca(), options);

  auto account = account_for(peer, 587);
  // account_for() has copied the peer's own credentials into the account. They are overwritten
  // here, or the fallback could succeed with values the case never meant to supply.
  account.username = "imap-user@example.test";
  account.password = core::Secret("imap-Passwort");
  account.smtp_username = c.smtp_username;
  account.smtp_password = core::Secret(c.smtp_password);

  EXPECT_TRUE(mail::verify_smtp(account));
  ASSERT_TRUE(transport_for(account).send(kEnvelope, kMessage));
  auto delivered = peer.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  // Ties the delivery to the expected user, so a mail accepted under another login would not pass.
  EXPECT_EQ(delivered[0].login, c.server_user);
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, SmtpCredentials,
    ::testing::Values(
        CredentialCase{"UsernameServesWhenSmtpUsernameEmpty", "", "smtp-Passwort", "imap-user@example.test",
                       "smtp-Passwort"},
        CredentialCase{"PasswordServesWhenSmtpPasswordEmpty", "smtp-user", "", "smtp-user", "imap-Passwort"},
        CredentialCase{"BothImapValues", "", "", "imap-user@example.test", "imap-Passwort"},
        CredentialCase{"BothSmtpValues", "smtp-user", "smtp-Passwort", "smtp-user", "smtp-Passwort"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SmtpMechanisms, LoginServesWhenPlainIsNotOffered) {
  SmtpPeerOptions options;
  options.mechanisms = "LOGIN";
  SmtpPeer peer(trusted_ca(), options);
  const auto account = account_for(peer, 465);
  EXPECT_TRUE(mail::verify_smtp(account));
  auto auths = peer.events("auth");
  // Exactly one attempt: the client has to pick LOGIN from the offer and not try PLAIN first.
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].mechanism, "LOGIN");
  EXPECT_TRUE(auths[0].ok);
}

TEST(SmtpMechanisms, NoPasswordMechanismOfferedFails) {
  SmtpPeerOptions options;
  options.mechanisms = "XOAUTH2";
  // The peer knows a token, but the account carries a password and no token, so no offered
  // mechanism fits and no AUTH may be sent.
  options.token = "token-123";
  SmtpPeer peer(trusted_ca(), options);
  EXPECT_EQ(mail::verify_smtp(account_for(peer, 465)).error(), kFailedSentence);
  EXPECT_TRUE(peer.events("auth").empty());
}

// The Microsoft hosts are pinned by the account check, so the XOAUTH2 exchange is shown on
// the session the transport uses.
TEST(SmtpXoauth2, SendsTheBearerPayloadAndNeedsItsConfirmation) {
  SmtpPeerOptions options;
  options.user = "erika@contoso.example";
  // PLAIN and LOGIN are offered as well, so the XOAUTH2 recorded below comes from the mechanism
  // the caller names and not from a lack of choice.
  options.mechanisms = "PLAIN,LOGIN,XOAUTH2";
  options.token = "ey.access-token";
  SmtpPeer peer(trusted_ca(), options);
  const net::smtp::Endpoint endpoint{peer.address(), 587, net::smtp::Security::starttls};

  {
    auto session = net::smtp::Session::open(endpoint);
    ASSERT_TRUE(session) << session.error();
    auto caps = session->ehlo();
    ASSERT_TRUE(caps);
    // Asked in lower case while the peer announces upper case: the lookup has to ignore case.
    EXPECT_TRUE(caps->offers("xoauth2"));
    EXPECT_TRUE(session->authenticate(*caps, net::smtp::Mechanism::xoauth2, "erika@contoso.example",
                                      "ey.access-token"));
    EXPECT_TRUE(session->quit());
  }
  {
    auto session = net::smtp::Session::open(endpoint);
    ASSERT_TRUE(session);
    auto caps = session->ehlo();
    ASSERT_TRUE(caps);
    // A token other than the peer's has to come back as a rejected sign-in, not as a success
    // because the payload was sent.
    EXPECT_EQ(session->authenticate(*caps, net::smtp::Mechanism::xoauth2, "erika@contoso.example", "expired")
                  .error(),
              "Die SMTP-Anmeldung wurde abgelehnt.");
  }
  auto auths = peer.events("auth");
  // The blocks run one after the other, so index 0 is the accepted token and index 1 the rejected
  // one.
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0].mechanism, "XOAUTH2");
  EXPECT_EQ(auths[0].login, "erika@contoso.example");
  EXPECT_TRUE(auths[0].ok);
  EXPECT_FALSE(auths[1].ok);
}

// Servers that go wrong before any sign-in: each ends in a failure, none in a hang.
TEST(SmtpSession, ServersThatNeverReachTheSignIn) {
  using Mode = qv_test::TlsServer::Mode;
  // Issued by the trusted authority for the very address used below, so a failure cannot be put
  // down to the certificate.
  const auto cert = trusted_ca().issue("smtp-misbehaving", {}, {"127.0.0.1"});
  struct Case {
    const char* label;
    Mode mode;
    const char* greeting;
    net::smtp::Security security;
    const char* sentence;
    std::chrono::seconds limit;  // short only where the time-out is the answer
  };
  // The two silent cases differ in what the client waits for: the TLS handshake in the first, the
  // clear-text greeting in the second. Both have to end at the one-second limit. In the others the
  // server answers or closes, so the error has to come from that and not from the 60 seconds
  // running out.
  const Case cases[] = {
      {"silent, TLS expected", Mode::silent, "", net::smtp::Security::implicit_tls,
       "Der SMTP-Server hat nicht rechtzeitig geantwortet.", std::chrono::seconds(1)},
      {"silent, no greeting", Mode::silent, "", net::smtp::Security::starttls,
       "Der SMTP-Server hat nicht rechtzeitig geantwortet.", std::chrono::seconds(1)},
      {"clear text where TLS is expected", Mode::plain_greeting, "220 ready\r\n", net::smtp::Security::implicit_tls,
       "Die Verbindung zum SMTP-Server ist fehlgeschlagen.", std::chrono::seconds(60)},
      {"greeting refused", Mode::greet_and_close, "554 go away\r\n", net::smtp::Security::implicit_tls,
       "Die Verbindung zum SMTP-Server ist fehlgeschlagen.", std::chrono::seconds(60)},
      {"closes after the greeting", Mode::greet_and_close, "220 ready\r\n", net::smtp::Security::implicit_tls,
       "Die Verbindung zum SMTP-Server ist fehlgeschlagen.", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qv_test::TlsServer::Options options;
    options.cert_path = cert.cert_path;
    options.key_path = cert.key_path;
    options.mode = c.mode;
    options.greeting = c.greeting;
    qv_test::TlsServer server(options);
    auto session = net::smtp::Session::open({"127.0.0.1", server.port(), c.security}, c.limit);
    // A session that opens against expectation ends the whole test here, and the remaining cases
    // do not run.
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.sentence);
  }
}

// Credentials that could split a line or forge a field never reach the server.
TEST(SmtpCredentialSafety, LineBreaksAndNulAreRefusedBeforeConnecting) {
  SmtpPeer peer(trusted_ca());
  struct Case {
    const char* label;
    // std::string and not const char*, because a C string would end at the NUL that two of the
    // cases are about.
    std::string smtp_username;
    std::string smtp_password;
  };
  // The NUL cases give the length by hand: "Sesam\0-465" is 5 + 1 + 4 = 10 characters and
  // "alice\0x" is 5 + 1 + 1 = 7. Without the length the values would shrink to "Sesam" and
  // "alice", and the cases would test nothing.
  const std::vector<Case> cases = {
      {"CR in password", "", std::string("Sesam\r-465")},
      {"LF in password", "", std::string("Sesam\n-465")},
      {"NUL in password", "", std::string("Sesam\0-465", 10)},
      {"LF in user", "alice\n@example.test", ""},
      {"NUL in user", std::string("alice\0x", 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto account = account_for(peer, 465);
    account.smtp_username = c.smtp_username;
    account.smtp_password = core::Secret(c.smtp_password);
    // The transport still builds with such credentials; the refusal comes when it is used.
    EXPECT_EQ(transport_for(account).test_connection(), SmtpTestResult::failed);
    EXPECT_FALSE(transport_for(account).send(kEnvelope, kMessage));
  }
  // One peer serves all five cases, so not even an EHLO may have arrived after ten attempts.
  EXPECT_TRUE(peer.events().empty());
}

TEST(SmtpEnvelope, BadAddressesSendNothing) {
  SmtpPeer peer(trusted_ca());
  auto transport = transport_for(account_for(peer, 465));
  // In order: no recipient, a line break that would add a second RCPT command, a good address next
  // to a bad one, an address without "@", and a line break in the sender. The third shows that one
  // bad recipient stops the whole send, so bob gets nothing either.
  const std::vector<mail::Envelope> cases = {
      {"alice@example.test", {}},
      {"alice@example.test", {"bob@example.test>\r\nRCPT TO:<eve@example.test"}},
      {"alice@example.test", {"bob@example.test", "<eve@example.test>"}},
      {"alice@example.test", {"kein-at"}},
      {"alice@example.test\r\nRSET", {"bob@example.test"}},
  };
  for (const auto& envelope : cases) EXPECT_FALSE(transport.send(envelope, kMessage));
  // No MAIL command at all means the addresses are checked before the transaction starts, not as
  // the server reaches them.
  EXPECT_TRUE(peer.events("mail").empty());
  EXPECT_TRUE(peer.deliveries().empty());
}

TEST(SmtpEnvelope, LargeMessageArrivesWhole) {
  SmtpPeer peer(trusted_ca());
  std::string message = "From: alice@example.test\nTo: bob@example.test\nSubject: Gross\n\n";
  std::string stored = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: Gross\r\n\r\n";
  // Builds the input and the expected result side by side, roughly 2.9 MB each. Lines with i
  // divisible by 7 start with a dot (0, 7, 14 and so on, 5715 in all), so dot-stuffing has to hold
  // throughout a long transfer and not just in a short text.
  for (int i = 0; i < 40000; ++i) {
    const std::string line = (i % 7 == 0 ? "." : "") + std::string("Zeile ") + std::to_string(i) +
                             " mit etwas Text, damit die Nachricht mehrere Blöcke braucht";
    message += line + "\n";
    stored += line + "\r\n";
  }
  ASSERT_TRUE(transport_for(account_for(peer, 587)).send({"alice@example.test", {"bob@example.test"}}, message));
  auto delivered = peer.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].content, stored);
  // Non-ASCII content is announced as 8-bit.
  EXPECT_EQ(delivered[0].mail_options, (std::vector<std::string>{"BODY=8BITMIME"}));
}

TEST(SmtpEnvelope, InternationalDomainGoesOutInAsciiForm) {
  SmtpPeer peer(trusted_ca());
  ASSERT_TRUE(transport_for(account_for(peer, 465)).send({"alice@example.test", {"jörg@müller.example"}}, kMessage));
  auto delivered = peer.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  // Only the domain has an ASCII form; "müller" becomes "xn--mller-kva" while the local part
  // "jörg" stays as it is.
  EXPECT_EQ(delivered[0].rcpt_tos, (std::vector<std::string>{"jörg@xn--mller-kva.example"}));
  // That local part is why SMTPUTF8 is needed. kMessage is pure ASCII, so BODY=8BITMIME must not
  // appear next to it.
  EXPECT_EQ(delivered[0].mail_options, (std::vector<std::string>{"SMTPUTF8"}));
}

}  // namespace
