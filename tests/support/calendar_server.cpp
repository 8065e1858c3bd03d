/*
 * Scripts a Python HTTPS peer over its standard streams: a scripting call writes one JSON object
 * as a line and blocks until the peer answers with a line of its own. Answers are matched to
 * commands by order alone, so calls on one server must not overlap. What the peer received comes
 * back another way, through a record file in the temporary directory that is parsed afresh on each
 * request for it.
 */
#include "support/calendar_server.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace qv_test {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kLimit = std::chrono::seconds(20);
}  // namespace

// When a header occurs more than once, the first in recorded order is returned.
std::optional<std::string> CalendarRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (core::ascii_iequals(key, name)) return value;
  return std::nullopt;
}

CalendarServer::CalendarServer(const IssuedCert& cert) {
  std::vector<std::string> argv{kPython, std::string(QV_SOURCE_DIR) + "/tests/peers/calendar_server.py",
                                "--cert", cert.cert_path.string(), "--key", cert.key_path.string(),
                                "--record", (dir_ / "record.jsonl").string()};
  // dir_ is declared before process_ and so destroyed after it: the directory outlives the child
  // that writes its log and record there.
  port_ = start_listening_peer(process_, ChildProcess::Options{argv, dir_ / "stderr.log"}, "calendar server", kLimit);
}

CalendarServer::~CalendarServer() {
  if (process_) process_->stop();
}

std::string CalendarServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void CalendarServer::command(const nlohmann::json& line) {
  if (!process_->write(line.dump() + "\n")) throw std::runtime_error("calendar server is gone");
  // read_line gives an empty line on a timeout or closed output, which fails this comparison too.
  if (process_->read_line(kLimit) != "ok") throw std::runtime_error("calendar server did not acknowledge");
}

void CalendarServer::route(const std::string& method, const std::string& path, const nlohmann::json& answer) {
  command({{"op", "route"}, {"method", method}, {"path", path}, {"answer", answer}});
}

void CalendarServer::route(const std::string& method, const std::string& path, int status, const std::string& body) {
  // Base64 lets a body hold arbitrary bytes; dump() throws on a string that is not valid UTF-8.
  route(method, path, nlohmann::json{{"status", status}, {"body_base64", core::crypto::base64_encode(body)}});
}

void CalendarServer::resource_type(const std::string& path, const nlohmann::json& answer) {
  command({{"op", "resourcetype"}, {"path", path}, {"answer", answer}});
}

void CalendarServer::resource_type(const std::string& path, int status, const std::string& body) {
  resource_type(path, nlohmann::json{{"status", status}, {"body_base64", core::crypto::base64_encode(body)}});
}

void CalendarServer::clear() { command({{"op", "clear"}}); }

bool CalendarServer::wait_held() {
  // Not sent through command(), which would throw on "timeout", a regular answer here.
  if (!process_->write(nlohmann::json{{"op", "wait_held"}}.dump() + "\n"))
    throw std::runtime_error("calendar server is gone");
  // The server gives up after 20 seconds itself; this limit only guards against a lost peer.
  const std::string line = process_->read_line(2 * kLimit);
  if (line != "ok" && line != "timeout") throw std::runtime_error("calendar server did not acknowledge");
  return line == "ok";
}

void CalendarServer::release() { command({{"op", "release"}}); }

std::vector<CalendarRequest> CalendarServer::requests() const {
  std::vector<CalendarRequest> out;
  // If the record cannot be opened, the loop does not run and the list is empty.
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;  // still being written
    CalendarRequest req;
    req.method = r.value("method", "");
    req.path = r.value("path", "");
    for (const auto& pair : r["headers"]) req.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    // A body that does not decode leaves req.body empty, but the request is still listed.
    if (auto body = core::crypto::base64_decode(r.value("body_base64", ""))) req.body = std::move(*body);
    out.push_back(std::move(req));
  }
  return out;
}

}  // namespace qv_test
