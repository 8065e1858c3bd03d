/*
 * Drives the Python account server as a child process and talks to it in JSON, one line out and
 * one line back. The mutators and queries here go through control(), which sends the request,
 * waits for the reply and turns an error reply into an exception. Replies are matched to requests
 * by order alone, so two calls on one object must not overlap. Recorded requests are fetched over
 * the same channel as JSON, and the two free functions search the headers of one such record.
 */
#include "support/fake_account.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"

namespace qv_test {

namespace {

// An absolute path, so the interpreter does not depend on PATH.
constexpr const char* kPython = "/usr/bin/python3";
// Start-up and reply guards only; a healthy fake answers long before.
constexpr std::chrono::seconds kLimit{60};

}  // namespace

// The port is known only once the peer has announced it, so base_url_ is put together last.
FakeAccount::FakeAccount(const Options& options) {
  std::vector<std::string> argv{kPython, std::string(QV_SOURCE_DIR) + "/tests/peers/fake_account.py", "--bind",
                                options.bind};
  if (options.cert) {
    argv.insert(argv.end(), {"--cert", options.cert->cert_path.string(), "--key", options.cert->key_path.string()});
  }
  port_ = start_listening_peer(process_, ChildProcess::Options{argv, dir_ / "stderr.log"}, "fake account server",
                               kLimit);
  const std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  base_url_ = std::string(options.cert ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

// Stops the child first, while dir_, which holds its stderr.log, still exists.
FakeAccount::~FakeAccount() {
  if (process_) process_->stop();
}

// An empty line counts as no reply within kLimit. "ok" is removed so that callers such as state()
// get the payload alone.
nlohmann::json FakeAccount::control(const nlohmann::json& request) {
  if (!process_->write(request.dump() + "\n")) throw std::runtime_error("fake account server is gone");
  const std::string line = process_->read_line(kLimit);
  if (line.empty()) throw std::runtime_error("fake account server did not reply to " + request.dump());
  nlohmann::json reply = nlohmann::json::parse(line);
  if (reply.contains("error")) throw std::runtime_error("fake account server: " + reply["error"].get<std::string>());
  reply.erase("ok");
  return reply;
}

void FakeAccount::push(const std::string& path, const nlohmann::json& answer) {
  control({{"op", "push"}, {"path", path}, {"answer", answer}});
}

void FakeAccount::release() { control({{"op", "release"}}); }

// The fixed keys are set after copying `extra`, so an "op", "email" or "password" in it is
// overwritten.
void FakeAccount::add_account(const std::string& email, const std::string& password, const nlohmann::json& extra) {
  nlohmann::json request = extra;
  request["op"] = "account";
  request["email"] = email;
  request["password"] = password;
  control(request);
}

std::string FakeAccount::session(const std::string& email) {
  return control({{"op", "session"}, {"email", email}})["cookie"].get<std::string>();
}

nlohmann::json FakeAccount::state() { return control({{"op", "state"}}); }

std::vector<nlohmann::json> FakeAccount::requests() {
  return control({{"op", "requests"}})["requests"].get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> FakeAccount::requests_to(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& r : requests())
    if (r["path"] == path) out.push_back(std::move(r));
  return out;
}

// Polls with a full control round trip every 10 ms. The count covers what the peer still lists,
// and a count of 0 returns true at once.
bool FakeAccount::wait_for_requests(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The first match wins. An absent header and an empty one both give "", so use has_header() to
// tell them apart. A record without "headers" throws.
std::string header_of(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request.at("headers"))
    if (core::ascii_iequals(pair.at(0).get<std::string>(), name)) return pair.at(1).get<std::string>();
  return {};
}

bool has_header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request.at("headers"))
    if (core::ascii_iequals(pair.at(0).get<std::string>(), name)) return true;
  return false;
}

}  // namespace qv_test
