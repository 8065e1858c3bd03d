/*
 * Turns an account record into connection settings and credentials, then runs single SMTP sessions
 * with them. sign_in opens, greets and authenticates a session and hands it on together with the
 * server's capabilities; delivery and the connection test both start from it. The transport keeps
 * only settings, so its const operations can be repeated, each on a fresh session.
 */
#include "mail/smtp_transport.hpp"

#include <optional>
#include <utility>

namespace mail {

namespace {

constexpr const char* kNoSignIn = "Der SMTP-Server bietet keine passende Anmeldung an.";
constexpr const char* kTestFailed = "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.";
constexpr const char* kTestRefused = "Der SMTP-Server hat die Verbindung abgelehnt.";

}  // namespace

// A session is kept with the EHLO answer it signed in under, because send_mail needs both.
struct SmtpTransport::Signed {
  net::smtp::Session session;
  net::smtp::Capabilities capabilities;
};

core::Result<SmtpTransport> smtp_transport(const AccountConfig& account) {
  if (auto valid = account.validate(); !valid) return core::fail(valid.error());
  auto host = net::smtp::server_name(account.smtp_host);
  if (!host) return core::fail(host.error());

  SmtpTransport transport;
  transport.endpoint_.host = std::move(*host);
  transport.endpoint_.port = account.smtp_port;
  // Port 465 speaks TLS from the first byte; any other port, such as 587, starts in plain text and
  // upgrades through STARTTLS.
  transport.endpoint_.security =
      account.smtp_port == 465 ? net::smtp::Security::implicit_tls : net::smtp::Security::starttls;
  if (account.oauth) {
    transport.token_ = true;
    transport.user_ = account.username;
    transport.secret_ = core::Secret(account.oauth->access_token.view());
  } else {
    // User name and password fall back to the IMAP values independently of each other.
    transport.user_ = account.smtp_username.empty() ? account.username : account.smtp_username;
    // With smtp_username empty and smtp_password set, the IMAP user name is paired with the SMTP
    // password.
    transport.secret_ =
        core::Secret(account.smtp_password.empty() ? account.password.view() : account.smtp_password.view());
  }
  return transport;
}

core::Result<SmtpTransport::Signed> SmtpTransport::sign_in() const {
  // Unusable credentials are refused before a connection exists.
  const auto first = token_ ? net::smtp::Mechanism::xoauth2 : net::smtp::Mechanism::plain;
  // The server's offer is still unknown here, so a password account is checked as for PLAIN even
  // if LOGIN is chosen later.
  if (auto usable = net::smtp::check_credentials(first, user_, secret_.view()); !usable)
    return core::fail(usable.error());

  auto session = net::smtp::Session::open(endpoint_, timeout_);
  if (!session) return core::fail(session.error());
  auto capabilities = session->ehlo();
  if (!capabilities) return core::fail(capabilities.error());

  // PLAIN wins when LOGIN is offered too. A token account facing a server that offers only PLAIN
  // leaves this empty and ends in kNoSignIn.
  std::optional<net::smtp::Mechanism> mechanism;
  if (token_) {
    // XOAUTH2 only, even when the server offers password mechanisms too.
    if (capabilities->offers("XOAUTH2")) mechanism = net::smtp::Mechanism::xoauth2;
  } else if (capabilities->offers("PLAIN")) {
    mechanism = net::smtp::Mechanism::plain;
  } else if (capabilities->offers("LOGIN")) {
    mechanism = net::smtp::Mechanism::login;
  }
  // No AUTH offered at all counts as a failed sign-in, never as "no sign-in needed".
  if (!mechanism) return core::fail(kNoSignIn);
  if (auto done = session->authenticate(*capabilities, *mechanism, user_, secret_.view()); !done)
    return core::fail(done.error());
  return Signed{std::move(*session), std::move(*capabilities)};
}

core::Status SmtpTransport::send(const Envelope& envelope, std::string_view message) const {
  auto signed_in = sign_in();
  if (!signed_in) return core::fail(signed_in.error());
  // A failed delivery returns its own error and skips the QUIT below.
  if (auto sent = signed_in->session.send_mail(signed_in->capabilities, envelope.sender, envelope.recipients, message);
      !sent)
    return sent;
  // The message is accepted; how the server takes QUIT changes nothing.
  (void)signed_in->session.quit();
  return core::ok();
}

SmtpTestResult SmtpTransport::test_connection() const {
  auto signed_in = sign_in();
  if (!signed_in) return SmtpTestResult::failed;
  auto noop = signed_in->session.command("NOOP");
  if (!noop) return SmtpTestResult::failed;
  // QUIT is judged before the NOOP reply: a server that rejects NOOP and then fails at QUIT counts
  // as failed, not refused.
  if (!signed_in->session.quit()) return SmtpTestResult::failed;
  return noop->positive() ? SmtpTestResult::accepted : SmtpTestResult::refused;
}

core::Status verify_smtp(const AccountConfig& account) {
  auto transport = smtp_transport(account);
  if (!transport) return core::fail(transport.error());
  switch (transport->test_connection()) {
    case SmtpTestResult::accepted:
      return core::ok();
    case SmtpTestResult::refused:
      return core::fail(kTestRefused);
    case SmtpTestResult::failed:
      break;
  }
  // test_connection has already dropped the cause, so an unreachable host and a wrong password
  // both end in this sentence.
  return core::fail(kTestFailed);
}

}  // namespace mail
