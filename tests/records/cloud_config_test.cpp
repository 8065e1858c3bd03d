// The profile snapshot's JSON form and the stored session record.
#include "records/cloud_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using core::json::Value;
using nlohmann::json;

// Malformed text makes json::parse throw, so a typing slip in a test literal shows up as a failed
// test and not as a refusal by the reader under test.
Value value(const std::string& text) { return Value(json::parse(text)); }

std::string written(const cloud::Snapshot& snapshot) {
  core::json::Writer out;
  cloud::write_snapshot(out, snapshot);
  return out.take_string();
}

TEST(CloudSnapshot, WritingGivesExactlyTheThreeMembers) {
  // The keys are deliberately out of order, b before a and y before x. The expected text has them
  // ascending at every depth, and the three outer members as well, while the array keeps its
  // order.
  const cloud::Snapshot snapshot(1, value(R"({"b":[1,{"y":2,"x":3}],"a":null})"), value("[]"));
  EXPECT_EQ(written(snapshot), R"({"calendar":[],"credentials":{"a":null,"b":[1,{"x":3,"y":2}]},"version":1})");
  EXPECT_EQ(cloud::snapshot_to_value(snapshot).get(),
            json::parse(R"({"calendar":[],"credentials":{"a":null,"b":[1,{"x":3,"y":2}]},"version":1})"));

  auto back = cloud::read_snapshot(cloud::snapshot_to_value(snapshot));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snapshot);
}

