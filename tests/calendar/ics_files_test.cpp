// Real calendar files through the import: the files python3-icalendar ships with its own tests
// and the fixtures under tests/fixtures/ics. Each has a golden JSON of the import's answer
// (written once with QV_WRITE_GOLDEN=1 and reviewed by hand).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "calendar/ics_import.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kPythonTests = "/usr/lib/python3/dist-packages/icalendar/tests";
const fs::path kFixtures = fs::path(QV_FIXTURES_DIR) / "ics";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IcsFiles, GoldenImports) {
  std::vector<fs::path> files;
  for (const char* name : {"multiple.ics", "recurrence.ics", "encoding.ics", "timezoned.ics", "issue_53_parsing_failure.ics"})
    files.push_back(kPythonTests / name);
  for (const char* name : {"exchange_request.ics", "lotus_recurring.vcs", "escaped_parameters.ics"})
    files.push_back(kFixtures / name);

  const bool write = std::getenv("QV_WRITE_GOLDEN") != nullptr;
  for (const fs::path& file : files) {
    if (!fs::exists(file)) {
      ADD_FAILURE() << file << " is missing (python3-icalendar is a test package of scripts/install-deps)";
      continue;
    }
    auto events = calendar_engine::parse_ics(slurp(file), "Europe/Berlin");
    const json got = events ? json{{"ok", events->get()}} : json{{"err", events.error()}};
    const fs::path golden = kFixtures / "golden" / (file.filename().string() + ".import.json");
    if (write) {
      std::ofstream(golden) << got.dump(2) << "\n";
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(got, json::parse(slurp(golden))) << file;
  }
}

}  // namespace
