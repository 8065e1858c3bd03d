/*
 * Runs the host binary once through the shell with its three standard streams tied to files in the
 * work directory, then loads the exit status and both outputs; answers_by_id turns such output
 * into a map.
 */
#include "support/host_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.hpp"

namespace qv_test {

HostRun run_host_once(const std::filesystem::path& work, const std::string& flags,
                      const std::optional<std::string>& input) {
  if (input) write_file(work / "in.jsonl", *input);
  const std::string command = std::string("'") + QV_HEADLESS_BIN + "' " + flags + " < '" + (work / "in.jsonl").string() +
                              "' > '" + (work / "out.jsonl").string() + "' 2> '" + (work / "err.txt").string() + "'";
  const int raw = std::system(command.c_str());
  HostRun run;
  // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512
  // and has to be unpacked.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(work / "out.jsonl");
  run.err = read_file(work / "err.txt");
  return run;
}

std::map<std::string, nlohmann::json> answers_by_id(const std::string& out) {
  std::map<std::string, nlohmann::json> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json answer = nlohmann::json::parse(line);
    // dump keeps the JSON type in the key: the number 1 becomes 1, while the string "1" keeps its
    // quotes, so the two never collide.
    const std::string id = answer.at("id").dump();
    // EXPECT does not stop the function, so after a duplicate the later answer replaces the
    // earlier one.
    EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
    answers[id] = answer;
  }
  return answers;
}

}  // namespace qv_test
