// Hostile CalDAV answers through the headless host, from the scripted calendar server: a
// success status whose XML is no multistatus leaves the mirror and the sources as they were,
// and an answer whose one element carries 300,000 attributes is refused at once, the calendar
// operation queued behind it runs, and other commands answer while it is served.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/calendar_server.hpp"
#include "support/headless_host.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAppPassword = "Kalender-App-1";
constexpr const char* kWorkId = "3f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "4f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kBadAnswer = "Ungültige CalDAV-Antwort.";
// A guard against an answer that hangs, far above a healthy one; no measure of its time.
constexpr std::chrono::seconds kGuard{15};

std::string ics(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20240501T100000\r\n"
         "DTEND;TZID=Europe/Berlin:20240501T110000\r\nSUMMARY:Termin " + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A REPORT answer holding one resource per UID below `path`.
std::string multistatus(const std::string& path, const std::vector<std::string>& uids) {
  std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">";
  for (const std::string& uid : uids)
    body += "<d:response><d:href>" + path + uid + ".ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
            "<c:calendar-data>" + ics(uid) + "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
            "</d:propstat></d:response>";
  return body + "</d:multistatus>";
}

class RemoteAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("calendar-peer", {}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    server_ = std::make_unique<qv_test::CalendarServer>(*cert_);
    fs::create_directories(data_);
    if (auto saved = vault::save(data_ / "credentials.json", vault::Data{}, kAppPassword); !saved)
      throw std::runtime_error(saved.error());
    // The request time-out stays above the time the server holds an answer.
    host_ = std::make_unique<qv_test::HeadlessHost>(
        data_, std::vector<std::string>{"--extra-root", ca_->ca().cert_path().string(), "--calendar-loopback",
                                        "--calendar-timeout", "30000"});
    const json unlocked = host_->call("account_unlock", {{"masterPassword", kAppPassword}});
    if (!unlocked.contains("ok")) throw std::runtime_error("unlock: " + unlocked.dump());
  }

  json source(const std::string& id, const std::string& path) const {
    return {{"id", id}, {"name", "Arbeit"}, {"url", server_->url(path)}, {"kind", "caldav"}, {"username", ""},
            {"password", ""}};
  }
  static json remote_args(const std::string& operation, const json& payload) {
    return {{"operation", "calendar_remote"}, {"payload", {{"operation", operation}, {"payload", payload}}}};
  }
  // The answer of calendar_remote, or its sentence as a JSON string.
  json remote(const std::string& operation, const json& payload) {
    const json answer = host_->call("app_request", remote_args(operation, payload));
    return answer.contains("ok") ? answer["ok"] : answer["err"];
  }
  std::string calendar_file() const { return qv_test::read_file(data_ / "calendar.json"); }
  std::size_t mirrored(const std::string& source_id) const {
    std::size_t count = 0;
    for (const json& e : json::parse(calendar_file())) count += e.value("sourceId", "") == source_id;
    return count;
  }
  std::size_t reports(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_->requests()) count += request.method == "REPORT" && request.path == path;
    return count;
  }
  // Reads answers into `answers` until each of `ids` has one; false (the host killed) when an
  // answer does not come within the guard.
  bool collect(std::map<int, json>& answers, std::initializer_list<int> ids) {
    for (;;) {
      bool all = true;
      for (int id : ids) all = all && answers.contains(id);
      if (all) return true;
      auto answer = host_->next_answer(kGuard);
      if (!answer) {
        host_->kill();
        return false;
      }
      const int id = answer->at("id");
      answer->erase("id");
      answers[id] = std::move(*answer);
    }
  }

  qv_test::TempDir work_;
  fs::path data_ = work_ / "data";
  std::unique_ptr<qv_test::CalendarServer> server_;
  std::unique_ptr<qv_test::HeadlessHost> host_;
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
};

