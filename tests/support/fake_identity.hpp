#pragma once
// The scripted identity platform of tests/peers/fake_identity.py (HTTPS, run by
// /usr/bin/python3): answers queued per endpoint ("devicecode", "token"), every request
// recorded. route(host) sends that host's connections to it. The constructor returns once
// it listens; the destructor stops it. Setup failures throw std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct IdentityAnswer {
  IdentityAnswer() = default;
  IdentityAnswer(int status_, std::string body_, std::string content_type_ = "application/json",
                 std::map<std::string, std::string> headers_ = {})
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)),
        headers(std::move(headers_)) {}

  int status = 200;
  std::string body;  // sent as is
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  bool chunked = false;
  bool hold = false;    // sent only after release()
  std::size_t pad = 0;  // spaces appended to the body
  bool cut = false;     // the connection closes 100 bytes before the announced end
};

struct IdentityRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> form;
};

class FakeIdentity {
 public:
  // cert must cover the sign-in host.
  explicit FakeIdentity(const IssuedCert& cert);
  ~FakeIdentity();
  FakeIdentity(const FakeIdentity&) = delete;
  FakeIdentity& operator=(const FakeIdentity&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections for `host` (the sign-in host) go here from now on; the caller names it, so this
  // helper stays below the floor that knows it.
  void route(std::string_view host) const;

  void push(const std::string& endpoint, const IdentityAnswer& answer);
  void push(const std::string& endpoint, int status, const std::string& body);
  // Lets one held answer go.
  void release();

  std::vector<IdentityRequest> requests() const;
  // Waits until at least `count` requests were recorded; false when none came in time.
  bool wait_for_requests(std::size_t count) const;

 private:
  void command(const std::string& line);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv_test
