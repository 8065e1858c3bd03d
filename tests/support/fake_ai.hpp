#pragma once
// The scripted AI server of tests/peers/fake_ai.py (run by /usr/bin/python3): HTTPS and plain
// HTTP on loopback, answers in queue order, every request recorded with its headers and raw
// body. route_openai() sends connections for the OpenAI API host to its HTTPS side. The
// constructor returns once it listens; the destructor stops it. Setup failures throw
// std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

struct AiAnswer {
  AiAnswer() = default;
  AiAnswer(int status_, std::string body_) : status(status_), body(std::move(body_)) {}

  int status = 200;
  std::string body;  // sent as is
  std::size_t pad = 0;  // spaces appended
  std::map<std::string, std::string> headers;
  bool chunked = false;
  bool endless = false;  // with chunked: the body again and again until the client hangs up
  bool hold = false;     // sent only after release()
  std::string stall;     // "head": nothing is sent; "body": the head and half the body
  bool cut = false;      // the connection closes 100 bytes before the announced end
  std::string redirect;  // a Location header
};

struct AiRequest {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw bytes

  std::optional<std::string> header(const std::string& name) const;  // without letter case
};

class FakeAi {
 public:
  // cert must cover 127.0.0.1 (and the OpenAI API host for route_openai()).
  explicit FakeAi(const IssuedCert& cert);
  ~FakeAi();
  FakeAi(const FakeAi&) = delete;
  FakeAi& operator=(const FakeAi&) = delete;

  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // Connections for the default base address's host go to the HTTPS side from now on.
  void route_openai() const;

  void push(const AiAnswer& answer);
  void push(int status, const std::string& body);
  void set_default(const AiAnswer& answer);
  void release();

  std::vector<AiRequest> requests() const;
  bool wait_for_requests(std::size_t count) const;

 private:
  void command(const std::string& line);

  TempDir dir_;
  std::uint16_t https_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Answer bodies of the two interface forms.
std::string responses_answer(const std::vector<std::string>& texts, const std::string& status = "completed");
std::string chat_answer(const std::string& content, const std::string& finish_reason = "stop");

}  // namespace qv_test
