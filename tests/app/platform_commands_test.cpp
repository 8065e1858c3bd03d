// The platform commands through the dispatcher: fixed answers, the badge and background
// switches, and the checks on a link before anything is started.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/dispatcher.hpp"
#include "app/background_plugin.hpp"
#include "state/preferences.hpp"
#include "dispatch_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

constexpr const char* kNotStarted = "Browser konnte nicht geöffnet werden.";
constexpr const char* kNotAllowed = "Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.";
constexpr const char* kBadUrl = "Ungültige Webadresse.";

class Platform : public ::testing::Test {
 protected:
  app::Reply call(const char* command, const std::string& args = "{}") {
    return qv_test::answer_of(dispatcher, command, args);
  }
  app::Reply open(const std::string& url) { return call("open_external", json{{"url", url}}.dump()); }

  qv_test::TempDir dir;
  core_state::AppState state{dir.path()};
  app::Dispatcher dispatcher{state};
};

TEST_F(Platform, FixedAnswersWhateverThePageSends) {
  struct Case {
    const char* command;
    bool ok;
    const char* answer;
  };
  const Case cases[] = {
      {"background_status", true, R"({"android":false,"supported":false})"},
      {"background_battery_settings", true, R"({"supported":false})"},
      {"background_notification_settings", true, R"({"supported":false})"},
      {"qr_scan", false, "Bitte den QR-Code als Bilddatei auswählen."},
      {"dictate", false, "Nutze die Spracheingabe deiner Bildschirmtastatur."},
  };
  for (const Case& c : cases) {
    for (const char* args : {"{}", "", R"({"url":5,"enabled":"ja","x":[1,2]})"}) {
      const app::Reply r = call(c.command, args);
      EXPECT_EQ(r.ok, c.ok) << c.command << " " << args;
      EXPECT_EQ(r.json, c.answer) << c.command << " " << args;
    }
  }
}

TEST_F(Platform, BadgeChecksOnlyTheLengthOfTheMailbox) {
  const std::string limit(200, 'm');
  for (const std::string& id : {limit, std::string("mailbox-unknown"), std::string(" ")}) {
    const app::Reply r = call("background_badge", json{{"accountId", id}, {"unread", 4294967295u}}.dump());
    EXPECT_TRUE(r.ok) << id;
    EXPECT_EQ(r.json, R"({"supported":false})") << id;
  }
  for (const std::string& id : {limit + "m", std::string()}) {
    const app::Reply r = call("background_badge", json{{"accountId", id}, {"unread", 0}}.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "Ungültiges Postfach für die Benachrichtigung.") << id.size();
  }
  // Argument faults are the shell's, before any check of the body.
  for (const char* args : {R"({"accountId":"","unread":-1})", R"({"accountId":"a","unread":4294967296})",
                           R"({"accountId":"a","unread":1.5})", R"({"accountId":"a"})", R"({"accountId":7,"unread":1})"}) {
    const app::Reply r = call("background_badge", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_NE(r.json.find("invalid args for command"), std::string::npos) << args << ": " << r.json;
  }
}

TEST_F(Platform, BadgeAndConfigureFollowTheStoredBackgroundSwitch) {
  const std::string badge = json{{"accountId", "mailbox-1"}, {"unread", 3}}.dump();
  EXPECT_EQ(call("background_configure").json, R"({"enabled":true})");
  EXPECT_EQ(call("background_badge", badge).json, R"({"supported":false})");
  EXPECT_FALSE(std::filesystem::exists(dir / "preferences.json"));

  ASSERT_TRUE(preferences::save(state, core::json::Value(json{{"backgroundEnabled", false}})));
  EXPECT_EQ(call("background_configure").json, R"({"enabled":false})");
  EXPECT_EQ(call("background_badge", badge).json, R"({"enabled":false})");

  qv_test::write_file(dir / "preferences.json", R"({"pollSeconds":60,)");
  std::filesystem::remove(dir / "preferences.bak");
  for (const app::Reply& r : {call("background_configure"), call("background_badge", badge)}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "Abrufeinstellungen konnten nicht gelesen werden.");
  }
  EXPECT_EQ(qv_test::read_file(dir / "preferences.json"), R"({"pollSeconds":60,)");
}

// With an opener that cannot start, a link that passes every check answers the start failure:
// no child is needed to tell a refused link from an accepted one.
TEST_F(Platform, LinksAreCheckedBeforeTheOpenerStarts) {
  background_plugin::testing::set_opener(dir / "no-such-opener");
  const std::string host = "https://example.com/";
  struct Case {
    std::string url;
    const char* answer;
  };
  const Case cases[] = {
      {"https://example.com", kNotStarted},
      {"HTTPS://Example.com:443/a?b#c", kNotStarted},
      {"https://xn--mnchen-3ya.de/ä", kNotStarted},
      {"https://@example.com/", kNotStarted},  // the parser reads no user name here
      {host + std::string(4000 - host.size(), 'a'), kNotStarted},
      {host + std::string(4001 - host.size(), 'a'), kNotAllowed},
      {"http://example.com", kNotAllowed},
      {"mailto:someone@example.com", kNotAllowed},
      {"file:///etc/passwd", kNotAllowed},
      {"https://user@example.com", kNotAllowed},
      {"https://user:secret@example.com/", kNotAllowed},
      {"https://:secret@example.com/", kNotAllowed},
      {"", kBadUrl},
      {"kein Link", kBadUrl},
      {"https://", kBadUrl},
      {"https://exa mple.com/", kBadUrl},
      // What the parser would strip or drop is refused: the opener gets the text checked.
      {" https://example.com/", kBadUrl},
      {"https://example.com/\n", kBadUrl},
      {"https://exam\tple.com/", kBadUrl},
      {"https://example.com/a\rb", kBadUrl},
      {std::string("\x01https://example.com/"), kBadUrl},
      {std::string("https://example.com/a\0b", 23), kBadUrl},
  };
  for (const Case& c : cases) {
    const app::Reply r = open(c.url);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.json, c.answer) << json(c.url).dump();
  }
  for (const char* args : {R"({"url":null})", R"({"url":["https://example.com"]})", "{}"}) {
    const app::Reply r = call("open_external", args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("invalid args for command"), std::string::npos) << args;
  }
}

}  // namespace
