// The live account check against real servers: Dovecot for IMAP, aiosmtpd for SMTP, the
// scripted fake for XOAUTH2 accounts reached through the host seam.
#include "mail/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/host_override.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "support/sample_account.hpp"
#include "support/smtp_peer.hpp"
#include "support/trusted_ca.hpp"

namespace {

using qv_test::SmtpPeer;
using qv_test::SmtpPeerOptions;

// The sentences tell which stage ended the check: IMAP sign-in, IMAP connection, IMAP sign-in by
// token, SMTP, or the account record itself. They are compared in full, so a changed wording has
// to be changed here too.
constexpr const char* kLoginFailed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.";
constexpr const char* kInsecure =
    "Der IMAP-Server konnte nicht sicher verbunden werden. Bitte prüfe Server, Port und Zertifikat.";
constexpr const char* kXoauthFailed =
    "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und IMAP-Freigabe prüfen.";
constexpr const char* kSmtpFailed = "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.";
constexpr const char* kSmtpRefused = "Der SMTP-Server hat die Verbindung abgelehnt.";
constexpr const char* kPorts = "Bitte prüfe Benutzername, Passwort und Ports.";

constexpr const char* kUser = "alice@example.test";
constexpr const char* kSmtpPassword = "Sesam-465";
constexpr const char* kMicrosoftUser = "max@contoso.example";
constexpr const char* kToken = "eyJ0eXAiOiJKV1Qi.Zugangs-Token";

// The authority, the IMAP certificate and Dovecot are shared by the whole suite. SMTP peers and
// IMAP fakes are made inside the tests, so their records start empty and can be counted exactly.
class VerifyPeer : public ::testing::Test {
 protected:
  // The order matters: the certificate is issued by the authority, and Dovecot is started with the
  // certificate.
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    imap_cert_ = new qv_test::IssuedCert(ca_->issue("verify-imap", {std::string(outlook_auth::kImapHost)}, {"127.0.0.1"}));
    dovecot_ = new qv_test::Dovecot({*imap_cert_});
  }
  // Takes things down in reverse, so Dovecot is gone before the certificate and the authority it
  // was built on.
  static void TearDownTestSuite() {
    delete dovecot_;
    delete imap_cert_;
    delete ca_;
  }
  // Runs after a failed assertion too. An override left behind would send a later test to the port
  // of a fake that no longer exists.
  void TearDown() override { net::testing::clear_host_overrides(); }

  // Dovecot and the SMTP peer know different passwords, so the SMTP password is the account's own.
  static mail::AccountConfig password_account(const SmtpPeer& smtp, std::uint16_t smtp_port) {
    auto a = qv_test::dovecot_account(*dovecot_, "Alice Beispiel", &smtp);
    a.smtp_port = smtp_port;
    return a;
  }

  // A Microsoft 365 account as the sign-in builds it; both fixed hosts lead to the fakes.
  static mail::AccountConfig microsoft_account(const qv_test::FakeImap& imap, const SmtpPeer& smtp) {
    mail::AccountConfig a = qv_test::sample_microsoft_account(kMicrosoftUser, kToken);
    // Besides building the account, this call redirects the two hosts. The fakes have to be
    // running by then, because their port and address are read here.
    net::testing::override_host(outlook_auth::kImapHost, "127.0.0.1", imap.port());
    net::testing::override_host(outlook_auth::kSmtpHostWork, smtp.address(), 587);
    return a;
  }

  // The names decide whether the peer's certificate fits the Microsoft host, which is the one
  // thing the tests vary here. XOAUTH2 is the sole mechanism, so a password sign-in could not slip
  // through.
  static SmtpPeerOptions microsoft_smtp(std::vector<std::string> dns_names) {
    SmtpPeerOptions o;
    o.user = kMicrosoftUser;
    o.token = kToken;
    o.mechanisms = "XOAUTH2";
    o.dns_names = std::move(dns_names);
    return o;
  }

  static qv_test::FakeImapOptions fake_imap(bool refuse_logout = false) {
    qv_test::FakeImapOptions o;
    o.cert = *imap_cert_;
    o.refuse_logout = refuse_logout;
    return o;
  }

  // Static because the suite-wide setup runs without a test object; the lambdas in the case tables
  // also rely on it.
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* imap_cert_ = nullptr;
  static inline qv_test::Dovecot* dovecot_ = nullptr;
};

