#pragma once
// The scripted calendar server of tests/peers/calendar_server.py (run by /usr/bin/python3):
// HTTPS on 127.0.0.1, answers routed by method and path (every path a calendar collection to
// the resource-type check unless scripted otherwise), PUT bodies optionally stored and
// served back, every request recorded with its headers. The constructor returns once it
// listens; the destructor stops it. Setup failures throw std::runtime_error.
#include <nlohmann/json.hpp>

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

struct CalendarRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // without letter case
};

class CalendarServer {
 public:
  explicit CalendarServer(const IssuedCert& cert);  // cert covers 127.0.0.1
  ~CalendarServer();
  CalendarServer(const CalendarServer&) = delete;
  CalendarServer& operator=(const CalendarServer&) = delete;

  std::uint16_t port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;

  // The answer for method and path; see the script for the answer's members (status, body,
  // body_base64, pad, headers, content_type, store, stall, from_store, hold).
  void route(const std::string& method, const std::string& path, const nlohmann::json& answer);
  void route(const std::string& method, const std::string& path, int status, const std::string& body);
  // The answer to a PROPFIND for the resource type at the path (a new connection's check);
  // without one the path is a calendar collection.
  void resource_type(const std::string& path, const nlohmann::json& answer);
  void resource_type(const std::string& path, int status, const std::string& body);
  void clear();
  // An answer routed with "hold": N sends its head and N bytes of its body, then waits for
  // release(). wait_held returns once one is held (false when none is within 20 seconds).
  bool wait_held();
  void release();

  std::vector<CalendarRequest> requests() const;

 private:
  void command(const nlohmann::json& line);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv_test
