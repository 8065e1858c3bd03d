/*
 * Speaks to one host process in JSON lines: numbered requests go to its input, answers come back
 * one line at a time. send numbers and writes a request, next_line fetches a line under a time
 * limit, and answer_to checks the id and strips it; call chains the three, and request wraps call.
 * Since call takes the very next line, an answer still unread from an earlier send makes it throw.
 */
#include "support/headless_host.hpp"

#include <chrono>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace qv_test {

namespace {

// A guard against a host that hangs, far above any healthy answer.
constexpr std::chrono::seconds kAnswerLimit{180};

ChildProcess::Options options(const std::filesystem::path& data_dir, const std::vector<std::string>& flags,
                              const std::filesystem::path& log) {
  std::vector<std::string> argv{QV_HEADLESS_BIN, "--data-dir", data_dir.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return {argv, log, true, true};
}

}  // namespace

// options reads log_, so log_ has to be initialised first, which its place before process_ in the
// class ensures. For data_dir /tmp/x/data the log is /tmp/x/host-data.log.
HeadlessHost::HeadlessHost(const std::filesystem::path& data_dir, const std::vector<std::string>& flags)
    : log_(data_dir.parent_path() / ("host-" + data_dir.filename().string() + ".log")),
      process_(options(data_dir, flags, log_)) {}

nlohmann::json HeadlessHost::call(const std::string& command, const nlohmann::json& args) {
  const int id = send(command, args);
  return answer_to(id, next_line());
}

nlohmann::json HeadlessHost::answer_to(int id, const std::string& line) {
  nlohmann::json answer = nlohmann::json::parse(line);
  if (answer.at("id") != id) throw std::runtime_error("answer to another request: " + line);
  answer.erase("id");
  return answer;
}

int HeadlessHost::send(const std::string& command, const nlohmann::json& args) {
  // The id goes up before the write, so a request that could not be written still uses up its
  // number.
  const nlohmann::json request{{"id", ++id_}, {"cmd", command}, {"args", args}};
  if (!process_.write(request.dump() + "\n")) throw std::runtime_error("host gone: " + log());
  return id_;
}

nlohmann::json HeadlessHost::next_answer() { return nlohmann::json::parse(next_line()); }

std::optional<nlohmann::json> HeadlessHost::next_answer(std::chrono::milliseconds limit) {
  const std::string line = process_.read_line(limit);
  // An empty string stands for no line in time; it must be caught here because parse throws on
  // empty text.
  if (line.empty()) return std::nullopt;
  return nlohmann::json::parse(line);
}

std::string HeadlessHost::next_line() {
  std::string line = process_.read_line(kAnswerLimit);
  if (line.empty()) throw std::runtime_error("no answer: " + log());
  return line;
}

std::string HeadlessHost::next_line(std::chrono::milliseconds limit) { return process_.read_line(limit); }

nlohmann::json HeadlessHost::request(const std::string& operation, const nlohmann::json& payload) {
  return call("app_request", {{"operation", operation}, {"payload", payload}});
}

std::string HeadlessHost::log() const {
  // The error paths above call log() while building their messages, so an unreadable log gives
  // empty text instead of hiding the real failure behind another exception.
  try {
    return read_file(log_);
  } catch (...) {
    return {};
  }
}

}  // namespace qv_test