// A captive portal's page, a WebDAV error and a bare word, each with status 200: the sync
// answers the sentence and keeps the three mirrored events, a new source does not connect. An
// empty multistatus is still an empty calendar.
TEST_F(RemoteAnswers, AnAnswerThatIsNoMultistatusChangesNothing) {
  server_->route("REPORT", "/work/", 207, multistatus("/work/", {"u-1", "u-2", "u-3"}));
  ASSERT_EQ(remote("connect", {{"source", source(kWorkId, "/work/")}}), (json{{"connected", true}}));
  ASSERT_EQ(mirrored(kWorkId), 3u);
  const std::string before = calendar_file();
  const json sources = remote("list", json::object());
  ASSERT_EQ(sources.size(), 1u);

  struct Row {
    const char* what;
    std::string body;
    const char* content_type;
  } rows[] = {
      {"a sign-on page",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Anmelden"
       "</title></head><body><form method=\"post\" action=\"/login\"><input name=\"user\"/></form></body></html>",
       "text/html; charset=utf-8"},
      {"a WebDAV error", "<d:error xmlns:d=\"DAV:\"><d:need-privileges/></d:error>", "application/xml; charset=utf-8"},
      {"a bare word", "<ok/>", "text/plain"},
  };
  for (const Row& row : rows) {
    const json answer = {{"status", 200}, {"body", row.body}, {"content_type", row.content_type}};
    server_->route("REPORT", "/work/", answer);
    EXPECT_EQ(remote("sync", {{"id", kWorkId}}), kBadAnswer) << row.what;
    EXPECT_EQ(remote("sync_all", json::object()),
              (json{{"updated", true}, {"failures", json::array({{{"name", "Arbeit"}, {"error", kBadAnswer}}})}}))
        << row.what;
    EXPECT_EQ(mirrored(kWorkId), 3u) << row.what;
    EXPECT_EQ(calendar_file(), before) << row.what;

    server_->route("REPORT", "/new/", answer);
    EXPECT_EQ(remote("connect", {{"source", source(kOtherId, "/new/")}}), kBadAnswer) << row.what;
    EXPECT_EQ(remote("list", json::object()), sources) << row.what;
    EXPECT_EQ(calendar_file(), before) << row.what;
  }

  server_->route("REPORT", "/work/", 207, "<d:multistatus xmlns:d=\"DAV:\"/>");
  EXPECT_EQ(remote("sync", {{"id", kWorkId}}), (json{{"updated", true}}));
  EXPECT_EQ(mirrored(kWorkId), 0u);
}

// The storm's answer is held after its first bytes: meanwhile the calendar file, the mail and
// the account status answer and the second source's sync waits (its REPORT never reaches the
// server); once it goes on, the storm is refused within the guard and the waiting sync runs.
TEST_F(RemoteAnswers, AnAttributeStormIsRefusedWhileTheOtherCommandsGoOn) {
  server_->route("REPORT", "/work/", 207, multistatus("/work/", {"u-1", "u-2", "u-3"}));
  server_->route("REPORT", "/other/", 207, multistatus("/other/", {"o-1"}));
  ASSERT_EQ(remote("connect", {{"source", source(kWorkId, "/work/")}}), (json{{"connected", true}}));
  ASSERT_EQ(remote("connect", {{"source", source(kOtherId, "/other/")}}), (json{{"connected", true}}));
  const std::string before = calendar_file();

  // 300,000 attributes on one element: about 3.5 MB.
  std::string storm = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response";
  for (int i = 0; i < 300'000; ++i) storm += " a" + std::to_string(i) + "=\"1\"";
  storm += "><d:href>/work/a.ics</d:href></d:response></d:multistatus>";
  ASSERT_GT(storm.size(), 3'400'000u);
  server_->route("REPORT", "/work/",
                 json{{"status", 207}, {"body_base64", core::crypto::base64_encode(storm)}, {"hold", 4096}});

  std::map<int, json> answers;
  const int stormed = host_->send("app_request", remote_args("sync", {{"id", kWorkId}}));
  ASSERT_TRUE(server_->wait_held());
  const int queued = host_->send("app_request", remote_args("sync", {{"id", kOtherId}}));
  const int load = host_->send("calendar_load");
  const int mail = host_->send("mail_request", {{"accountId", nullptr}, {"operation", "list"},
                                                {"payload", {{"folder", "INBOX"}}}});
  const int status = host_->send("account_status");
  ASSERT_TRUE(collect(answers, {load, mail, status})) << "no answer within the guard while the storm is served";
  EXPECT_TRUE(answers[load].contains("ok")) << answers[load];
  EXPECT_TRUE(answers[mail].contains("ok") || answers[mail].contains("err")) << answers[mail];
  EXPECT_TRUE(answers[status].contains("ok")) << answers[status];
  EXPECT_FALSE(answers.contains(stormed));
  EXPECT_FALSE(answers.contains(queued));
  EXPECT_EQ(reports("/other/"), 1u);

  server_->release();
  ASSERT_TRUE(collect(answers, {stormed, queued})) << "the storm was not refused within the guard";
  EXPECT_EQ(answers[stormed], (json{{"err", kBadAnswer}}));
  EXPECT_EQ(answers[queued], (json{{"ok", {{"updated", true}}}}));
  EXPECT_EQ(reports("/other/"), 2u);
  EXPECT_EQ(mirrored(kWorkId), 3u);
  EXPECT_EQ(calendar_file(), before);
}

}  // namespace
