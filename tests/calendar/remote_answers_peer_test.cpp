// Hostile CalDAV answers through the headless host, from the scripted calendar server: a
// success status whose XML is no multistatus leaves the mirror and the sources as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
    host_ = std::make_unique<qv_test::HeadlessHost>(
        data_, std::vector<std::string>{"--extra-root", ca_->ca().cert_path().string(), "--calendar-loopback",
                                        "--calendar-timeout", "5000"});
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

}  // namespace
