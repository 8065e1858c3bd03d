/*
 * Runs the scripted identity platform as a child process and steers it with JSON commands, each
 * answered by "ok". Answers are queued under an endpoint name, and route() points a host at the
 * peer's port so that client code can keep its usual address. What the client sent comes back
 * through record.jsonl, not through the command channel, so reading requests never disturbs a
 * command in progress.
 */
#include "support/fake_identity.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "net/host_override.hpp"

namespace qv_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
// Start-up and acknowledgement guards only; a healthy peer answers long before.
constexpr std::chrono::seconds kLimit{30};

}  // namespace

// The record path is passed on the command line because requests() later opens that same file in
// dir_.
FakeIdentity::FakeIdentity(const IssuedCert& cert) {
  std::vector<std::string> argv{kPython,
                                std::string(QV_SOURCE_DIR) + "/tests/peers/fake_identity.py",
                                "--cert",
                                cert.cert_path.string(),
                                "--key",
                                cert.key_path.string(),
                                "--record",
                                (dir_ / "record.jsonl").string()};
  port_ = start_listening_peer(process_, ChildProcess::Options{argv, dir_ / "stderr.log"}, "fake identity platform", kLimit);
}

// Ends the child before the members go, so the directory it records into outlives it.
FakeIdentity::~FakeIdentity() {
  if (process_) process_->stop();
}

// Needs the port from the constructor. The certificate given there must cover `host`, since the
// client still checks the name it asked for.
void FakeIdentity::route(std::string_view host) const { net::testing::override_host(host, "127.0.0.1", port_); }

// A closed channel and a reply other than "ok" throw different messages, which tells a dead peer
// from one that rejected the command.
void FakeIdentity::command(const std::string& line) {
  if (!process_->write(line + "\n")) throw std::runtime_error("fake identity platform is gone");
  if (process_->read_line(kLimit) != "ok") throw std::runtime_error("fake identity platform did not acknowledge");
}

// Every field is sent, defaults included, so the answer does not rest on defaults of the peer's
// own.
void FakeIdentity::push(const std::string& endpoint, const IdentityAnswer& answer) {
  nlohmann::json a = {{"status", answer.status},       {"body", answer.body},
                      {"content_type", answer.content_type}, {"headers", answer.headers},
                      {"chunked", answer.chunked},     {"hold", answer.hold},
                      {"pad", answer.pad},     {"cut", answer.cut}};
  command(nlohmann::json{{"op", "push"}, {"endpoint", endpoint}, {"answer", a}}.dump());
}

// Shorthand that leaves the other fields at their defaults, so the content type is
// application/json.
void FakeIdentity::push(const std::string& endpoint, int status, const std::string& body) {
  IdentityAnswer answer;
  answer.status = status;
  answer.body = body;
  push(endpoint, answer);
}

void FakeIdentity::release() { command(R"({"op":"release"})"); }

// Starts from the beginning of the file at each call. A missing file reads as no requests.
std::vector<IdentityRequest> FakeIdentity::requests() const {
  std::vector<IdentityRequest> out;
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;  // still being written
    IdentityRequest req;
    req.method = r.value("method", "");
    req.path = r.value("path", "");
    req.content_type = r.value("content_type", "");
    req.body = r.value("body", "");
    // Only some records carry a parsed form; for the rest `form` stays empty and `body` holds what
    // was sent.
    if (r.contains("form"))
      for (const auto& [k, v] : r["form"].items()) req.form[k] = v.get<std::string>();
    out.push_back(std::move(req));
  }
  return out;
}

// More requests than `count` also satisfy the wait. On a timeout it returns false and does not
// throw, so the caller must check the result.
bool FakeIdentity::wait_for_requests(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv_test
