// The stored job list read from any text (as the vault record's member reader takes it) and from
// the value nlohmann makes of it. Besides crashes and leaks it checks what the vault relies on:
// whatever reads is written in forms that read back as the same jobs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/analysis_job.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip(const std::vector<norvash::Job>& jobs) {
  core::json::Writer out;
  norvash::write_jobs(out, jobs);
  auto node = core::json::parse(out.take_string());
  check(node.has_value());
  auto again = norvash::read_jobs(*node);
  check(again.has_value() && *again == jobs);
  auto from_value = norvash::read_jobs(norvash::jobs_to_value(jobs));
  check(from_value.has_value() && *from_value == jobs);
  for (const norvash::Job& job : jobs) {
    (void)norvash::kind_open(job);
    (void)norvash::analysis_status(job.analysis);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto node = core::json::parse(text)) {
    if (auto jobs = norvash::read_jobs(*node)) round_trip(*jobs);
  }
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    if (auto jobs = norvash::read_jobs(core::json::Value(value))) round_trip(*jobs);
  }
  return 0;
}
