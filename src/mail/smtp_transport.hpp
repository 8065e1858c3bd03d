#pragma once
// The SMTP client of one account: delivering one message and the connection test of the
// live account check. Every operation opens its own connection; nothing survives a call.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"
#include "net/smtp.hpp"

namespace mail {

// Who the message goes from and to: the From address and every To and Cc address.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};

enum class SmtpTestResult {
  failed,    // connecting, securing, greeting, signing in or quitting failed
  refused,   // signed in, but NOOP was not answered with success
  accepted,
};

class SmtpTransport {
 public:
  // Delivers the formatted message. Success only when the server confirmed the sign-in and
  // accepted the whole message. The error texts are for diagnosis only: callers answer their
  // own sentence.
  core::Status send(const Envelope& envelope, std::string_view message) const;

  // Connects, greets, signs in, sends NOOP, then QUIT. A server that offers no sign-in, or
  // never confirms it, fails the test: an unchecked login is never reported as accepted.
  SmtpTestResult test_connection() const;

  // For tests that must not wait the full time for a silent server.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Host, port and TLS mode the operations connect to.
  const net::smtp::Endpoint& endpoint() const { return endpoint_; }

 private:
  friend core::Result<SmtpTransport> smtp_transport(const AccountConfig& account);
  SmtpTransport() = default;

  struct Signed;
  core::Result<Signed> sign_in() const;

  net::smtp::Endpoint endpoint_;
  std::string user_;
  core::Secret secret_;
  bool token_ = false;  // XOAUTH2 with the stored access token; otherwise PLAIN, then LOGIN
  std::chrono::milliseconds timeout_{net::smtp::kDefaultTimeout};
};

// Builds the transport: the account check's sentence, or "Ungültiger SMTP-Server." when the
// host is no usable TLS server name. Opens no connection.
core::Result<SmtpTransport> smtp_transport(const AccountConfig& account);

// The SMTP half of the live account check: builds the transport (its sentence on failure) and
// runs the connection test. Failed: "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und
// Zugangsdaten."; refused: "Der SMTP-Server hat die Verbindung abgelehnt."
core::Status verify_smtp(const AccountConfig& account);

}  // namespace mail