TEST_F(VerifyPeer, BothServersAcceptThePasswordAccount) {
  for (std::uint16_t port : {465, 587}) {
    SCOPED_TRACE(port);
    // A new peer for each port, so the counts of one below are not added up over both passes.
    SmtpPeer smtp(ca_->ca());
    auto verified = mail::verify(password_account(smtp, port));
    // Dovecot's log is attached because the IMAP side leaves no other trace in this test.
    ASSERT_TRUE(verified) << verified.error() << "\n" << dovecot_->log();

    auto auths = smtp.events("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_TRUE(auths[0].ok && auths[0].tls);
    EXPECT_EQ(auths[0].login, kUser);
    // One NOOP and one QUIT show that the check went past the sign-in and closed the connection
    // properly, without sending mail.
    EXPECT_EQ(smtp.events("noop").size(), 1u);
    EXPECT_EQ(smtp.events("quit").size(), 1u);
    EXPECT_TRUE(smtp.deliveries().empty());
  }
}

// IMAP failures end the check before the SMTP server is contacted.
TEST_F(VerifyPeer, ImapFailuresAnswerTheirSentenceAndLeaveSmtpAlone) {
  SmtpPeer smtp(ca_->ca());
  struct Case {
    const char* name;
    void (*change)(mail::AccountConfig&);
    const char* sentence;
  };
  // The lambdas can use dovecot_ and still convert to function pointers, since a static member
  // needs no capture. Port 25 is refused by the record check, so that case does not depend on
  // Dovecot at all.
  const Case cases[] = {
      {"wrong password", [](mail::AccountConfig& a) { a.password = core::Secret("falsch"); }, kLoginFailed},
      {"plain listener", [](mail::AccountConfig& a) { a.imap_port = dovecot_->plain_port(); }, kInsecure},
      {"record check", [](mail::AccountConfig& a) { a.smtp_port = 25; }, kPorts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::AccountConfig account = password_account(smtp, 465);
    c.change(account);
    auto verified = mail::verify(account);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.sentence);
  }
  // One peer is kept for all three cases, so contact from any of them would show up here.
  EXPECT_TRUE(smtp.events().empty());
}

TEST_F(VerifyPeer, SmtpOutcomesGiveTheirSentences) {
  struct Case {
    const char* name;
    SmtpPeerOptions options;
    const char* smtp_password;
    const char* sentence;
  };
  // The IMAP side is left valid in all three cases, so the check gets through to SMTP and the
  // sentence can only come from there.
  SmtpPeerOptions refuse_noop;
  refuse_noop.refuse_noop = true;
  SmtpPeerOptions no_auth;
  no_auth.no_auth = true;
  const Case cases[] = {
      {"wrong SMTP password", {}, "falsch", kSmtpFailed},
      {"NOOP refused", refuse_noop, kSmtpPassword, kSmtpRefused},
      // Taking mail without any sign-in is no proof of the credentials.
      {"no AUTH offered", no_auth, kSmtpPassword, kSmtpFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer smtp(ca_->ca(), c.options);
    mail::AccountConfig account = password_account(smtp, 587);
    // Set after password_account() filled in the working password, which the other two cases
    // simply put back.
    account.smtp_password = core::Secret(c.smtp_password);
    auto verified = mail::verify(account);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.sentence);
  }
}

// The Microsoft hosts are fixed; the seam sends both connections to the fakes while TLS still
// checks the certificates for the Microsoft names.
TEST_F(VerifyPeer, MicrosoftAccountSignsInWithXoauth2ThroughTheHostSeam) {
  // Both passes must succeed: the token is already proven by the time LOGOUT is sent, so a refusal
  // there must not turn a good account into a failure.
  for (bool refuse_logout : {false, true}) {
    SCOPED_TRACE(refuse_logout ? "LOGOUT refused" : "LOGOUT accepted");
    qv_test::FakeImap imap(fake_imap(refuse_logout));
    SmtpPeer smtp(ca_->ca(), microsoft_smtp({std::string(outlook_auth::kSmtpHostWork)}));
    auto verified = mail::verify(microsoft_account(imap, smtp));
    ASSERT_TRUE(verified) << verified.error();

    const auto lines = imap.lines();
    ASSERT_FALSE(lines.empty());
    // Signing in by token has to be the client's first command, with no password login tried
    // before it.
    EXPECT_NE(lines.front().find("AUTHENTICATE XOAUTH2"), std::string::npos);
    // Expected in both passes, which shows that the refused LOGOUT was really sent and not
    // skipped.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" LOGOUT") != std::string::npos; }));
    auto auths = smtp.events("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].mechanism, "XOAUTH2");
    EXPECT_EQ(auths[0].login, kMicrosoftUser);
    EXPECT_TRUE(auths[0].ok && auths[0].tls);
    EXPECT_EQ(smtp.events("noop").size(), 1u);
  }
}

TEST_F(VerifyPeer, MicrosoftFailuresOnEitherSide) {
  {
    SCOPED_TRACE("IMAP refuses the token");
    auto options = fake_imap();
    // The SMTP peer below would accept the account, so the failure can only come from IMAP.
    options.accept = false;
    qv_test::FakeImap imap(options);
    SmtpPeer smtp(ca_->ca(), microsoft_smtp({std::string(outlook_auth::kSmtpHostWork)}));
    auto verified = mail::verify(microsoft_account(imap, smtp));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kXoauthFailed);
    // IMAP is checked first, and its failure keeps the token from being offered to the SMTP
    // server.
    EXPECT_TRUE(smtp.events().empty());
  }
  {
    // The redirected SMTP connection is still checked against smtp.office365.com: a
    // certificate for the peer's addresses only does not pass.
    SCOPED_TRACE("SMTP certificate without the Microsoft name");
    // This fake accepts the token, so the check goes on to SMTP, where the certificate is the only
    // thing wrong.
    qv_test::FakeImap imap(fake_imap());
    SmtpPeer smtp(ca_->ca(), microsoft_smtp({}));
    auto verified = mail::verify(microsoft_account(imap, smtp));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kSmtpFailed);
    // It did reach the peer (the greeting before STARTTLS) and stopped at the certificate.
    EXPECT_FALSE(smtp.events("ehlo").empty());
    // No sign-in was attempted, so the token was not handed to a server that could not prove its
    // name.
    EXPECT_TRUE(smtp.events("auth").empty());
  }
}

}  // namespace