TEST(CloudSnapshot, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The version must be an integer from 0 to 255: both ends are read, -1 and 256 are refused. 1.0
  // is refused too, because JSON parsing makes it a floating-point number whatever its value.
  // Exactly three members are allowed, so an extra "revision" fails just like a missing
  // "calendar".
  const Case cases[] = {
      {R"({"version":0,"credentials":{},"calendar":[]})", true},
      {R"({"version":1,"credentials":{},"calendar":[]})", true},
      {R"({"version":255,"credentials":{},"calendar":[]})", true},
      // The members' own values are the profile's business, not the form's.
      {R"({"version":1,"credentials":null,"calendar":"x"})", true},
      {R"({"version":256,"credentials":{},"calendar":[]})", false},
      {R"({"version":-1,"credentials":{},"calendar":[]})", false},
      {R"({"version":1.5,"credentials":{},"calendar":[]})", false},
      {R"({"version":1.0,"credentials":{},"calendar":[]})", false},
      {R"({"version":"1","credentials":{},"calendar":[]})", false},
      {R"({"version":null,"credentials":{},"calendar":[]})", false},
      {R"({"version":1,"credentials":{},"calendar":[],"revision":"r"})", false},
      {R"({"credentials":{},"calendar":[]})", false},
      {R"({"version":1,"calendar":[]})", false},
      {R"({"version":1,"credentials":{}})", false},
      {R"([1,{},[]])", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    auto read = cloud::read_snapshot(value(c.text));
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
  }
  auto read = cloud::read_snapshot(value(R"({"version":255,"credentials":{"k":"v"},"calendar":[{"id":"e"}]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 255);
  EXPECT_EQ(read->credentials.get(), json::parse(R"({"k":"v"})"));
  EXPECT_EQ(read->calendar.get(), json::parse(R"([{"id":"e"}])"));
}

TEST(CloudSnapshot, WipeEmptiesEveryString) {
  // Strings are emptied at any depth, in objects and in arrays. Keys, the number 1 and the array's
  // length stay, so the value keeps its shape.
  Value v = value(R"({"a":"geheim","b":[{"c":"passwort"},"x",1]})");
  cloud::wipe(v);
  EXPECT_EQ(v.get(), json::parse(R"({"a":"","b":[{"c":""},"",1]})"));
}

// A valid snapshot as JSON text, ready to be pasted in as a localBase or remoteBase.
const char* kSnapshot = R"({"version":1,"credentials":{"accounts":{}},"calendar":[]})";

// Both arguments are raw JSON pasted in unchecked. The cookie brings its own quotes, which lets a
// case pass 5 or null instead of a string; bases is either empty or starts with a comma, since it
// follows localRevision directly.
std::string session_text(const std::string& cookie, const std::string& bases) {
  return R"({"baseUrl":"https://konto.example","cookie":)" + cookie +
         R"(,"email":"max@example.de","remoteRevision":"r1","localRevision":"")" + bases + "}";
}

TEST(CloudConfig, ReadingRules) {
  const std::string cookie = R"("tavolind_session=abc")";
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit counts the whole cookie, name included. The 17 bytes of "tavolind_session=" plus
  // kMaxCookieBytes letters are 17 too many, while the first kMaxCookieBytes bytes of the same
  // string fit exactly and must be accepted.
  const std::string huge = "tavolind_session=" + std::string(cloud::kMaxCookieBytes, 'a');
  const Case cases[] = {
      {session_text(cookie, ""), true},
      {session_text(cookie, R"(,"localBase":null,"remoteBase":null)"), true},
      {session_text(cookie, std::string(R"(,"localBase":)") + kSnapshot + R"(,"remoteBase":)" + kSnapshot), true},
      {session_text(cookie, R"(,"future":{"x":1})"), true},
      {"{}", false},
      {"[]", false},
      {"5", false},
      {R"("tavolind_session=abc")", false},
      {R"({"baseUrl":"https://konto.example","email":"m","remoteRevision":"","localRevision":""})", false},
      {R"({"baseUrl":"https://konto.example","cookie":"tavolind_session=a","email":"m","remoteRevision":""})", false},
      {session_text("5", ""), false},
      {session_text("null", ""), false},
      {R"({"baseUrl":1,"cookie":"tavolind_session=a","email":"m","remoteRevision":"","localRevision":""})", false},
      {R"({"baseUrl":"b","cookie":"tavolind_session=a","email":7,"remoteRevision":"","localRevision":""})", false},
      {R"({"baseUrl":"b","cookie":"tavolind_session=a","email":"m","remoteRevision":[],"localRevision":""})", false},
      // The cookie is kept in the form it is captured in.
      {session_text(R"("other=abc")", ""), false},
      {session_text(R"("tavolind_session=a; Path=/")", ""), false},
      {session_text(R"("tavolind_session=a\r\nX: b")", ""), false},
      {session_text(R"("tavolind_session=\u00e4")", ""), false},
      {session_text("\"" + huge.substr(0, cloud::kMaxCookieBytes) + "\"", ""), true},
      {session_text("\"" + huge + "\"", ""), false},
      // A base that is no snapshot makes the record unreadable, whatever is asked for.
      {session_text(cookie, R"(,"localBase":5)"), false},
      {session_text(cookie, R"(,"remoteBase":{"version":1,"credentials":{}})"), false},
  };
  for (const Case& c : cases) {
    // Skipping the bases may not change the verdict: a broken localBase is refused under
    // Bases::skip as well. Otherwise a record could pass one read and fail the next.
    for (cloud::Bases bases : {cloud::Bases::read, cloud::Bases::skip}) {
      auto read = cloud::read_config(value(c.text), bases);
      EXPECT_EQ(read.has_value(), c.ok) << c.text;
    }
  }
}

TEST(CloudConfig, BasesAreReadOrLeftOut) {
  // Only localBase is in the text, so one read shows a base that is present and one that is
  // absent.
  const std::string text =
      session_text(R"("tavolind_session=abc")", std::string(R"(,"localBase":)") + kSnapshot);
  auto full = cloud::read_config(value(text));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->base_url, "https://konto.example");
  EXPECT_EQ(full->cookie.view(), "tavolind_session=abc");
  EXPECT_EQ(full->email, "max@example.de");
  EXPECT_EQ(full->remote_revision, "r1");
  EXPECT_EQ(full->local_revision, "");
  ASSERT_TRUE(full->local_base);
  EXPECT_EQ(full->local_base->credentials.get(), json::parse(R"({"accounts":{}})"));
  EXPECT_FALSE(full->remote_base);

  // With skip, the other fields are read as usual, but local_base stays empty although the text
  // holds one. An empty base after such a read therefore does not mean that none is stored.
  auto head = cloud::read_config(value(text), cloud::Bases::skip);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->email, "max@example.de");
  EXPECT_FALSE(head->local_base);
}

TEST(CloudConfig, WrittenInOrderAndReadBack) {
  cloud::Config config;
  config.base_url = "http://127.0.0.1:8080";
  config.cookie = core::Secret("tavolind_session=xyz");
  config.email = "erika@example.de";
  config.remote_revision = std::string(64, 'a');
  config.local_revision = std::string(64, 'b');
  // Only the remote base is set, so the expected text shows both forms: an absent base is written
  // as null, not left out. The outer members keep the record's own order, while the snapshot
  // inside sorts its keys, z and a coming out as a and z.
  config.remote_base = cloud::Snapshot(1, value(R"({"z":1,"a":2})"), value("[]"));

  core::json::Writer out;
  cloud::write_config(out, config);
  EXPECT_EQ(out.take_string(),
            R"({"baseUrl":"http://127.0.0.1:8080","cookie":"tavolind_session=xyz","email":"erika@example.de",)"
            R"("remoteRevision":")" + std::string(64, 'a') + R"(","localRevision":")" + std::string(64, 'b') +
                R"(","localBase":null,"remoteBase":{"calendar":[],"credentials":{"a":2,"z":1},"version":1}})");

  auto stored = cloud::config_to_value(config);
  ASSERT_TRUE(stored) << stored.error();
  // Called without a second argument, read_config reads the bases too; the comparison below would
  // fail if remote_base were skipped.
  auto back = cloud::read_config(*stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);

  // The byte 0xff never occurs in UTF-8. Conversion reports this as a failed result, so callers
  // have to check it before using the value.
  config.email = "kaputt\xff";
  EXPECT_FALSE(cloud::config_to_value(config));
}

}  // namespace
