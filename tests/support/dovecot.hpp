#pragma once
// A Dovecot IMAP server of the test's own: `dovecot -F -c CONF` with a configuration written
// per instance (passwd-file users, maildir under a temporary directory, mail uid 65534, a
// short base_dir under /tmp), an implicit TLS listener and a plain listener on 127.0.0.1,
// each on a free port. The packaged service is never used. The constructor returns once
// both listeners accept; the destructor stops the server and removes its files. Must run
// as root (Dovecot switches to the mail uid itself). Setup failures throw std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct DovecotUser {
  std::string name;
  std::string password;
};

// The one user a Dovecot has unless told otherwise.
inline const DovecotUser kDefaultDovecotUser{"alice@example.test", "Sesam-993"};

// How the server lays out and announces its folders, after the kinds of server users bring.
enum class DovecotFolders {
  // Dovecot's default namespace, or whatever extra_config sets.
  own,
  // Dovecot as usually set up: Sent, Drafts, Archive, Trash and Projekte beside INBOX under
  // "/", the first four marked \Sent, \Drafts, \Archive and \Trash.
  special_use,
  // Courier's layout: prefix "INBOX." and separator ".", so INBOX.Sent, INBOX.Drafts,
  // INBOX.Archive, INBOX.Trash and INBOX.Projekte; no special-use marks, and Courier's
  // capability list, which has no MOVE.
  courier,
  // Cyrus's layout: the names of `courier`, marked \sent, \drafts, \archive and \trash in
  // lower case as Cyrus writes them; Dovecot's own capabilities, MOVE among them.
  cyrus,
};

struct DovecotOptions {
  IssuedCert cert;  // the TLS listener's certificate (issued for 127.0.0.1)
  std::vector<DovecotUser> users{kDefaultDovecotUser};
  // Appended to the generated configuration (namespaces, capability lists, ...).
  std::string extra_config{};
  // Written before extra_config; any shape but `own` brings its namespace.
  DovecotFolders folders = DovecotFolders::own;
};

class Dovecot {
 public:
  explicit Dovecot(DovecotOptions options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t plain_port() const { return plain_port_; }
  // The user's maildir (created by Dovecot at the first sign-in).
  std::filesystem::path maildir(const std::string& user) const { return dir_ / "mail" / user; }
  // Dovecot's own log, for failure messages.
  std::string log() const;
  // The generated configuration (for doveadm -c).
  std::filesystem::path config_path() const { return dir_ / "dovecot.conf"; }

 private:
  void stop();

  std::filesystem::path dir_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t plain_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
// True when something accepts a TCP connection on 127.0.0.1:`port`.
bool loopback_accepts(std::uint16_t port);

}  // namespace qv_test
