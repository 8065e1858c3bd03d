/*
 * Runs the scripted AI server as a child process with two channels. Commands go to it as JSON
 * lines and are acknowledged with "ok", while the requests it receives are read back from
 * record.jsonl in the temporary directory. A test queues answers with push(), lets its client
 * connect to one of the two ports, then inspects requests(). The free functions at the end build
 * bodies to hand to push().
 */
#include "support/fake_ai.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "net/host_override.hpp"
#include "net/url.hpp"
#include "records/ai_config.hpp"

namespace qv_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::chrono::seconds kLimit{30};

// The strings stall and redirect are left out when empty, so the peer sees no such key; the other
// fields are sent even at their defaults.
nlohmann::json to_json(const AiAnswer& a) {
  nlohmann::json j = {{"status", a.status},   {"body", a.body},       {"pad", a.pad},
                      {"headers", a.headers}, {"chunked", a.chunked}, {"endless", a.endless},
                      {"hold", a.hold},       {"cut", a.cut}};
  if (!a.stall.empty()) j["stall"] = a.stall;
  if (!a.redirect.empty()) j["redirect"] = a.redirect;
  return j;
}

}  // namespace

// Returns the first match; nullopt means absent, whereas a header with an empty value gives an
// empty string.
std::optional<std::string> AiRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (core::ascii_iequals(key, name)) return value;
  return std::nullopt;
}

// The peer announces two ports in a fixed order: start_listening_peer() takes the HTTPS one, then
// the next line must carry the HTTP one. Reading them the other way round would break both.
FakeAi::FakeAi(const IssuedCert& cert) {
  std::vector<std::string> argv{kPython, std::string(QV_SOURCE_DIR) + "/tests/peers/fake_ai.py",
                                "--cert", cert.cert_path.string(),
                                "--key", cert.key_path.string(),
                                "--record", (dir_ / "record.jsonl").string()};
  https_port_ = start_listening_peer(process_, ChildProcess::Options{argv, dir_ / "stderr.log"}, "fake AI server", kLimit);
  const std::string line = process_->read_line(kLimit);
  // rfind with position 0 is a prefix test. From "http 40123", substr(5) leaves "40123".
  if (line.rfind("http ", 0) != 0) throw std::runtime_error("fake AI server gave no HTTP port: " + line);
  http_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

FakeAi::~FakeAi() {
  if (process_) process_->stop();
}

// Takes the host from the same constant as the default base address, so the override follows it.
// Only the HTTPS port is used here.
void FakeAi::route_openai() const {
  auto url = net::url::parse(ai::kDefaultBaseUrl);
  if (!url || !url->host) throw std::runtime_error("default base address does not parse");
  net::testing::override_host(*url->host, "127.0.0.1", https_port_);
}

// Waits for the acknowledgement before returning, so a test can queue an answer and then start its
// client without racing the peer.
void FakeAi::command(const std::string& line) {
  if (!process_->write(line + "\n")) throw std::runtime_error("fake AI server is gone");
  if (process_->read_line(kLimit) != "ok") throw std::runtime_error("fake AI server did not acknowledge");
}

void FakeAi::push(const AiAnswer& answer) { command(nlohmann::json{{"op", "push"}, {"answer", to_json(answer)}}.dump()); }

void FakeAi::push(int status, const std::string& body) {
  AiAnswer answer;
  answer.status = status;
  answer.body = body;
  push(answer);
}

void FakeAi::set_default(const AiAnswer& answer) {
  command(nlohmann::json{{"op", "default"}, {"answer", to_json(answer)}}.dump());
}

void FakeAi::release() { command(R"({"op":"release"})"); }

// Reads the whole file anew on each call, so the result covers the recording from its start. The
// parser is told not to throw, and a half-written last line is skipped until a later call finds it
// complete.
std::vector<AiRequest> FakeAi::requests() const {
  std::vector<AiRequest> out;
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;  // still being written
    AiRequest req;
    req.scheme = r.value("scheme", "");
    req.method = r.value("method", "");
    req.path = r.value("path", "");
    for (const auto& pair : r["headers"]) req.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    // The body travels as base64 because raw bytes need not be valid JSON text. If it does not
    // decode, the request is still listed, with an empty body.
    auto body = core::crypto::base64_decode(r.value("body_base64", ""));
    if (body) req.body = std::move(*body);
    out.push_back(std::move(req));
  }
  return out;
}

// `count` is a total, not an increment: after one recorded request, waiting for the next takes a
// count of 2.
bool FakeAi::wait_for_requests(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives one message per text, each with a single output_text part. Starting from array() makes an
// empty `texts` come out as [] and not null.
std::string responses_answer(const std::vector<std::string>& texts, const std::string& status) {
  nlohmann::json output = nlohmann::json::array();
  for (const std::string& text : texts)
    output.push_back({{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}});
  return nlohmann::json{{"status", status}, {"output", output}}.dump();
}

// The innermost braces matter: "choices" is an array of one object and "message" an object. "Hi"
// gives {"choices":[{"finish_reason":"stop","message":{"content":"Hi"}}]}.
std::string chat_answer(const std::string& content, const std::string& finish_reason) {
  return nlohmann::json{{"choices", {{{"finish_reason", finish_reason}, {"message", {{"content", content}}}}}}}.dump();
}

}  // namespace qv_test
