/*
 * Runs the scripted IMAP server as a child process whose whole behaviour is fixed by its command
 * line; no commands are sent to it later. Everything a test learns afterwards comes from
 * record.jsonl, where the entries are told apart by key: "line" for a text line, "raw" for a chunk
 * in hex and "closed" for an ended connection. The three queries each pick out one of these kinds.
 */
#include "support/fake_imap.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace qv_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Returns the complete records so far, in file order; a file that does not exist yet gives an
// empty list.
std::vector<nlohmann::json> records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written is picked up by the next call.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

// Turns two digits into one byte: "0d0a" becomes 13 and 10. The bound i + 1 < size drops an odd
// last digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

FakeImap::FakeImap(FakeImapOptions options) {
  using Mode = FakeImapOptions::Mode;
  std::vector<std::string> argv{kPython, std::string(QV_SOURCE_DIR) + "/tests/peers/fake_imap.py", "--record",
                                (dir_ / "record.jsonl").string(), "--mode"};
  // Supplies the value for the "--mode" that ends the list above, so nothing may be added between
  // them.
  argv.push_back(options.mode == Mode::script ? "script" : options.mode == Mode::silent ? "silent" : "plain");
  if (options.mode != Mode::plain) {
    // Checked before the child is started, so a missing certificate fails with a clear message.
    if (!options.cert) throw std::runtime_error("fake imap: a TLS mode needs a certificate");
    argv.insert(argv.end(), {"--cert", options.cert->cert_path.string(), "--key", options.cert->key_path.string()});
  }
  nlohmann::json continuations = nlohmann::json::array();
  // Keeps two cases apart: an absent text becomes null and an empty one "". {"abc", nullopt} is
  // passed as ["abc",null].
  for (const auto& c : options.continuations) continuations.push_back(c ? nlohmann::json(*c) : nlohmann::json());
  argv.insert(argv.end(), {"--continuations", continuations.dump(), "--final", options.accept ? "OK" : "NO"});
  if (options.refuse_logout) argv.push_back("--refuse-logout");

  port_ = start_listening_peer(process_, ChildProcess::Options{argv, dir_ / "stderr.log"}, "fake imap", std::chrono::seconds(20));
}

FakeImap::~FakeImap() {
  if (process_) process_->stop();
}

std::vector<std::string> FakeImap::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records(dir_ / "record.jsonl")) {
    if (r.contains("line")) out.push_back(r["line"].get<std::string>());
  }
  return out;
}

// A running total over the server's life; received() uses it as its signal to stop waiting.
int FakeImap::closed_connections() const {
  int n = 0;
  for (const auto& r : records(dir_ / "record.jsonl")) {
    if (r.contains("closed")) ++n;
  }
  return n;
}

// Stops at the first ended connection, or at the limit, when it returns the bytes that have
// arrived so far without throwing. It therefore suits a test with one client connection.
std::string FakeImap::received(std::chrono::milliseconds limit) const {
  // The server records each chunk before it reads the next, and the end of the connection last.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (closed_connections() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string out;
  for (const auto& r : records(dir_ / "record.jsonl")) {
    if (r.contains("raw")) out += from_hex(r["raw"].get<std::string>());
  }
  return out;
}

}  // namespace qv_test
