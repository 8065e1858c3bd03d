#pragma once
// The account server of tests/peers/fake_account.py (run by /usr/bin/python3): its own
// behaviour (accounts, sessions, profiles, security, teams, managed AI, calendar preference),
// answers scripted per path with the faults it can inject, and every request recorded. The
// constructor returns once it listens; the destructor stops it. Failures throw
// std::runtime_error.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

class FakeAccount {
 public:
  struct Options {
    const IssuedCert* cert = nullptr;  // HTTPS with it; plain HTTP without
    std::string bind = "127.0.0.1";    // or "::1"
  };

  explicit FakeAccount(const Options& options);
  FakeAccount() : FakeAccount(Options{}) {}
  ~FakeAccount();
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  std::uint16_t port() const { return port_; }
  // The scheme, the bound address and the port: "https://127.0.0.1:4711".
  const std::string& base_url() const { return base_url_; }

  // One control line; answers its reply without "ok". A reply with "error" throws.
  nlohmann::json control(const nlohmann::json& request);

  // The next request to `path` ("*": to any path) gets `answer` (the fake's answer form).
  void push(const std::string& path, const nlohmann::json& answer);
  void release();
  void add_account(const std::string& email, const std::string& password,
                   const nlohmann::json& extra = nlohmann::json::object());
  // A new session of that account: the cookie text "tavolind_session=...".
  std::string session(const std::string& email);
  nlohmann::json state();

  // The recorded requests in order of arrival (see the fake's description of their form).
  std::vector<nlohmann::json> requests();
  std::vector<nlohmann::json> requests_to(const std::string& path);
  // Waits until at least `count` requests were recorded; false when none came in time.
  bool wait_for_requests(std::size_t count);
  void clear() { control({{"op", "clear"}}); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::string base_url_;
  std::unique_ptr<ChildProcess> process_;
};

// A recorded request's header, looked up without letter case; empty when absent.
std::string header_of(const nlohmann::json& request, const std::string& name);
bool has_header(const nlohmann::json& request, const std::string& name);

}  // namespace qv_test
