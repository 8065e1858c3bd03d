#pragma once
// A Radicale CalDAV server of the test's own over TLS on 127.0.0.1: a configuration written per
// instance (htpasswd users with plain passwords, a rights file in which each user owns their
// collections and bob may read alice/work, storage under the instance's directory, level info,
// no web interface), `/usr/bin/python3 -m radicale --config FILE` with standard error in a log
// file the tests read to count requests, and the calendar collections made with MKCALENDAR
// (display name "Kalender"). The packaged service is never used. The constructor returns once
// the collections exist; the destructor stops the server by its pid and removes its files.
// The process must trust the CA that issued the certificate (TrustedCa). Setup failures throw
// std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct RadicaleUser {
  std::string name;
  std::string password;
};

inline const RadicaleUser kRadicaleAlice{"alice", "Kalender-Alice-1"};
inline const RadicaleUser kRadicaleBob{"bob", "Kalender-Bob-2"};

struct RadicaleOptions {
  IssuedCert cert;  // issued for 127.0.0.1
  std::vector<RadicaleUser> users{kRadicaleAlice, kRadicaleBob};
  // Collection paths "<owner>/<name>", each made by its owner.
  std::vector<std::string> collections{"alice/work", "alice/other"};
};

class Radicale {
 public:
  explicit Radicale(RadicaleOptions options);
  ~Radicale();
  Radicale(const Radicale&) = delete;
  Radicale& operator=(const Radicale&) = delete;

  std::uint16_t port() const { return port_; }
  // https://127.0.0.1:<port>/<collection>/
  std::string url(const std::string& collection) const;
  // Radicale's standard error so far.
  std::string log() const;
  // Lines of the log that announce a request of this method ("PUT request for ...").
  std::vector<std::string> requests(const std::string& method) const;
  // Lines that report an answer of this method ("PUT response status for ...: 201 Created").
  std::vector<std::string> responses(const std::string& method) const;
  // The folder Radicale keeps a collection's items in.
  std::filesystem::path collection_dir(const std::string& collection) const;
  // The item files stored in a collection (Radicale's own metadata left out).
  std::vector<std::string> items(const std::string& collection) const;

 private:
  void stop();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv_test
