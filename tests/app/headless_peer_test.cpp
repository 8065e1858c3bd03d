// The headless host as the acceptance checks drive it: JSON lines in, one answer line per request out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/crypto.hpp"
#include "support/child_process.hpp"
#include "support/headless_host.hpp"
#include "support/host_run.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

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

// A bound on a host that should end by itself, far above any healthy start: it only keeps a
// host waiting for the lock from hanging the test.
constexpr std::chrono::seconds kEndLimit{60};

json contact(const std::string& id, const std::string& name, const std::string& email) {
  return {{"operation", "save"},
          {"payload", {{"contact", {{"id", id}, {"name", name}, {"email", email}, {"phone", ""}, {"notes", ""}}}}}};
}

std::vector<std::string> contact_emails(qv_test::HeadlessHost& host) {
  const json list = host.request("addressbook", {{"operation", "list"}, {"payload", json::object()}});
  std::vector<std::string> emails;
  for (const json& entry : list.at("ok")) emails.push_back(entry.at("email"));
  return emails;
}

// Two hosts on one data directory would each write their own copy of the vault over the
// other's, and the second's start would clean up the first's writes under way. The second, here
// started while the first runs and asked for what would undo the first's changes, is refused
// before it reads anything: one line on standard error, no answer, status 101; the first's
// acknowledged changes are all there after a restart.
TEST(Headless, SecondHostOnAHeldDataDirectoryIsRefusedAndTheFirstKeepsItsChanges) {
  namespace fs = std::filesystem;
  qv_test::TempDir work;
  const fs::path data = work / "data";
  const std::string old_password = "Tresor-Passwort-1";
  const std::string new_password = "Tresor-Passwort-2";
  fs::create_directories(data);
  ASSERT_TRUE(vault::save(data / "credentials.json", vault::Data{}, old_password));

  qv_test::HeadlessHost first(data);
  ASSERT_TRUE(first.call("account_unlock", {{"masterPassword", old_password}}).contains("ok"));
  // As a durable write of the first under way leaves it: the second's start must not clean it up.
  qv_test::write_file(data / "calendar.tmp", "halb geschrieben");

  const fs::path second_log = work / "second.log";
  qv_test::ChildProcess second({{QV_HEADLESS_BIN, "--data-dir", data.string()}, second_log, true, true});
  int second_id = 0;
  // Each request waits for the second's answer, so the two hosts take turns; a refused host
  // has ended, and its output ends at once.
  const auto second_asks = [&](const std::string& what, const std::string& command, const json& args) {
    (void)second.write(json{{"id", ++second_id}, {"cmd", command}, {"args", args}}.dump() + "\n");
    EXPECT_EQ(second.read_line(kEndLimit), "") << what << ": the second host answered";
  };
  second_asks("unlock", "account_unlock", {{"masterPassword", old_password}});

  ASSERT_TRUE(first.request("addressbook", contact("00000000-0000-4000-8000-000000000001", "Erste Anna", "anna@example.test")).contains("ok"));
  ASSERT_TRUE(first.request("profile_preferences", {{"patch", {{"mailDisplay", "text"}}}}).contains("ok"));
  ASSERT_TRUE(first.request("preferences_save", {{"preferences", {{"pollSeconds", 60}}}}).contains("ok"));
  second_asks("a contact of its own", "app_request",
              {{"operation", "addressbook"}, {"payload", contact("00000000-0000-4000-8000-000000000002", "Zweite Berta", "berta@example.test")}});
  ASSERT_EQ(first.call("account_change_password", {{"currentPassword", old_password}, {"newPassword", new_password}})
                .at("ok")
                .at("changed"),
            true);
  second_asks("a display preference", "app_request",
              {{"operation", "profile_preferences"}, {"payload", {{"patch", {{"compact", true}}}}}});
  second_asks("device preferences", "app_request",
              {{"operation", "preferences_save"}, {"payload", {{"preferences", {{"pollSeconds", 300}}}}}});

  const std::optional<int> status = second.finish(kEndLimit);
  ASSERT_TRUE(status.has_value()) << "the second host waited for the first";
  EXPECT_EQ(*status, 101);
  const std::string err = qv_test::read_file(second_log);
  EXPECT_TRUE(err.starts_with("quiravelle-headless: ")) << err;
  EXPECT_NE(err.find(app::kAlreadyRunning), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_TRUE(fs::exists(data / "calendar.tmp")) << "the second cleaned up the first's write";
  if (fs::exists(data / "calendar.tmp")) {
    EXPECT_EQ(qv_test::read_file(data / "calendar.tmp"), "halb geschrieben");
  }
  ASSERT_EQ(first.finish(), 0) << first.log();

  // Only the new password opens the vault, and it holds everything the first acknowledged.
  EXPECT_FALSE(vault::open(data / "credentials.json", old_password));
  qv_test::HeadlessHost after(data);
  ASSERT_TRUE(after.call("account_unlock", {{"masterPassword", new_password}}).contains("ok")) << after.log();
  EXPECT_EQ(contact_emails(after), std::vector<std::string>{"anna@example.test"});
  const json display = after.request("profile_preferences", json::object()).at("ok");
  EXPECT_EQ(display.value("mailDisplay", ""), "text") << display.dump();
  EXPECT_NE(display.value("compact", false), true) << display.dump();
  EXPECT_EQ(after.request("preferences_load").at("ok").at("pollSeconds"), 60);
}

// The kernel lets go of a killed host's lock: the next start runs at once.
TEST(Headless, AKilledHostNeverBlocksTheNextStart) {
  qv_test::TempDir work;
  const auto data = work / "data";
  {
    qv_test::HeadlessHost killed(data);
    ASSERT_TRUE(killed.call("account_status").contains("ok"));
    killed.kill();
  }
  ASSERT_TRUE(std::filesystem::exists(data / app::kLockFile));
  qv_test::HeadlessHost next(data);
  EXPECT_TRUE(next.call("account_status").contains("ok")) << next.log();
  EXPECT_EQ(next.finish(), 0) << next.log();
}

}  // namespace
