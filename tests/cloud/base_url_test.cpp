// The account server's base address: the table, and node's URL parser as the oracle for it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;

constexpr const char* kBad = "bad";
constexpr const char* kRules = "rules";

struct Row {
  std::string typed;
  std::string expected;  // the normal form, kBad or kRules
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      {"https://konto.example", "https://konto.example"},
      {"  HTTPS://Konto.Example:443/  ", "https://konto.example"},
      {"https://konto.example:8443/", "https://konto.example:8443"},
      {"\thttps://konto.example\n", "https://konto.example"},
      // A no-break space before and an ideographic space after: Unicode white space.
      {"\xc2\xa0https://konto.example/\xe3\x80\x80", "https://konto.example"},
      {"https://M\xc3\x9cNCHEN.example", "https://xn--mnchen-3ya.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://0x7f.0.0.1", "http://127.0.0.1"},
      {"http://[0:0::1]:9000/", "http://[::1]:9000"},
      {"http://[::1]", "http://[::1]"},
      {"http://LOCALHOST:80/", "http://localhost"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"localhost:8080", kRules},
      {"http://konto.example", kRules},
      {"http://10.0.0.1:8080", kRules},
      {"http://127.0.0.2", kRules},
      {"http://localhost./", kRules},
      {"http://[::2]", kRules},
      {"https://max@konto.example", kRules},
      {"https://max:geheim@konto.example", kRules},
      {"https://:geheim@konto.example", kRules},
      {"https://konto.example/?", kRules},
      {"https://konto.example?a=1", kRules},
      {"https://konto.example#", kRules},
      {"https://konto.example/#x", kRules},
      {"https://konto.example/api", kRules},
      {"https://konto.example//", kRules},
      {"ftp://konto.example", kRules},
      {"javascript:alert(1)", kRules},
      {"konto.example", kBad},
      {"", kBad},
      {"https://", kBad},
      {"https://konto example", kBad},
      {"https://konto.example:99999", kBad},
      {"https://konto\xff.example", kBad},
  };
  return table;
}

std::string outcome(const core::Result<std::string>& checked) {
  if (checked) return *checked;
  if (checked.error() == cloud::kBadAddress) return kBad;
  if (checked.error() == cloud::kAddressRules) return kRules;
  return "unexpected: " + checked.error();
}

TEST(CloudBaseUrl, Table) {
  for (const Row& row : rows()) EXPECT_EQ(outcome(cloud::check_base_url(row.typed)), row.expected) << row.typed;
}

// node's URL strips only C0 controls and spaces, so it gets the text after the Unicode trim;
// the address rules are applied to its parse.
constexpr const char* kOracle = R"(
const inputs = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const local = ["localhost", "127.0.0.1", "[::1]"];
console.log(JSON.stringify(inputs.map((text) => {
  let u;
  try { u = new URL(text); } catch { return "bad"; }
  const beforeHash = u.href.split("#")[0];
  const ok = (u.protocol === "https:" || (u.protocol === "http:" && local.includes(u.hostname))) &&
    u.username === "" && u.password === "" && !beforeHash.includes("?") && !u.href.includes("#") &&
    u.pathname === "/";
  return ok ? u.href.replace(/\/+$/, "") : "rules";
})));
)";

TEST(CloudBaseUrl, AgreesWithNode) {
  qv_test::TempDir dir;
  std::vector<std::string> trimmed;
  for (const Row& row : rows()) {
    // node reads UTF-8 with replacement: a broken byte would become a valid character there.
    if (!core::is_valid_utf8(row.typed)) continue;
    trimmed.emplace_back(core::trim_white_space(row.typed));
  }
  qv_test::write_file(dir / "inputs.json", json(trimmed).dump());
  const qv_test::RunResult node = qv_test::run_program({"node", "-e", kOracle, (dir / "inputs.json").string()});
  if (node.status == -1) GTEST_SKIP() << "node is not installed";
  ASSERT_EQ(node.status, 0) << node.output;
  const json answers = json::parse(node.output);
  ASSERT_EQ(answers.size(), trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i)
    EXPECT_EQ(outcome(cloud::check_base_url(trimmed[i])), answers[i].get<std::string>()) << trimmed[i];
}

}  // namespace
