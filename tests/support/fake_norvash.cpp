/*
 * Runs the scripted knowledge service as a child process. Setup calls such as push(), service()
 * and embedding() each become one JSON command that command() sends and sees acknowledged. Clients
 * reach the peer either through route(), for code in this process, or through host_flags(), for a
 * program started with those arguments. The requests it received are read from record.jsonl,
 * separately from the commands.
 */
#include "support/fake_norvash.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "knowledge/norvash.hpp"
#include "net/host_override.hpp"

namespace qv_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
// Start-up and acknowledgement guards only; a healthy peer answers long before.
constexpr std::chrono::seconds kLimit{30};

}  // namespace

// Compares names without letter case and returns the first match, so a repeated header yields its
// earliest value.
std::optional<std::string> NorvashRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (core::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

// Must finish before route() or host_flags() is of use, as both need port_.
FakeNorvash::FakeNorvash(const IssuedCert& cert) {
  std::vector<std::string> argv{kPython,
                                std::string(QV_SOURCE_DIR) + "/tests/peers/fake_norvash.py",
                                "--cert",
                                cert.cert_path.string(),
                                "--key",
                                cert.key_path.string(),
                                "--record",
                                (dir_ / "record.jsonl").string()};
  port_ = start_listening_peer(process_, ChildProcess::Options{argv, dir_ / "stderr.log"}, "fake knowledge service",
                               kLimit);
}

FakeNorvash::~FakeNorvash() {
  if (process_) process_->stop();
}

void FakeNorvash::route() const { net::testing::override_host(norvash::kServiceHost, "127.0.0.1", port_); }

std::vector<std::string> FakeNorvash::host_flags() const {
  return {"--override-host", std::string(norvash::kServiceHost) + "=127.0.0.1:" + std::to_string(port_)};
}

// dump() without indentation writes no line breaks and escapes those inside strings, so a command
// stays on one line whatever text it holds. The peer's "ok" is awaited so that the setting is in
// place before the test goes on.
void FakeNorvash::command(const nlohmann::json& line) {
  if (!process_->write(line.dump() + "\n")) throw std::runtime_error("fake knowledge service is gone");
  if (process_->read_line(kLimit) != "ok") throw std::runtime_error("fake knowledge service did not acknowledge");
}

// The body is sent as base64 because dump() throws on strings that are not valid UTF-8, and a test
// may want to answer with arbitrary bytes.
void FakeNorvash::push(const std::string& path, const NorvashAnswer& answer) {
  nlohmann::json a = {{"status", answer.status},
                      {"body_base64", core::crypto::base64_encode(answer.body)},
                      {"headers", answer.headers},
                      {"chunked", answer.chunked},
                      {"delay", answer.delay},
                      {"cut", answer.cut},
                      {"hold", answer.hold}};
  // Optional fields are sent only when set, so a value of 0 still reaches the peer and differs
  // from no value.
  if (answer.json_pad) a["json_pad"] = *answer.json_pad;
  if (answer.stall_after) a["stall_after"] = *answer.stall_after;
  command({{"op", "push"}, {"path", path}, {"answer", a}});
}

void FakeNorvash::push(const std::string& path, int status, const std::string& body) {
  NorvashAnswer answer;
  answer.status = status;
  answer.body = body;
  push(path, answer);
}

void FakeNorvash::release() { command({{"op", "release"}}); }

void FakeNorvash::service(const nlohmann::json& settings) { command({{"op", "service"}, {"settings", settings}}); }

void FakeNorvash::embedding(const std::string& text, const std::vector<double>& vector) {
  command({{"op", "embedding"}, {"text", text}, {"vector", vector}});
}

// Carries its payload under "answer" as push() does; the "op" alone tells the two apart.
void FakeNorvash::deliver(const std::string& path, const nlohmann::json& delivery) {
  command({{"op", "deliver"}, {"path", path}, {"answer", delivery}});
}

void FakeNorvash::reset() { command({{"op", "reset"}}); }

// Builds the list afresh from the file, in the order recorded. Missing fields get neutral
// defaults, such as time 0.0, but a header entry without both name and value throws.
std::vector<NorvashRequest> FakeNorvash::requests() const {
  std::vector<NorvashRequest> out;
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;  // still being written
    NorvashRequest req;
    req.method = r.value("method", "");
    req.path = r.value("path", "");
    req.target = r.value("target", "");
    for (const auto& h : r.value("headers", nlohmann::json::array()))
      req.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    // A body that does not decode becomes empty, so the request still counts in
    // wait_for_requests().
    req.body = core::crypto::base64_decode(r.value("body_base64", "")).value_or("");
    req.time = r.value("time", 0.0);
    out.push_back(std::move(req));
  }
  return out;
}

// Checks the count before the deadline, so requests already recorded return true without sleeping.
// Each round parses the whole record again.
bool FakeNorvash::wait_for_requests(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv_test
