#pragma once
// One whole run of quiravelle-headless over a request file, the way the acceptance checks drive
// it: WORK/in.jsonl in, WORK/out.jsonl and WORK/err.txt out.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qv_test {

struct HostRun {
  int status = -1;  // exit status, -1 when the host did not exit normally
  std::string out;
  std::string err;
};

// `flags` go onto the shell command line as written (callers quote their paths). With `input`
// set it is written to WORK/in.jsonl first; otherwise that file must be there already.
HostRun run_host_once(const std::filesystem::path& work, const std::string& flags,
                      const std::optional<std::string>& input = std::nullopt);

// Answer lines keyed by the JSON text of their id; an id answered twice fails the test.
std::map<std::string, nlohmann::json> answers_by_id(const std::string& out);

}  // namespace qv_test
