#pragma once
// The aiosmtpd submission server of tests/peers/smtp_server.py, started on a loopback address
// of its own (127.0.0.2, 127.0.0.3, ...: the account check pins ports 465 and 587) with
// implicit TLS on 465 and STARTTLS on 587. The constructor returns once both ports listen;
// the destructor stops the server. Setup failures throw std::runtime_error.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct SmtpPeerOptions {
  std::string user = "alice@example.test";
  std::string password = "Sesam-465";
  std::optional<std::string> token;         // bearer token XOAUTH2 accepts
  std::string mechanisms = "PLAIN,LOGIN";   // offered subset of PLAIN, LOGIN, XOAUTH2
  bool no_auth = false;                     // offer no AUTH and take mail without sign-in
  bool no_starttls = false;                 // offer no STARTTLS on 587
  bool refuse_noop = false;                 // answer NOOP with 550
  bool hold_data = false;                   // each DATA waits unanswered and unstored until release()
  std::vector<std::string> dns_names;       // host names the certificate covers besides the addresses
};

// One delivered message as the server stored it.
struct SmtpDelivery {
  int port = 0;
  bool tls = false;
  std::string login;      // empty when the session never signed in
  std::string mechanism;
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;
  std::string content;    // the message as received, dot-stuffing removed
};

// The calendar text of a delivered reply, from its base64 "Antwort.ics" part; the error says
// whether the part is missing or does not decode.
std::expected<std::string, std::string> reply_calendar(const std::string& content);

// One command the server saw (kinds: ehlo, auth, mail, noop, quit, data).
struct SmtpEvent {
  std::string kind;
  int port = 0;
  bool tls = false;
  std::string mechanism;  // auth
  std::string login;      // auth
  bool ok = false;        // auth: the credentials matched
  bool authenticated = false;  // mail: the session had signed in
  std::vector<std::string> offered;  // ehlo: the extension lines sent back
};

class SmtpPeer {
 public:
  // The server certificate is issued by ca for every address the peer may take. A peer
  // whose certificate the client must refuse gets a CA the client does not trust.
  explicit SmtpPeer(const TestCa& ca, SmtpPeerOptions options = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  const std::string& address() const { return address_; }
  const SmtpPeerOptions& options() const { return options_; }
  std::vector<SmtpDelivery> deliveries() const;
  std::vector<SmtpEvent> events() const;
  // Events of one kind, in order.
  std::vector<SmtpEvent> events(const std::string& kind) const;
  // With hold_data: lets every held DATA go on and holds no further one.
  void release();

 private:
  void stop();

  SmtpPeerOptions options_;
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace qv_test
