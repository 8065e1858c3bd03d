#pragma once
// One quiravelle-headless process driven one request at a time: each call writes a request
// line and waits for its answer line. Failures to talk to the host throw std::runtime_error.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qv_test {

class HeadlessHost {
 public:
  // --data-dir data_dir, then `flags`; standard error goes to a log beside data_dir.
  explicit HeadlessHost(const std::filesystem::path& data_dir, const std::vector<std::string>& flags = {});

  // The answer object without its id: {"ok": value} or {"err": text}.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Sends a request without waiting for its answer and answers its id. A call may follow only
  // when this request is certain to answer after it; otherwise collect the answers with
  // next_answer, or kill or finish.
  int send(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // The next answer line, whichever request it belongs to, with its "id".
  nlohmann::json next_answer();
  // The same as a guard for an answer that must come soon: none when no line came in `limit`.
  std::optional<nlohmann::json> next_answer(std::chrono::milliseconds limit);
  // The same line as the host wrote it, unread.
  std::string next_line();
  // The same, or empty when `limit` passes first: a guard for an answer that must come soon.
  std::string next_line(std::chrono::milliseconds limit);
  // The answer object of request `id` in its line, without the id; another request's line throws.
  static nlohmann::json answer_to(int id, const std::string& line);
  // Ends the host with SIGKILL, wherever it is.
  void kill() { process_.kill(); }
  // Ends the input and waits for the host to exit by itself; answers the exit status (-1 for a
  // signal). Its standard error stays readable through `log()`.
  int finish() { return process_.finish(); }
  // The same, but a host still running after `limit` is killed and the answer is empty.
  std::optional<int> finish(std::chrono::milliseconds limit) { return process_.finish(limit); }
  std::string log() const;
  pid_t pid() const { return process_.pid(); }

  // app_request with this operation and payload.
  nlohmann::json request(const std::string& operation, const nlohmann::json& payload = nlohmann::json::object());

 private:
  std::filesystem::path log_;
  ChildProcess process_;
  int id_ = 0;
};

}  // namespace qv_test
