#pragma once
// The scripted knowledge service of tests/peers/fake_norvash.py (HTTPS, run by /usr/bin/python3):
// answers queued per path, or a service mode that plays the service; every request recorded
// with its headers in order and its raw body. route() sends the service's fixed host to it. The
// constructor returns once it listens; the destructor stops it. Setup failures throw
// std::runtime_error.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct NorvashAnswer {
  NorvashAnswer() = default;
  NorvashAnswer(int status_, std::string body_) : status(status_), body(std::move(body_)) {}

  int status = 200;
  std::string body;  // exact bytes
  std::optional<std::size_t> json_pad;  // the body followed by spaces up to this many bytes
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  double delay = 0;                       // seconds before the head
  std::optional<std::size_t> stall_after;  // body bytes sent before the answer stalls
  bool cut = false;   // the connection closes 100 bytes before the announced length
  bool hold = false;  // sent only after release()
};

struct NorvashRequest {
  std::string method;
  std::string path;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;  // raw bytes
  double time = 0;   // seconds since the epoch

  // The first header of that name (any letter case).
  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class FakeNorvash {
 public:
  // cert must cover norvash::kServiceHost.
  explicit FakeNorvash(const IssuedCert& cert);
  ~FakeNorvash();
  FakeNorvash(const FakeNorvash&) = delete;
  FakeNorvash& operator=(const FakeNorvash&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections for the service's fixed host go here from now on.
  void route() const;
  // The headless host's flags that do the same.
  std::vector<std::string> host_flags() const;

  void push(const std::string& path, const NorvashAnswer& answer);
  void push(const std::string& path, int status, const std::string& body);
  void release();
  // Service mode on, with the settings the script documents ({} for the defaults).
  void service(const nlohmann::json& settings = nlohmann::json::object());
  void embedding(const std::string& text, const std::vector<double>& vector);
  // The next request on `path` that service mode answers travels with these delivery members
  // ({"cut": true}, {"hold": true}, ...); the service's state changes as usual.
  void deliver(const std::string& path, const nlohmann::json& delivery);
  // Forgets queued answers, service mode and the record.
  void reset();

  std::vector<NorvashRequest> requests() const;
  // Waits until at least `count` requests were recorded; false when none came in time.
  bool wait_for_requests(std::size_t count) const;

 private:
  void command(const nlohmann::json& line);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv_test
