#pragma once
// SMTP client over libcurl. libcurl opens the connection and secures it (TLS from the first
// byte, or STARTTLS that must succeed); everything after that is our own dialogue, so the
// caller sees every reply and knows whether the server really accepted the sign-in
// (libcurl itself skips authentication without a word when the server offers none).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace net::smtp {

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

enum class Security {
  implicit_tls,  // TLS from the first byte (port 465)
  starttls,      // plain greeting, then STARTTLS; no fall-back to clear text
};

struct Endpoint {
  std::string host;  // a DNS name (internationalised names allowed) or an IP address
  std::uint16_t port = 0;
  Security security = Security::starttls;
};

// The host's ASCII form when it is usable as a TLS server name (IDNA applied, brackets of an
// IPv6 literal dropped). Otherwise: "Ungültiger SMTP-Server."
core::Result<std::string> server_name(std::string_view host);

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code and its separator
  bool positive() const { return code >= 200 && code < 300; }
  bool intermediate() const { return code >= 300 && code < 400; }
};

// What the server announced in its answer to EHLO on the secured connection.
struct Capabilities {
  std::vector<std::string> auth;  // mechanism names in upper case; empty: no AUTH offered
  bool eight_bit_mime = false;
  bool smtp_utf8 = false;
  bool offers(std::string_view mechanism) const;
};

enum class Mechanism { plain, login, xoauth2 };

// Credentials fit for the mechanism: both non-empty, no CR, LF or NUL, and for XOAUTH2 no
// control character at all. Otherwise: "Ungültige SMTP-Zugangsdaten."
core::Status check_credentials(Mechanism mechanism, std::string_view user, std::string_view secret);

class Session {
 public:
  // Connects, secures the connection (verified against net::tls's trust anchors only) and
  // lets the server greet. Connecting and each reply are bounded by timeout.
  // Errors: "Ungültiger SMTP-Server.", "Der SMTP-Server wurde nicht gefunden.",
  //   "Der SMTP-Server ist nicht erreichbar.",
  //   "Der SMTP-Server bietet keine verschlüsselte Verbindung an.",
  //   "Das Zertifikat des SMTP-Servers ist nicht vertrauenswürdig.",
  //   "Der SMTP-Server hat nicht rechtzeitig geantwortet.",
  //   "Die Verbindung zum SMTP-Server ist fehlgeschlagen."
  static core::Result<Session> open(const Endpoint& endpoint,
                                    std::chrono::milliseconds timeout = kDefaultTimeout);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Sends one command line (without CRLF) and reads its reply. A line holding CR, LF or NUL
  // is refused before anything is sent: "Ungültiger SMTP-Befehl."
  // Errors of the exchange: "Der SMTP-Server hat nicht rechtzeitig geantwortet.",
  //   "Die Verbindung zum SMTP-Server wurde unterbrochen.",
  //   "Der SMTP-Server hat eine ungültige Antwort gesendet."
  core::Result<Reply> command(std::string_view line);

  // EHLO on the secured connection. A refusal: "Der SMTP-Server hat die Begrüßung abgelehnt."
  core::Result<Capabilities> ehlo();

  // One sign-in; success only with a 235 reply. The user and secret never appear in an error.
  // Credentials that fail check_credentials are refused before anything is sent.
  // Not offered: "Der SMTP-Server bietet dieses Anmeldeverfahren nicht an."
  // Refused: "Die SMTP-Anmeldung wurde abgelehnt."
  core::Status authenticate(const Capabilities& capabilities, Mechanism mechanism, std::string_view user,
                            std::string_view secret);

  // MAIL FROM, RCPT TO for each recipient, DATA and the message (line ends made CRLF, lines
  // starting with a dot doubled). Success only when the server accepted the whole message.
  // Addresses with control characters, angle brackets or without "@": "Ungültige
  // Empfängeradresse." / "Ungültige Absenderadresse."; refusals: "Der SMTP-Server hat die
  // Nachricht abgelehnt."
  core::Status send_mail(const Capabilities& capabilities, std::string_view sender,
                         const std::vector<std::string>& recipients, std::string_view message);

  // QUIT; success when the server answered it positively.
  core::Status quit();

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net::smtp
