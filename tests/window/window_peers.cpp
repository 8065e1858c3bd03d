// The mail servers of the real-window suite, started with the same support code as the peer
// tests: a test CA minted for this run, Dovecot (IMAP over implicit TLS, with Sent, Drafts,
// Archive, Junk and Trash) and the aiosmtpd submission peer. The suite (window_test.py) starts
// this program and talks to it in lines:
//   first line out: {"ca": PEM path, "imapHost", "imapPort", "smtpHost", "user", "imapPassword",
//                    "smtpPassword", "maildir": the user's maildir, "dovecotConfig",
//                    "norvashCert", "norvashKey": PEM paths for the knowledge service's host name,
//                    for the suite's fake of it, "accountCert", "accountKey": the same for the
//                    loopback address, for the suite's fake account server}
//   "deliveries" in -> one line out: every message the SMTP peer took, in order
//   end of input   -> the servers stop and the program exits
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "support/dovecot.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;

constexpr const char* kFolders =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Sent {\n    special_use = \\Sent\n    auto = subscribe\n  }\n"
    "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = subscribe\n  }\n"
    "  mailbox Archive {\n    special_use = \\Archive\n    auto = subscribe\n  }\n"
    "  mailbox Junk {\n    special_use = \\Junk\n    auto = subscribe\n  }\n"
    "  mailbox Trash {\n    special_use = \\Trash\n    auto = subscribe\n  }\n"
    "}\n";

json deliveries(const qv_test::SmtpPeer& smtp) {
  json list = json::array();
  for (const auto& delivery : smtp.deliveries()) {
    list.push_back({{"port", delivery.port},
                    {"login", delivery.login},
                    {"mailFrom", delivery.mail_from},
                    {"rcptTos", delivery.rcpt_tos},
                    {"content", delivery.content}});
  }
  return list;
}

}  // namespace

int main() {
  try {
    qv_test::TempDir scratch;
    const qv_test::TestCa ca = qv_test::TestCa::create(scratch / "ca", "Quiravelle Window Test CA");
    qv_test::DovecotOptions options{ca.issue("window-imap", {}, {"127.0.0.1"})};
    options.extra_config = kFolders;
    qv_test::Dovecot dovecot(options);
    qv_test::SmtpPeer smtp(ca);
    const qv_test::IssuedCert norvash = ca.issue("window-norvash", {"api.norvash.de"}, {});
    const qv_test::IssuedCert account = ca.issue("window-account", {}, {"127.0.0.1"});
    const json ready = {{"ca", ca.cert_path().string()},
                        {"imapHost", dovecot.host()},
                        {"imapPort", dovecot.tls_port()},
                        {"smtpHost", smtp.address()},
                        {"user", qv_test::kDefaultDovecotUser.name},
                        {"imapPassword", qv_test::kDefaultDovecotUser.password},
                        {"smtpPassword", smtp.options().password},
                        {"maildir", dovecot.maildir(qv_test::kDefaultDovecotUser.name).string()},
                        {"dovecotConfig", dovecot.config_path().string()},
                        {"norvashCert", norvash.cert_path.string()},
                        {"norvashKey", norvash.key_path.string()},
                        {"accountCert", account.cert_path.string()},
                        {"accountKey", account.key_path.string()}};
    std::cout << ready.dump() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "deliveries") std::cout << deliveries(smtp).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
      else std::cout << json{{"error", "unknown command"}}.dump() << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "window peers: " << e.what() << std::endl;
    return 1;
  }
}
