// The headless host as the acceptance checks drive it: JSON lines in, one answer line per request out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/host_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

using qv_test::answers_by_id;
using qv_test::HostRun;

HostRun run_host(const qv_test::TempDir& work, const std::string& flags, const std::string& input) {
  return qv_test::run_host_once(work.path(), flags, input);
}

TEST(Headless, AnswersCommandsAndAssetsByLine) {
  qv_test::TempDir work;
  const auto data = work / "data" / "org.quiravelle.desktop";
  const std::string input =
      R"({"id":1,"cmd":"account_status","args":{}})" "\n"
      R"({"id":"zwei","cmd":"autostart"})" "\n"
      R"({"id":3,"cmd":"autostart","args":{"enabled":"ja"}})" "\n"
      R"({"id":4,"cmd":"account_status "})" "\n"
      R"({"id":5,"cmd":"app_request","args":{"operation":"addressbook","payload":{"operation":"list"}}})" "\n"
      R"({"id":6,"cmd":"mail_request","args":{"accountId":5,"operation":"list","payload":null}})" "\n"
      R"({"id":7,"cmd":"app_request","args":"raw"})" "\n"
      R"({"id":8,"asset":"/index.html?x=1#top"})" "\n"
      R"({"id":9})" "\n"
      R"({"id":10,"cmd":7})" "\n"
      "\n"
      "kein JSON\n"
      R"({"id":11,"cmd":"account_status","args":{}})" "\n";
  const HostRun run = run_host(work, "--data-dir '" + data.string() + "'", input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(data));
  auto answers = answers_by_id(run.out);
  EXPECT_EQ(answers.size(), 12u) << run.out;

  EXPECT_EQ(answers["1"], json::parse(R"({"id":1,"ok":{"account":null,"aiConfigured":false,"configured":false,"locked":false}})"));
  EXPECT_EQ(answers["\"zwei\""]["ok"], json::parse(R"({"enabled":false,"supported":false})"));
  for (const char* id : {"3", "4", "6", "7"}) EXPECT_TRUE(answers[id]["err"].is_string()) << id;
  EXPECT_NE(answers["3"]["err"].get<std::string>().find("enabled"), std::string::npos);
  EXPECT_NE(answers["4"]["err"].get<std::string>().find("not found"), std::string::npos);
  EXPECT_NE(answers["6"]["err"].get<std::string>().find("accountId"), std::string::npos);
  EXPECT_EQ(answers["5"]["err"], "Bitte zuerst anmelden oder entsperren.");

  const json& page = answers["8"];
  EXPECT_EQ(page["status"], 200);
  EXPECT_NE(page["headers"]["Content-Security-Policy"].get<std::string>().find("script-src 'self'"), std::string::npos);
  const auto body = core::crypto::base64_decode(page["body_base64"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("<html"), std::string::npos);

  // Lines that are no request still get an answer each.
  EXPECT_TRUE(answers["9"]["err"].is_string());
  EXPECT_TRUE(answers["10"]["err"].is_string());
  EXPECT_TRUE(answers["null"]["err"].is_string());
  EXPECT_TRUE(answers["11"].contains("ok"));
}

// The id is echoed back: anything but a number or a short string is refused with a line of
// its own (id null), and the host goes on, even for an id nested deeper than any stack.
TEST(Headless, RequestIdsOtherThanNumbersOrShortStringsAreRefused) {
  qv_test::TempDir work;
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<std::string> refused = {
      deep, R"({"a":1})", "[1]", "true", "null", "\"" + std::string(201, 'x') + "\""};
  std::string input;
  for (const std::string& id : refused) input += R"({"id":)" + id + R"(,"cmd":"account_status"})" "\n";
  input += R"({"id":"\u00e4","cmd":"account_status"})" "\n";
  input += R"({"id":")" + std::string(200, 'y') + R"(","cmd":"account_status"})" "\n";
  input += R"({"id":2.5,"asset":"/styles.css"})" "\n";
  input += R"({"cmd":"account_status"})" "\n";
  const HostRun run = run_host(work, "--data-dir '" + (work / "data").string() + "'", input);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<json> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  ASSERT_EQ(answers.size(), refused.size() + 4) << run.out;
  int refusals = 0;
  std::map<std::string, json> kept;
  for (const json& answer : answers) {
    if (answer.contains("err") && answer["err"].get<std::string>().find("\"id\"") != std::string::npos) {
      EXPECT_TRUE(answer["id"].is_null()) << answer.dump();
      ++refusals;
    } else {
      kept[answer["id"].dump()] = answer;
    }
  }
  EXPECT_EQ(refusals, static_cast<int>(refused.size()));
  EXPECT_TRUE(kept["\"\u00e4\""].contains("ok")) << run.out;
  EXPECT_TRUE(kept["\"" + std::string(200, 'y') + "\""].contains("ok"));
  EXPECT_EQ(kept["2.5"]["status"], 200);
  EXPECT_TRUE(kept["null"].contains("ok"));  // no id at all: answered as null
}

TEST(Headless, ExistingDataDirectoryIsLeftAlone) {
  qv_test::TempDir work;
  std::filesystem::create_directories(work / "data");
  qv_test::write_file(work / "data" / "credentials.json", "sealed");
  const HostRun run = run_host(work, "--data-dir '" + (work / "data").string() + "'",
                           R"({"id":1,"cmd":"account_status"})" "\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["ok"]["locked"], true);
  EXPECT_EQ(qv_test::read_file(work / "data" / "credentials.json"), "sealed");
}

TEST(Headless, StartFailuresExitWith101AndAnswerNothing) {
  qv_test::TempDir work;
  qv_test::write_file(work / "file", "in the way");
  const std::string request = R"({"id":1,"cmd":"account_status"})" "\n";
  for (const std::string& flags :
       {"--data-dir '" + (work / "file").string() + "'",
        "--data-dir '" + (work / "data").string() + "' --extra-root '" + (work / "missing.pem").string() + "'",
        "--data-dir '" + (work / "data").string() + "' --extra-root '" + (work / "file").string() + "'",
        "--data-dir '" + (work / "data").string() + "' --cloud-timeout 0",
        "--data-dir '" + (work / "data").string() + "' --cloud-timeout 1.5s"}) {
    const HostRun run = run_host(work, flags, request);
    EXPECT_EQ(run.status, 101) << flags;
    EXPECT_EQ(run.out, "") << flags;
    EXPECT_FALSE(run.err.empty()) << flags;
  }
  EXPECT_EQ(qv_test::read_file(work / "file"), "in the way");
}

}  // namespace
