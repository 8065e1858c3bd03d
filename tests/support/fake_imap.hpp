#pragma once
// The scripted IMAP server of tests/peers/fake_imap.py (run by /usr/bin/python3): XOAUTH2
// continuations, a server that never greets, and a plain-text server that records what
// it receives. The constructor returns once it listens; the destructor stops it.
// Setup failures throw std::runtime_error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct FakeImapOptions {
  enum class Mode { script, silent, plain };
  Mode mode = Mode::script;
  std::optional<IssuedCert> cert;  // required unless plain
  // The text after "+ " of each continuation AUTHENTICATE gets; absent for a bare "+".
  std::vector<std::optional<std::string>> continuations{std::string()};
  bool accept = true;  // the AUTHENTICATE completion: OK or NO
  bool refuse_logout = false;  // answer LOGOUT with NO (and close)
};

class FakeImap {
 public:
  explicit FakeImap(FakeImapOptions options);
  ~FakeImap();
  FakeImap(const FakeImap&) = delete;
  FakeImap& operator=(const FakeImap&) = delete;

  std::uint16_t port() const { return port_; }
  // Command and continuation-answer lines received so far, in order (script mode).
  std::vector<std::string> lines() const;
  // Every byte received (plain mode), once the client's connection has ended.
  std::string received(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Number of client connections that have ended.
  int closed_connections() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv_test
